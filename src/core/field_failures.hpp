// The failures of a block's data lines: a data line missing, a field that
// ends beyond its line, one that ends inside a multi-byte character, one
// that is not a number, a line that does not fit the width inferred.
// Each throws ReadFailure at the reader's current line, started at `site`:
// where the block loop met the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

#include "failure.hpp"
#include "failure_facts.hpp"
#include "line_reader.hpp"

namespace tarvel {

// The file ends where a block needs a data line.
[[noreturn]] void fail_missing_data_line(const LineReader& reader,
                                         std::source_location site = std::source_location::current());

// Parameter `parameter`'s field, bytes [start, end), ends beyond its data
// line of `length` bytes.
[[noreturn]] void fail_out_of_bounds(unsigned __int128 start, unsigned __int128 end, std::size_t length,
                                     std::uint64_t parameter, const LineReader& reader,
                                     std::source_location site = std::source_location::current());

// Parameter `parameter`'s field, bytes [start, end) of `line`, ends inside a
// multi-byte character.
[[noreturn]] void fail_inside_character(std::string_view line, std::size_t start, std::size_t end,
                                        std::uint64_t parameter, const LineReader& reader,
                                        std::source_location site = std::source_location::current());

// Parameter `parameter`'s field, `field` at byte `start` of its data line,
// was refused by FieldParser::read: fails with the reason the grammar gives.
[[noreturn]] void fail_field(std::string_view field, std::size_t start, std::uint64_t parameter,
                             const LineReader& reader, std::source_location site = std::source_location::current());

// With the width inferred (`n_digits`), a data line of `length` bytes that
// holds `fields` fields is not `fields` * `n_digits` bytes long.
[[noreturn]] void fail_width_changed(std::size_t length, std::uint64_t n_digits, std::uint64_t fields,
                                     const LineReader& reader,
                                     std::source_location site = std::source_location::current());

// `failure`, at a field of the file's first data line, `line`, that holds
// `fields` fields, read at the width given: thrown again, with the width the
// line's length would give instead (line_width), if it gives one.
[[noreturn]] void fail_with_line_width(const ReadFailure& failure, std::string_view line, std::uint64_t fields);

// True for the kinds of failure at a field: out of bounds, inside a
// character, not a number.
constexpr bool is_field_failure(FailureKind kind) noexcept {
    return kind == FailureKind::FieldOutOfBounds || kind == FailureKind::FieldInsideCharacter ||
           kind == FailureKind::FieldNotNumber;
}

}  // namespace tarvel
