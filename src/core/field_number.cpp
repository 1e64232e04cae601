// The grammar of a field and its general path (exact rounding through
// fast_float's from_chars), and parse_field's scalar fast path parse_fast. The order
// in which the reader's fields meet these and FieldParser is in
// field_parser.hpp.
#include "field_number.hpp"

#include <bit>
#include <charconv>
#include <cstddef>
#include <limits>
#include <system_error>

#include <fast_float/fast_float.h>

#include "decimal_digits.hpp"
#include "load64.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

constexpr std::uint32_t quiet_nan_bits = 0x7FC00000u;

// Exponent digits are added while the exponent is below this value; later
// digits are skipped.
constexpr std::uint32_t exponent_digit_limit = 65536;

using decimal::digit_value;
using decimal::powers_of_ten;
using decimal::smallest_power;

inline bool is_digit(char c) noexcept { return digit_value(c) <= 9; }

inline FieldNumber number(float value) noexcept { return FieldNumber{value, true, NumberErrorKind::Empty}; }

inline FieldNumber error(NumberErrorKind kind) noexcept { return FieldNumber{0.0f, false, kind}; }

inline float with_sign(float magnitude, bool negative) noexcept { return negative ? -magnitude : magnitude; }

// `text` equals `word` (lower case ASCII letters) in any mix of cases.
bool equals_word(const char* first, const char* last, std::string_view word) noexcept {
    if (static_cast<std::size_t>(last - first) != word.size()) return false;
    for (char w : word) {
        // Setting bit 5 maps 'A'..'Z' onto 'a'..'z'; of all bytes only the
        // two cases of a letter end up equal to that lower case letter.
        if ((static_cast<unsigned char>(*first++) | 0x20u) != static_cast<unsigned char>(w)) return false;
    }
    return true;
}

// The validated parts of a decimal number: digits [int_first, int_last),
// optionally "." and digits [frac_first, frac_last), exponent value as
// accumulated under the digit limit.
struct Decimal {
    const char* int_first;
    const char* int_last;
    const char* frac_first;
    const char* frac_last;
    std::int64_t exponent;
};

// Rounds validated decimal text (digits, an optional point, an optional
// exponent, no sign) to the nearest binary32, ties to even, however many
// digits it has. Out of range, fast_float gives the infinity or the zero that
// rounding gives. False if the text does not all convert (not reached).
bool round_text(const char* first, const char* last, float& value) noexcept {
    const fast_float::from_chars_result r = fast_float::from_chars(first, last, value);
    return r.ec == std::errc() && r.ptr == last;
}

// Decimal magnitude of a number: the value lies in [10^(p-1), 10^p). False
// when every digit is zero. Computed in 64 bits, which cannot wrap: digit
// counts are below 2^62 and the exponent's magnitude below 10^6.
bool decimal_magnitude(const Decimal& d, std::int64_t& p) noexcept {
    for (const char* c = d.int_first; c != d.int_last; ++c) {
        if (*c != '0') {
            p = static_cast<std::int64_t>(d.int_last - c) + d.exponent;
            return true;
        }
    }
    for (const char* c = d.frac_first; c != d.frac_last; ++c) {
        if (*c != '0') {
            p = -static_cast<std::int64_t>(c - d.frac_first) + d.exponent;
            return true;
        }
    }
    return false;
}

// Rounds a number whose exponent had digits skipped. Such an exponent has a
// magnitude of at least 65536, so the value is infinite or zero unless the
// digits make up for it. In the remaining range the value is rewritten as
// "0." digits "e" p, keeping the first `kept_digits` significant digits and,
// when any later digit is non-zero, one more digit "1" in their place.
//
// That stand-in rounds as the full number does. Let t be the value of the
// kept digits and u the unit of the last kept digit: the number and the
// stand-in both lie in the open interval (t, t + u), or both equal t. A
// rounding boundary of binary32 (a midpoint between adjacent values, or
// 2^128 - 2^103) is odd * 2^e with odd < 2^25 and e >= -150, so it has at
// most 113 significant digits. One at or above 10^(p-1) is thus a multiple
// of u, and one below 10^(p-1) lies below t; so no boundary lies inside the
// interval, and both round to the same binary32 value.
float round_capped(const Decimal& d, bool& ok) noexcept {
    ok = true;
    std::int64_t p = 0;
    if (!decimal_magnitude(d, p)) return 0.0f;
    if (p >= 40) return std::numeric_limits<float>::infinity();  // >= 10^39
    if (p <= -46) return 0.0f;                                    // < 10^-46 < 2^-150

    constexpr std::size_t kept_digits = 200;
    char text[kept_digits + 16];
    char* out = text;
    *out++ = '0';
    *out++ = '.';
    std::size_t kept = 0;
    bool started = false;
    bool sticky = false;
    auto take = [&](const char* first, const char* last) {
        for (const char* c = first; c != last; ++c) {
            if (!started) {
                if (*c == '0') continue;
                started = true;
            }
            if (kept < kept_digits) {
                *out++ = *c;
                ++kept;
            } else if (*c != '0') {
                sticky = true;
                return;
            }
        }
    };
    take(d.int_first, d.int_last);
    if (!sticky) take(d.frac_first, d.frac_last);
    if (sticky) *out++ = '1';
    *out++ = 'e';
    std::to_chars_result written = std::to_chars(out, text + sizeof text, p);
    float value = 0.0f;
    ok = round_text(text, written.ptr, value);
    return value;
}

