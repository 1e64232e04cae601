#include "field_parser.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>

#include "decimal_digits.hpp"

namespace tarvel {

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
// Why the result is exact: as for parse_fast (field_number.cpp). n < 10^9 < 2^53; the factor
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

using decimal::digit_value;
using decimal::powers_of_ten;
using decimal::smallest_power;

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
    Lanes width_lanes{};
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
        width_lanes.v[lane_or][lane] = bits_or;
        width_lanes.v[lane_low][lane] = low;
        width_lanes.v[lane_bias][lane] = static_cast<unsigned char>(0x7F - range);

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
        width_lanes.v[pair_weights][2 * pair] = static_cast<unsigned char>(multiplier);
        width_lanes.v[pair_weights][2 * pair + 1] = static_cast<unsigned char>(multiplier >> 8);
        width_lanes.v[group_weights][2 * pair] = static_cast<unsigned char>(g);
        width_lanes.v[group_weights][2 * pair + 1] = static_cast<unsigned char>(g >> 8);
    }
    return width_lanes;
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
    return FieldNumber{std::bit_cast<float>(bits), true, NumberErrorKind::Empty};
}

}  // namespace field_layout

}  // namespace tarvel

