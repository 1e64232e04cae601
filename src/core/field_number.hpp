// Field numbers of plot files: the grammar of one fixed-width field and its
// exact rounding to binary32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvel {

enum class NumberErrorKind : std::uint8_t { Empty, Invalid };

struct FieldNumber {
    float value = 0.0f;
    bool ok = false;
    NumberErrorKind error = NumberErrorKind::Empty;  // meaningful when !ok
};

// Reads text that has already been trimmed of White_Space:
//   [+-]? ( decimal | "inf" | "infinity" | "nan" )   (words in any case)
//   decimal = digits? ("." digits?)? with at least one digit, then an optional
//             exponent [eE][+-]?digits; exponent digits stop accumulating once
//             the value so far reaches 65536 (later digits are skipped).
// The decimal value is rounded to the nearest binary32, ties to even, for any
// number of digits; overflow gives infinity and underflow zero, with the sign.
// "nan" gives the quiet NaN 0x7FC00000 (0xFFC00000 with "-").
FieldNumber parse_number(std::string_view trimmed) noexcept;

// One raw field of a data line (valid UTF-8): trims White_Space from both
// ends, then reads it as parse_number does. Fields in the layouts VANTROS
// writes ("%12.5E", "%15.8E": blanks, sign, d.dddd, E, signed exponent) take
// an exact fast path; results are bit-identical to parse_number(trim(field)).
FieldNumber parse_field(std::string_view field) noexcept;

// The count at the end of a plot file's first line: "+"? digits, value at most
// 2^64 - 1, leading zeros allowed. Empty optional for anything else.
std::optional<std::uint64_t> parse_count(std::string_view token) noexcept;

}  // namespace tarvel
