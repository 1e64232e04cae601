#include "field_number.hpp"

#include <bit>
#include <charconv>
#include <cfloat>
#include <cstddef>
#include <cstring>
#include <limits>
#include <locale.h>
#include <stdlib.h>
#include <system_error>

#include "text.hpp"

namespace tarvel {

namespace {

constexpr std::uint32_t quiet_nan_bits = 0x7FC00000u;

// Exponent digits are added while the exponent is below this value; later
// digits are skipped.
constexpr std::uint32_t exponent_digit_limit = 65536;

inline unsigned digit_value(char c) noexcept { return static_cast<unsigned char>(c) - unsigned{'0'}; }

inline bool is_digit(char c) noexcept { return digit_value(c) <= 9; }

inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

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
// exponent) that ends in a NUL; false if the text does not all convert (not
// reached). glibc's strtof in the C locale rounds correctly, in the current
// rounding mode as std::from_chars does, and out of range gives the infinity,
// zero or subnormal that rounding gives. It stands in for the float overload
// of std::from_chars, which needs libstdc++ 11 (GLIBCXX_3.4.29) at run time.
bool round_text(const char* text, float& value) noexcept {
    // glibc returns its static C locale object here, without allocating.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    char* stop = nullptr;
    value = ::strtof_l(text, &stop, c_locale);
    return *stop == '\0';
}

// Short numbers without strtof: with at most 7 significant digits m < 2^24
// and |k| <= 10 (5^10 < 2^24), m and 10^|k| are exact floats, so m * 10^k or
// m / 10^-k is one correctly rounded operation, the binary32 value that
// strtof gives. False when the number is not that short.
bool round_short(const Decimal& d, float& value) noexcept {
    if constexpr (FLT_EVAL_METHOD != 0) return false;  // float operations rounded twice
    std::uint32_t m = 0;
    int digits = 0;
    auto take = [&](const char* first, const char* last) {
        for (const char* c = first; c != last; ++c) {
            if (digits == 0 && *c == '0') continue;
            if (++digits > 7) return false;
            m = m * 10 + digit_value(*c);
        }
        return true;
    };
    if (!take(d.int_first, d.int_last) || !take(d.frac_first, d.frac_last)) return false;
    const std::int64_t k = d.exponent - (d.frac_last - d.frac_first);
    if (k < -10 || k > 10) return false;
    static constexpr float powers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    value = k < 0 ? static_cast<float>(m) / powers[-k] : static_cast<float>(m) * powers[k];
    return true;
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

// Rounds a number whose exponent had digits skipped, or whose text is too
// long to copy whole (nothing below depends on the exponent's size). A
// skipped exponent has a magnitude of at least 65536, so the value is
// infinite or zero unless the digits make up for it. In the remaining range
// the value is rewritten as "0." digits "e" p, keeping the first
// `kept_digits` significant digits and, when any later digit is non-zero,
// one more digit "1" in their place.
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
    std::to_chars_result written = std::to_chars(out, text + sizeof text - 1, p);
    *written.ptr = '\0';
    float value = 0.0f;
    ok = round_text(text, value);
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
    constexpr std::size_t copied_text = 64;
    bool ok = false;
    if (capped || static_cast<std::size_t>(end - mantissa) >= copied_text) {
        magnitude = round_capped(d, ok);
    } else if (round_short(d, magnitude)) {
        ok = true;
    } else {
        // The validated text (without its sign), with its written exponent.
        char text[copied_text];
        std::memcpy(text, mantissa, static_cast<std::size_t>(end - mantissa));
        text[end - mantissa] = '\0';
        ok = round_text(text, magnitude);
    }
    if (!ok) return error(NumberErrorKind::Invalid);  // not reached: the text was validated
    return number(with_sign(magnitude, negative));
}

// 10^k rounded to the nearest binary64, for k from -50 to 40 (the compiler
// rounds decimal literals correctly).
constexpr int smallest_power = -50;
constexpr double powers_of_ten[] = {
    1e-50, 1e-49, 1e-48, 1e-47, 1e-46, 1e-45, 1e-44, 1e-43,
    1e-42, 1e-41, 1e-40, 1e-39, 1e-38, 1e-37, 1e-36, 1e-35,
    1e-34, 1e-33, 1e-32, 1e-31, 1e-30, 1e-29, 1e-28, 1e-27,
    1e-26, 1e-25, 1e-24, 1e-23, 1e-22, 1e-21, 1e-20, 1e-19,
    1e-18, 1e-17, 1e-16, 1e-15, 1e-14, 1e-13, 1e-12, 1e-11,
    1e-10, 1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3,
    1e-2, 1e-1, 1e0, 1e1, 1e2, 1e3, 1e4, 1e5,
    1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13,
    1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21,
    1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37,
    1e38, 1e39, 1e40,
};
static_assert(sizeof powers_of_ten / sizeof powers_of_ten[0] == 91);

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

std::string_view number_error_name(NumberErrorKind kind) noexcept {
    return kind == NumberErrorKind::Empty ? "Empty" : "Invalid";
}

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

// ---------------------------------------------------------------- FieldParser
//
// The layout read here, "%W.PE" with P = W - 7 for W from 8 to 15: byte 0
// ' ', '+' or '-'; byte 1 a digit; byte 2 '.'; bytes 3 to W - 5 the P digits
// of the fraction; byte W - 4 'E' or 'e'; byte W - 3 '+' or '-'; bytes W - 2
// and W - 1 the exponent e. The 16 byte lanes hold bytes 0..7 and W-8..W-1,
// which covers the field; lanes that see the same byte check the same range.
// Two ranges let more through than the layout allows: ' '..'-' in byte 0 and
// '+'..'-' (with ',') in the exponent sign. Their tables hold a factor 0 for
// the extra bytes, which sends the field to parse_field.
//
// Conversion. The digits, after the subtraction of '0', are read as the nine
// digit number n = g0 g1 ... g8 (g0 the digit before '.', g1..gP the
// fraction, the g beyond P zero), so n = m * 10^(8 - P) for the integer m
// that the digits spell, and the value is n * 10^(+-e - 8). mullo by
// 1 + 256 * a and a shift right by 8 turn each pair of bytes (x, y) into the
// 16-bit a * x + y, or x alone (weight 1 + 0), or y alone (1); madd then adds
// pairs of those with 16-bit weights into 32-bit lanes: g0g1, g2g3g4g5,
// g6g7g8 and 100 * (sign byte - '+') + e, the table index. A second madd and
// one multiply-add in binary64 join the three groups into n, exactly (every
// part and sum is an integer below 2^53). Which lane carries which digit
// depends on the width, so the pair and group weights are set up here; a
// lane with weight 0 is ignored (the copies of a byte that another lane
// already counts, the '.', the exponent letter).
//
// Why the result is exact: as for parse_fast. n < 10^9 < 2^53; the factor
// T = RN64(10^k) is off by a relative 2^-53 at most, and d = RN64(n * T)
// lies less than 3 units in its last place from the exact value x. When d
// is at least 2^-126 (no subnormal) and its low 29 bits are more than 4 units
// away from 0x10000000, the pattern of every binary32 rounding midpoint in
// binary64, no midpoint lies between x and d and RN32(d) = RN32(x). The
// overflow boundary 2^128 - 2^103 has that pattern too, and from 2^128 up d
// and x are both far beyond it: infinity. The sign is applied to d, which is
// exact.
//
// The table keeps that true: for k > 40 it holds 10^40, so d >= 10^40 when
// n >= 1, which gives infinity as x >= 10^41 does; for k < -50 it holds 0,
// and d = 0 goes to parse_field like every d below 2^-126. n = 0 gives +-0,
// the right signed zero when neither factor is 0.

namespace {

constexpr field_layout::Tables make_tables() {
    field_layout::Tables t{};
    auto power = [](int k) {
        if (k < smallest_power) return 0.0;
        if (k > 40) return powers_of_ten[40 - smallest_power];
        return powers_of_ten[k - smallest_power];
    };
    for (int e = 0; e < 100; ++e) {
        t.powers[e] = power(e - 8);         // '+'
        t.powers[200 + e] = power(-e - 8);  // '-'; 100..199 is ','
    }
    constexpr std::size_t blank = ' ', plus = '+', minus = '-';
    for (double& sign : t.sign) sign = 1.0;
    t.valid[blank] = t.valid[plus] = t.valid[minus] = 1.0;
    t.sign[minus] = -1.0;
    return t;
}

}  // namespace

namespace field_layout {

constinit const Tables tables = make_tables();

// The lanes of one width.
constexpr Lanes make_lanes(std::size_t w) {
    Lanes lanes{};
    const std::size_t tail = w - 8;
    // Byte lanes: the range each one checks, and the weight of its value in
    // its group: g0g1 (lanes 0-3), g2..g5 (4-7), g6g7g8 (8-11), the index
    // (12-15).
    unsigned weight[16] = {};
    for (std::size_t lane = 0; lane < 16; ++lane) {
        const std::size_t at = lane < 8 ? lane : tail + (lane - 8);
        unsigned char bits_or = 0, low = '0', range = 9;  // a digit
        if (at == 0) {
            low = ' ', range = '-' - ' ';
        } else if (at == 2) {
            low = '.', range = 0;
        } else if (at == w - 4) {
            bits_or = 0x20, low = 'e', range = 0;
        } else if (at == w - 3) {
            low = '+', range = '-' - '+';
        }
        lanes.v[lane_or][lane] = bits_or;
        lanes.v[lane_low][lane] = low;
        lanes.v[lane_bias][lane] = static_cast<unsigned char>(0x7F - range);

        // The digit g_i stands at byte i + 2 (g0 at byte 1). g0..g5 are
        // counted in the first eight lanes, g6..g8 in the last eight.
        constexpr unsigned group_weight[9] = {10, 1, 1000, 100, 10, 1, 100, 10, 1};
        constexpr unsigned index_weight[4] = {0, 100, 10, 1};
        const bool first_half = lane < 8;
        if (lane >= 12) {
            weight[lane] = index_weight[lane - 12];
        } else if (at == 1 && first_half) {
            weight[lane] = group_weight[0];
        } else if (at >= 3 && at <= w - 5 && first_half == (at <= 7)) {
            weight[lane] = group_weight[at - 2];
        }
    }
    // A byte pair (x, y) with weights (wx, wy) gives (wx / wy) * x + y with
    // group weight wy (wx is 0 or 10 * wy), or x alone with group weight wx.
    for (std::size_t pair = 0; pair < 8; ++pair) {
        const unsigned wx = weight[2 * pair], wy = weight[2 * pair + 1];
        unsigned a = 0, b = 0, g = 0;
        if (wy != 0) {
            a = wx / wy, b = 1, g = wy;
        } else if (wx != 0) {
            a = 1, g = wx;
        }
        const unsigned multiplier = b + 256 * a;
        lanes.v[pair_weights][2 * pair] = static_cast<unsigned char>(multiplier);
        lanes.v[pair_weights][2 * pair + 1] = static_cast<unsigned char>(multiplier >> 8);
        lanes.v[group_weights][2 * pair] = static_cast<unsigned char>(g);
        lanes.v[group_weights][2 * pair + 1] = static_cast<unsigned char>(g >> 8);
    }
    return lanes;
}

constinit const Lanes lanes[largest_width - smallest_width + 1] = {
    make_lanes(8), make_lanes(9), make_lanes(10), make_lanes(11),
    make_lanes(12), make_lanes(13), make_lanes(14), make_lanes(15),
};

FieldNumber parse_field_cold(std::string_view field) noexcept { return parse_field(field); }

namespace {

// A result in FieldParser::read's form.
bool store(const FieldNumber& number, float& value) noexcept {
    if (number.ok) value = number.value;
    return number.ok;
}

}  // namespace

bool read_field_cold(std::string_view field, float& value) noexcept { return store(parse_field(field), value); }

bool read_near_midpoint(std::string_view field, double d, float& value) noexcept {
    return store(near_midpoint(field, d), value);
}

// d, FieldParser's product for the field, is within 4 units of M, the
// binary64 form of a binary32 rounding midpoint; the exact value x = m * 10^k
// (m the digits as written, k = +-e - P) may lie below, on or above M. The
// field has passed FieldParser's checks: P = W - 7 fraction digits, the
// exponent sign '+' or '-' (',' gives no d) and two exponent digits. For k in
// -21..29 the comparison fits 128-bit integers: m * 10^k against M = s * 2^q,
// or for k < 0, m * 2^-q against s * 10^-k (q < 0 as M < 10^9); both sides
// stay below 2^127. M lies strictly between two binary32 values of its
// binade (the binade's ends have other low bits), the lower one being M with
// its low 29 bits cleared.
FieldNumber near_midpoint(std::string_view field, double d) noexcept {
    using u128 = unsigned __int128;
    const std::size_t w = field.size();
    std::uint64_t m = digit_value(field[1]);
    for (std::size_t i = 3; i + 4 < w; ++i) m = m * 10 + digit_value(field[i]);
    const int e = static_cast<int>(digit_value(field[w - 2]) * 10 + digit_value(field[w - 1]));
    const int k = (field[w - 3] == '-' ? -e : e) - static_cast<int>(w - 7);
    if (k < -21 || k > 29) return parse_field_cold(field);
    const u128 n = m;
    constexpr std::uint64_t low_mask = 0x1FFFFFFF;
    const std::uint64_t mid_bits = (std::bit_cast<std::uint64_t>(d) & ~low_mask) | 0x10000000u;
    const int q = static_cast<int>(mid_bits >> 52) - 1075;
    const u128 s = (mid_bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
    auto power = [](int p) {
        u128 v = 1;
        while (p-- > 0) v *= 10;
        return v;
    };
    u128 left, right;  // x - M has the sign of left - right
    if (k >= 0) {
        left = n * power(k), right = s;
        if (q >= 0) {
            right <<= q;  // q <= 74: M < 10^38
        } else {
            left <<= -q;  // -q <= 52: M >= 1
        }
    } else {
        if (q <= -124) return parse_field_cold(field);  // not reached: m * 2^-q is about s * 10^-k < 2^124
        left = n << -q, right = s * power(-k);
    }
    const double below = std::bit_cast<double>(mid_bits & ~low_mask);  // a binary32 value
    std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(below));
    if (left > right || (left == right && (bits & 1) != 0)) ++bits;  // up, or the tie to even
    if (field[0] == '-') bits |= 0x80000000u;
    return number(std::bit_cast<float>(bits));
}

}  // namespace field_layout

}  // namespace tarvel
