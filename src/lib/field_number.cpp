#include "field_number.hpp"

#include <bit>
#include <charconv>
#include <cstddef>
#include <limits>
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
    std::from_chars_result r = std::from_chars(text, written.ptr, value);
    if (r.ec == std::errc::result_out_of_range) {
        return p > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
    }
    if (r.ec != std::errc() || r.ptr != written.ptr) ok = false;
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
        std::from_chars_result r = std::from_chars(mantissa, end, magnitude);
        if (r.ec == std::errc::result_out_of_range) {
            // The value is left unset: it overflowed or underflowed.
            std::int64_t p10 = 0;
            magnitude = decimal_magnitude(d, p10) && p10 > 0 ? std::numeric_limits<float>::infinity() : 0.0f;
        } else if (r.ec != std::errc() || r.ptr != end) {
            return error(NumberErrorKind::Invalid);  // not reached: the text was validated
        }
    }
    return number(with_sign(magnitude, negative));
}

// Powers of ten that binary64 holds exactly: 10^k = 5^k * 2^k, and 5^k fits
// in 53 bits up to k = 22.
constexpr double exact_powers_of_ten[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22,
};

// The fast path for fields as VANTROS writes them with "%12.5E" or "%15.8E":
// spaces, an optional sign, one digit, ".", up to 18 digits, "E" or "e", a
// signed exponent of 2 or 3 digits, optionally spaces. False for anything
// else, and for values it cannot round exactly; parse_trimmed then decides.
//
// Why the result is exact. The digits form an integer m < 10^19 and the value
// is x = m * 10^k. The path only goes on with m < 2^53 and |k| <= 22, so m
// and 10^|k| are binary64 numbers, and d = m * 10^k or m / 10^-k is one
// correctly rounded binary64 operation: d = RN64(x). With m >= 1 that keeps
// x in [10^-22, 2^53 * 10^22 < 9.1e37]: always in the normal range of binary32
// (above 2^-126 ~ 1.2e-38) and below its overflow boundary 2^128 - 2^103, so
// neither subnormals nor infinity can occur (m = 0 gives an exact zero).
//
// RN32 is constant between two adjacent binary32 rounding midpoints, and in
// this range every midpoint is a binary64 number (25 significant bits). If
// M1 < x < M2 for adjacent midpoints, monotonicity of RN64 gives
// M1 <= d <= M2; unless d equals one of them, RN32(d) = RN32(x). If x itself
// is a midpoint, d = x. So the one case where converting d to binary32 may
// differ from rounding x directly is d lying on a midpoint: a normal binary64
// whose significand ends in a one followed by 28 zeros, i.e. whose low 29
// bits are 0x10000000. That case goes to the general path.
inline bool parse_fast(const char* p, const char* const end, float& out) noexcept {
    while (p != end && *p == ' ') ++p;
    if (p == end) return false;
    const bool negative = *p == '-';
    p += (*p == '-' || *p == '+');
    if (end - p < 6) return false;  // "d.E+dd"
    std::uint64_t m = digit_value(p[0]);
    if (m > 9 || p[1] != '.') return false;
    p += 2;
    const char* const fraction = p;
    const char* const fraction_limit = end - p > 18 ? p + 18 : end;
    while (p != fraction_limit) {
        const unsigned digit = digit_value(*p);
        if (digit > 9) break;
        m = m * 10 + digit;
        ++p;
    }
    const int fraction_digits = static_cast<int>(p - fraction);
    if (end - p < 4) return false;
    if ((static_cast<unsigned char>(p[0]) | 0x20u) != 'e') return false;
    const char exponent_sign = p[1];
    if (exponent_sign != '+' && exponent_sign != '-') return false;
    const unsigned e1 = digit_value(p[2]);
    const unsigned e2 = digit_value(p[3]);
    if (e1 > 9 || e2 > 9) return false;
    int exponent = static_cast<int>(e1 * 10 + e2);
    p += 4;
    if (p != end && is_digit(*p)) exponent = exponent * 10 + static_cast<int>(digit_value(*p++));
    while (p != end && *p == ' ') ++p;
    if (p != end) return false;

    const int k = (exponent_sign == '-' ? -exponent : exponent) - fraction_digits;
    if (m >= (std::uint64_t{1} << 53) || k < -22 || k > 22) return false;
    const double d = k >= 0 ? static_cast<double>(m) * exact_powers_of_ten[k]
                            : static_cast<double>(m) / exact_powers_of_ten[-k];
    if ((std::bit_cast<std::uint64_t>(d) & 0x1FFFFFFFu) == 0x10000000u) return false;
    out = with_sign(static_cast<float>(d), negative);
    return true;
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
    const std::string_view trimmed = trim_whitespace(field);
    return parse_trimmed(trimmed.data(), trimmed.data() + trimmed.size());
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
