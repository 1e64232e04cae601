/*
 * Turns what is known about a bad data line into facts and throws them. The functions that start a
 * failure fill in the facts and leave the throw to the reader, passing on the caller's site. The
 * last one instead takes a failure that already exists and throws it again with a width added.
 */
#include "field_failures.hpp"


#include "failure.hpp"
#include "field_number.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

// The facts of a failure at parameter `parameter`'s field, bytes [start, end) of a data line.
FailureFacts field_facts(FailureKind kind, std::uint64_t parameter, unsigned __int128 start, unsigned __int128 end,
                         std::size_t line_length) {
    FailureFacts facts;
    facts.kind = kind;
    facts.parameter = parameter;
    facts.field_start = start;
    facts.field_end = end;
    facts.line_length = line_length;
    return facts;
}

}  // namespace

void fail_missing_data_line(const LineReader& reader, std::source_location site) {
    FailureFacts facts;
    facts.kind = FailureKind::MissingDataLine;
    facts.cut_off = true;
    reader.fail(std::move(facts), {}, site);
}

void fail_out_of_bounds(unsigned __int128 start, unsigned __int128 end, std::size_t length, std::uint64_t parameter,
                        const LineReader& reader, std::source_location site) {
    FailureFacts facts = field_facts(FailureKind::FieldOutOfBounds, parameter, start, end, length);
    // In a last line without a line end, further bytes could have completed the field.
    facts.cut_off = reader.last_line_unterminated();
    reader.fail(std::move(facts), {}, site);
}

void fail_inside_character(std::string_view line, std::size_t start, std::size_t end, std::uint64_t parameter,
                           const LineReader& reader, std::source_location site) {
    // Needs end < line.size(), since the byte at `end` is read first. With a two-byte character at
    // bytes 11 and 12 and a field ending at 12, the walk steps back to 11 and `after` becomes 13.
    std::size_t first = end;
    while (first > 0 && is_utf8_continuation(static_cast<unsigned char>(line[first]))) --first;
    std::size_t after = first + utf8_sequence_length(static_cast<unsigned char>(line[first]));
    FailureFacts facts = field_facts(FailureKind::FieldInsideCharacter, parameter, start, end, line.size());
    facts.char_start = first;
    facts.char_end = after;
    facts.text.assign(line.substr(first, after - first));
    reader.fail(std::move(facts), {}, site);
}

void fail_field(std::string_view field, std::size_t start, std::uint64_t parameter, const LineReader& reader,
                std::source_location site) {
    // (The reason is not kept: the grammar gives it again from the text.)
    const NumberErrorKind kind = parse_field(field).error;
    FailureFacts facts = field_facts(FailureKind::FieldNotNumber, parameter, start, start + field.size(), 0);
    // A number that parses also carries the kind Empty, so this holds only for a field already
    // refused.
    facts.empty_field = kind == NumberErrorKind::Empty;
    facts.text.assign(field);
    reader.fail(std::move(facts), {}, site);
}

void fail_width_changed(std::size_t length, std::uint64_t n_digits, std::uint64_t fields, const LineReader& reader,
                        std::source_location site) {
    FailureFacts facts;
    facts.kind = FailureKind::WidthChanged;
    // Here the count of fields, not the index of one.
    facts.parameter = fields;
    facts.line_length = length;
    facts.line_width = n_digits;
    reader.fail(std::move(facts), {}, site);
}

void fail_with_line_width(const ReadFailure& failure, std::string_view line, std::uint64_t fields) {
    FailureFacts facts = failure.facts();
    const std::uint64_t width = line.size() / fields;
    // With 10 fields, a line of 120 bytes gives width 12, which is noted if the field was read at
    // 15 but not if at 12.
    if (!line.empty() && line.size() % fields == 0 && facts.field_end - facts.field_start != width) {
        facts.line_width = width;
    }
    // Thrown directly with the first site, so fail_read's hook does not run again here.
    throw ReadFailure(std::move(facts), failure.site());
}

}  // namespace tarvel
