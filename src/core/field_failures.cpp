#include "field_failures.hpp"

#include <string>

#include "failure.hpp"
#include "field_number.hpp"
#include "message_texts.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

std::string decimal(unsigned __int128 value) {
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, digits + sizeof digits);
}

// How a character that a field's end falls into is shown between quotes:
// itself when it prints, its code point as \u{...} when it is a control or
// format character that would not show.
std::string shown_character(std::string_view character) {
    auto byte = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(character[i]); };
    char32_t cp;
    switch (character.size()) {
        case 2: cp = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F); break;
        case 3: cp = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F); break;
        default: cp = (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F); break;
    }
    bool invisible = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
                     (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
    if (!invisible) return std::string(character);
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown = "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (cp >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            shown.push_back(hex[digit]);
            started = true;
        }
    }
    shown.push_back('}');
    return shown;
}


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
    reader.fail(std::move(facts), std::string(texts::block_ended), site);
}

void fail_out_of_bounds(unsigned __int128 start, unsigned __int128 end, std::size_t length, std::uint64_t parameter,
                        const LineReader& reader, std::source_location site) {
    std::string message(texts::end_byte_index);
    message.append(decimal(end)).append(texts::out_of_bounds).append(std::to_string(length));
    FailureFacts facts = field_facts(FailureKind::FieldOutOfBounds, parameter, start, end, length);
    facts.cut_off = reader.last_line_unterminated();
    reader.fail(std::move(facts), std::move(message), site);
}

void fail_inside_character(std::string_view line, std::size_t start, std::size_t end, std::uint64_t parameter,
                           const LineReader& reader, std::source_location site) {
    std::size_t first = end;
    while (first > 0 && is_utf8_continuation(static_cast<unsigned char>(line[first]))) --first;
    std::size_t after = first + utf8_sequence_length(static_cast<unsigned char>(line[first]));
    std::string message(texts::end_byte_index);
    message.append(std::to_string(end)).append(texts::inside_character);
    message.append(shown_character(line.substr(first, after - first))).append(texts::character_bytes);
    message.append(std::to_string(first)).append(texts::byte_range).append(std::to_string(after));
    message.append(texts::bytes_end);
    FailureFacts facts = field_facts(FailureKind::FieldInsideCharacter, parameter, start, end, line.size());
    facts.char_start = first;
    facts.char_end = after;
    facts.text.assign(line.substr(first, after - first));
    reader.fail(std::move(facts), std::move(message), site);
}

void fail_field(std::string_view field, std::size_t start, std::uint64_t parameter, const LineReader& reader,
                std::source_location site) {
    const NumberErrorKind kind = parse_field(field).error;
    FailureFacts facts = field_facts(FailureKind::FieldNotNumber, parameter, start, start + field.size(), 0);
    facts.empty_field = kind == NumberErrorKind::Empty;
    facts.text.assign(field);
    reader.fail(std::move(facts), failure_message(texts::field_not_number, number_error_name(kind)), site);
}

}  // namespace tarvel