// The general reader, for trimmed text.
FieldNumber parse_trimmed(const char* p, const char* const end) noexcept {
    if (p == end) return error(NumberErrorKind::Empty);
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        if (++p == end) return error(NumberErrorKind::Invalid);
    }

    if (!is_digit(*p) && *p != '.') {
        if (equals_word(p, end, "inf") || equals_word(p, end, "infinity")) {
            return number(with_sign(std::numeric_limits<float>::infinity(), negative));
        }
        if (equals_word(p, end, "nan")) {
            return number(std::bit_cast<float>(quiet_nan_bits | (negative ? 0x80000000u : 0u)));
        }
        return error(NumberErrorKind::Invalid);
    }

    const char* const mantissa = p;
    Decimal d{};
    d.int_first = p;
    while (p != end && is_digit(*p)) ++p;
    d.int_last = p;
    d.frac_first = d.frac_last = p;
    if (p != end && *p == '.') {
        d.frac_first = ++p;
        while (p != end && is_digit(*p)) ++p;
        d.frac_last = p;
    }
    if (d.int_first == d.int_last && d.frac_first == d.frac_last) return error(NumberErrorKind::Invalid);

    bool capped = false;
    if (p != end) {
        if (*p != 'e' && *p != 'E') return error(NumberErrorKind::Invalid);
        bool exponent_negative = false;
        if (++p != end && (*p == '+' || *p == '-')) {
            exponent_negative = *p == '-';
            ++p;
        }
        if (p == end) return error(NumberErrorKind::Invalid);
        std::uint32_t e = 0;
        for (; p != end; ++p) {
            const unsigned digit = digit_value(*p);
            if (digit > 9) return error(NumberErrorKind::Invalid);
            if (e < exponent_digit_limit) {
                e = e * 10 + digit;
            } else {
                capped = true;
            }
        }
        d.exponent = exponent_negative ? -static_cast<std::int64_t>(e) : static_cast<std::int64_t>(e);
    }

    float magnitude = 0.0f;
    if (capped) {
        bool ok = false;
        magnitude = round_capped(d, ok);
        if (!ok) return error(NumberErrorKind::Invalid);  // not reached: the text was validated
    } else {
        // The validated text (without its sign) is in the form from_chars
        // reads, and its exponent is the written one.
        if (!round_text(mantissa, end, magnitude)) {
            return error(NumberErrorKind::Invalid);  // not reached: the text was validated
        }
    }
    return number(with_sign(magnitude, negative));
}

constexpr std::uint64_t exact_integer_powers_of_ten[] = {
    1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
};

// True for '+' and '-' (0x2B, 0x2D), without a branch on which one.
inline bool is_sign(unsigned char c) noexcept { return ((c - 0x2Bu) & ~2u) == 0; }

