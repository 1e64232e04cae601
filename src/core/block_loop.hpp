// The block loop: every block of a plot file after its header, each a leading
// line (never examined) and the data lines of its fields, read into a sink.
// Every output of the reader is a sink; the loop is the one place that reads
// and checks fields.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "failure.hpp"
#include "field_failures.hpp"
#include "field_parser.hpp"
#include "line_reader.hpp"
#include "plot_header.hpp"
#include "plot_layout.hpp"
#include "text.hpp"

namespace tarvel {

// Where the fields of one block go: out[p][index] for parameter p; with a
// sink that selects, a null out[p] means that parameter is not kept.
struct BlockSlots {
    float* const* out;
    std::size_t index;
};

// What the block loop asks of a sink:
// - `selects`: some parameters are not kept (their slots are null), which the
//   loop then tests for; a sink that keeps all of them does without the test;
// - start(reader): once, before the first block's leading line is read (the
//   reader's bytes_read() is where the blocks begin);
// - begin_block(): a block's leading line was read; where its fields go. May
//   throw to end the read (memory, or a block the sink has no room for);
// - end_block(reader): every field of the block was read into its slots.
template <class Sink>
concept BlockSink = requires(Sink& sink, const LineReader& reader) {
    { Sink::selects } -> std::convertible_to<bool>;
    sink.start(reader);
    { sink.begin_block() } -> std::same_as<BlockSlots>;
    sink.end_block(reader);
};

// The values reserved in all from the file's size ahead of the data, at
// most: 512 MiB of binary32, more than the plot files VANTROS writes need.
// The size only guesses the result (a sparse file, or data lines with long
// text after their fields, report far more bytes than values), so beyond this
// the storage grows with the values read.
inline constexpr std::uint64_t reserve_limit_values = std::uint64_t{1} << 27;

// For a sink that plans its storage once the first block has been read: how
// many blocks the rest of the file holds if they are as long as the first,
// but never more than the rest of the file can hold at all (each block has at
// least one line feed per line), nor for more than reserve_limit_values in
// all over `stored` values per block.
inline std::uint64_t estimated_blocks(std::uint64_t first_block_bytes, std::uint64_t bytes_left,
                                      std::uint64_t parameter_count, std::uint64_t stored) {
    std::uint64_t blocks = bytes_left / std::max<std::uint64_t>(first_block_bytes, 1);
    return std::min({blocks + blocks / 64 + 1, bytes_left / lines_per_block(parameter_count) + 1,
                     reserve_limit_values / std::max<std::uint64_t>(stored, 1)});
}

// For a sink that plans its storage once the first block has been read:
// when the rest of the file is a whole number of blocks (one or more) as long
// as the first, as in the files VANTROS writes (fixed-width fields, a step
// line of fixed width), that number; it is then most likely the count of the
// blocks left, though it is still only a guess. Else none.
inline std::optional<std::uint64_t> uniform_blocks(std::uint64_t first_block_bytes, std::uint64_t bytes_left) {
    if (first_block_bytes == 0 || bytes_left == 0 || bytes_left % first_block_bytes != 0) return std::nullopt;
    return bytes_left / first_block_bytes;
}

// The fields of a data line that is not known to be all ASCII or that may be
// too short: each field's end is checked to lie inside the line and on a
// character boundary before the field is read. Parameters without a slot
// (out[k] null, when the sink selects) are checked so but not read.
template <bool Selects>
void read_checked_fields(std::string_view line, std::uint64_t first, std::uint64_t fields, std::uint64_t n_digits,
                         const FieldParser& parse_field_number, const LineReader& reader, BlockSlots slots) {
    const std::size_t length = line.size();
    // Fields 0 .. fitting-1 end inside the line; the next one does not.
    const std::uint64_t fitting = n_digits == 0 ? fields : std::min<std::uint64_t>(fields, length / n_digits);
    std::size_t start = 0;
    for (std::uint64_t k = 0; k < fields; ++k) {
        if (k >= fitting) {
            fail_out_of_bounds(static_cast<unsigned __int128>(n_digits) * k, static_cast<unsigned __int128>(n_digits) * (k + 1),
                               length, first + k, reader);
        }
        const std::size_t end = start + static_cast<std::size_t>(n_digits);
        if (end < length && is_utf8_continuation(static_cast<unsigned char>(line[end]))) {
            fail_inside_character(line, start, end, first + k, reader);
        }
        const std::string_view field(line.data() + start, end - start);
        float* const column = slots.out[first + k];
        if (!Selects || column != nullptr) {
            if (!parse_field_number.read(field, column[slots.index])) fail_field(field, start, first + k, reader);
        }
        start = end;
    }
}

// With the width inferred, a data line must be as long as its fields, as the
// first one is: else the width changed. A line shorter than its fields that
// the end of the file cut off is left to the field checks, which tell that.
inline void check_inferred_layout(std::string_view line, std::uint64_t n_digits, std::uint64_t fields,
                                  const LineReader& reader) {
    const unsigned __int128 bytes = static_cast<unsigned __int128>(n_digits) * fields;
    if (bytes == line.size() || (bytes > line.size() && reader.last_line_unterminated())) [[likely]] return;
    fail_width_changed(line.size(), n_digits, fields, reader);
}

// The block loop. `width` is the field width, or none to infer it from the
// first data line (set then); `inferred`: it was so inferred (by the loop or
// before it), and every data line must hold its fields and nothing else. With
// `partial`, a failure that the end of the file cut into a block ends the
// loop instead and is handed back; the sink holds the blocks before it.
template <BlockSink Sink>
std::optional<ReadFailure> read_blocks(LineReader& reader, std::uint64_t parameter_count,
                                       std::optional<std::uint64_t>& width, bool inferred, bool partial, Sink& sink) {
    FieldParser parse_field_number(width.value_or(0));
    std::uint64_t n_digits = width.value_or(0);
    std::string_view line;
    sink.start(reader);
    try {
        while (reader.next_line(line)) {  // a block-leading line, never examined
            const BlockSlots slots = sink.begin_block();
            for (std::uint64_t first = 0; first < parameter_count; first += fields_per_line) {
                if (!reader.next_line(line)) fail_missing_data_line(reader);
                const std::uint64_t fields = std::min(fields_per_line, parameter_count - first);
                if (!width) [[unlikely]] {
                    n_digits = inferred_width(line, fields, reader);
                    width = n_digits;
                    parse_field_number = FieldParser(n_digits);
                }
                if (inferred) check_inferred_layout(line, n_digits, fields, reader);
                if (reader.last_line_ascii() && static_cast<unsigned __int128>(n_digits) * fields <= line.size())
                    [[likely]] {
                    // Every field ends inside the line, and every byte is a
                    // character of its own.
                    const std::size_t width_bytes = static_cast<std::size_t>(n_digits);
                    const char* field = line.data();
                    for (std::uint64_t k = 0; k < fields; ++k, field += width_bytes) {
                        float* const column = slots.out[first + k];
                        if (Sink::selects && column == nullptr) continue;
                        if (!parse_field_number.read(std::string_view(field, width_bytes), column[slots.index]))
                            [[unlikely]] {
                            fail_field(std::string_view(field, width_bytes),
                                       static_cast<std::size_t>(field - line.data()), first + k, reader);
                        }
                    }
                } else {
                    read_checked_fields<Sink::selects>(line, first, fields, n_digits, parse_field_number, reader,
                                                       slots);
                }
            }
            sink.end_block(reader);
        }
    } catch (ReadFailure& failure) {
        // (The header's lines are the count line and one name line per parameter.)
        const std::uint64_t failed_line = failure.facts().line;
        if (failed_line > parameter_count && failed_line - parameter_count > 1) {
            failure.facts().block = (failed_line - parameter_count - 2) / lines_per_block(parameter_count) + 1;
        }
        if (partial && failure.facts().cut_off) return std::move(failure);
        // (The header's lines, the first block's leading line, then its first data line.)
        if (!inferred && is_field_failure(failure.facts().kind) && failure.facts().line == parameter_count + 3) {
            fail_with_line_width(failure, line, std::min(fields_per_line, parameter_count));
        }
        throw;
    }
    return std::nullopt;
}

}  // namespace tarvel
