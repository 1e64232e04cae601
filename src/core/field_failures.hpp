// The failures of a block's data lines: a data line missing, a field that
// ends beyond its line, one that ends inside a multi-byte character, one
// that is not a number.
// Each throws ReadFailure at the reader's current line, started at `site`:
// where the block loop met the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string_view>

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

}  // namespace tarvel