// The fast path for fields as VANTROS writes them with "%12.5E" or "%15.8E":
// spaces, an optional sign, one digit, ".", 1 to 8 digits, "E" or "e", a
// signed exponent of 2 or 3 digits, and the end of the field, with at least
// 8 bytes before the exponent letter. False for anything else, and for
// values it cannot round exactly; parse_trimmed then decides. The field is
// read from its end, where the layout has fixed offsets, so that a sign or a
// blank in front costs no branch.
//
// Its role: the fast path of every field on builds without SSE2, where
// FieldParser converts nothing itself, and on x86 of the fields that
// FieldParser refuses (widths outside 8 to 15, other precisions, more
// leading blanks, three-digit exponents). There it reads a field in a fifth
// to a third of the general path's time (benchmarks/native/field_bench:
// parse_field against parse_number, and the row of off-layout fields).
//
// Why the result is exact. The digits form an integer m < 10^9 < 2^30 and
// the value is x = m * 10^k. With P = RN64(10^k) (relative error at most
// 2^-53) the product d = RN64(m * P) differs from x by at most
// x * (2^-52 + 2^-106), which is less than 3 units in the last place of d.
// The path only goes on when d lies in the normal range of binary32,
// [2^-126, 2^128), so neither subnormals nor overflow are involved. RN32 is
// constant between two adjacent binary32 rounding midpoints, and every
// midpoint in this range is a binary64 number whose low 29 mantissa bits are
// a one followed by 28 zeros (0x10000000) (the overflow boundary
// 2^128 - 2^103 has that form too). So when the low 29 bits of d are more
// than 4 units away from 0x10000000, no midpoint lies between x and d, and
// RN32(d) = RN32(x); otherwise, including every exact midpoint, the general
// path decides. Next to a power of two, where the spacing of binary32 values
// changes, the low bits are near 0 or near 0x1FFFFFFF, never near a midpoint.
inline bool parse_fast(const char* const text, const char* const end, float& out) noexcept {
    const auto* const first = reinterpret_cast<const unsigned char*>(text);
    const std::size_t n = static_cast<std::size_t>(end - text);
    if (n < 12) return false;  // 8 bytes, then "E+dd"

    // The exponent: [eE][+-]dd or [eE][+-]ddd at the end.
    const unsigned last = first[n - 1] - unsigned{'0'};
    const unsigned tens = first[n - 2] - unsigned{'0'};
    if (last > 9 || tens > 9) return false;
    unsigned exponent = tens * 10 + last;
    std::size_t sign_at = n - 3;
    if (const unsigned hundreds = first[n - 3] - unsigned{'0'}; hundreds <= 9) {
        exponent += hundreds * 100;
        sign_at = n - 4;
    }
    const unsigned char exponent_sign = first[sign_at];
    if (!is_sign(exponent_sign) || (first[sign_at - 1] | 0x20u) != 'e') return false;

    // The fraction: 1 to 8 digits before the exponent letter, read as one
    // word. A byte that is not a digit '0'..'9' leaves a non-zero byte in
    // `other` (the carry of + 0x06 out of a byte >= 0xFA can only turn a
    // digit above it into a non-digit, never the reverse).
    const unsigned char* const letter = first + sign_at - 1;
    if (letter - first < 8) return false;
    const std::uint64_t word = load64(letter - 8);
    const std::uint64_t other = ((word & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull) |
                                (((word + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) ^ 0x3030303030303030ull);
    // Digits at the top of the word (the bytes nearest the letter); 8 when
    // all are.
    const int fraction_digits = std::countl_zero(other) >> 3;
    if (fraction_digits == 0 || letter - first < fraction_digits + 2) return false;
    const unsigned char* const lead = letter - fraction_digits - 2;
    const unsigned lead_digit = lead[0] - unsigned{'0'};
    if (lead[1] != '.' || lead_digit > 9) return false;
    // The fraction digits in place, the bytes below them cleared, read as an
    // eight digit number, two, four and eight digits at a time.
    std::uint64_t v = word & 0x0F0F0F0F0F0F0F0Full & (~0ull << (8 * (8 - fraction_digits)));
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFull;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFull;
    v = (v * 10000 + (v >> 32)) & 0xFFFFFFFFull;
    const std::uint64_t m = lead_digit * exact_integer_powers_of_ten[fraction_digits] + v;

    // In front of the digit: spaces, and a sign or a space right before it.
    bool negative = false;
    if (lead != first) {
        // ' ', '+' and '-' are 0x20 + 0, 11 and 13.
        const unsigned offset = lead[-1] - 0x20u;
        if (((0x2801ull >> (offset & 63)) & (offset < 64)) == 0) return false;
        negative = offset == 13;
        for (const unsigned char* b = first; b != lead - 1; ++b) {
            if (*b != ' ') return false;
        }
    }

    const unsigned exponent_negative = exponent_sign == '-';
    const int k = static_cast<int>((exponent ^ (0u - exponent_negative)) + exponent_negative) - fraction_digits;
    const unsigned index = static_cast<unsigned>(k - smallest_power);
    if (index >= sizeof powers_of_ten / sizeof powers_of_ten[0]) return false;
    const double d = static_cast<double>(static_cast<std::int64_t>(m)) * powers_of_ten[index];
    const std::uint64_t d_bits = std::bit_cast<std::uint64_t>(d);
    const unsigned biased_exponent = static_cast<unsigned>(d_bits >> 52);
    const std::uint32_t low = static_cast<std::uint32_t>(d_bits) & 0x1FFFFFFFu;
    std::uint32_t bits;
    if (biased_exponent - (1023u - 126u) <= 253u && low - (0x10000000u - 4u) > 8u) [[likely]] {
        bits = std::bit_cast<std::uint32_t>(static_cast<float>(d));
    } else if (m == 0) {
        bits = 0;
    } else {
        return false;
    }
    out = std::bit_cast<float>(bits | (std::uint32_t{negative} << 31));
    return true;
}

// Kept out of line, so that the fast path needs no stack frame.
[[gnu::noinline]] FieldNumber parse_field_general(std::string_view field) noexcept {
    const std::string_view trimmed = trim_whitespace(field);
    return parse_trimmed(trimmed.data(), trimmed.data() + trimmed.size());
}

}  // namespace

FieldNumber parse_number(std::string_view trimmed) noexcept {
    return parse_trimmed(trimmed.data(), trimmed.data() + trimmed.size());
}

FieldNumber parse_field(std::string_view field) noexcept {
    float value;
    if (parse_fast(field.data(), field.data() + field.size(), value)) return number(value);
    return parse_field_general(field);
}

std::optional<std::uint64_t> parse_count(std::string_view token) noexcept {
    std::size_t i = 0;
    if (!token.empty() && token[0] == '+') i = 1;
    if (i == token.size()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    for (; i < token.size(); ++i) {
        const unsigned digit = digit_value(token[i]);
        if (digit > 9 || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace tarvel
