// The reader's per-width field parser: the fields of one width read as
// parse_field reads them, with a fast path for the layout VANTROS writes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "field_number.hpp"

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#include <emmintrin.h>
#define TARVEL_FIELD_PARSER_SSE2 1
#else
#define TARVEL_FIELD_PARSER_SSE2 0
#endif

namespace tarvel {

namespace field_layout {

// Constants of FieldParser (field_parser.cpp).
struct Tables {
    // RN64(10^k), k = +-e - 8, at 100 * (exponent sign byte - '+') + e:
    // 10^(e - 8) at e, 10^(-e - 8) at 200 + e. The slots of ',' (100 + e)
    // hold 0, as do the k below -50; the k above 40 hold 10^40.
    double powers[300];
    // By the first byte of the field, ' ' (0x20) to '-' (0x2D): 1 for ' ',
    // '+' and '-', and 0 for the bytes between them ...
    double valid[0x2E];
    // ... and the sign: -1 for '-', else 1.
    double sign[0x2E];
};
extern const Tables tables;

// For each width 8 to 15, per byte lane of the 16 bytes read (bytes 0..7 of
// the field, then its last 8 bytes) and per 16-bit lane; see
// field_parser.cpp.
enum { lane_or, lane_low, lane_bias, pair_weights, group_weights, lane_vectors };
struct Lanes {
    alignas(16) unsigned char v[lane_vectors][16];
};
inline constexpr std::uint64_t smallest_width = 8;
inline constexpr std::uint64_t largest_width = 15;
extern const Lanes lanes[largest_width - smallest_width + 1];

// parse_field, out of line and off the hot path.
[[gnu::cold]] FieldNumber parse_field_cold(std::string_view field) noexcept;

// parse_field for FieldParser::read: the value in `value` when the field
// reads, and whether it did.
[[gnu::cold]] bool read_field_cold(std::string_view field, float& value) noexcept;

// A field in FieldParser's layout whose product d (its digits times
// RN64(10^k)) lies next to a binary32 rounding midpoint: decides the
// rounding exactly, or leaves it to parse_field.
[[gnu::cold]] FieldNumber near_midpoint(std::string_view field, double d) noexcept;

// near_midpoint for FieldParser::read.
[[gnu::cold]] bool read_near_midpoint(std::string_view field, double d, float& value) noexcept;

}  // namespace field_layout

// Reads the fields of one width as parse_field does, with the same result
// bit for bit, on any input. For widths 8 to 15, a field in the layout that
// printf("%W.PE") writes with P = W - 7 (' ', '+' or '-', a digit, '.', P
// digits, 'E' or 'e', a sign and two exponent digits, nothing else) is
// checked and converted with a handful of SSE2 and scalar operations; every
// other field goes to parse_field. Set up once per width.
//
// The reader's fields start here, and meet the field readers in this order:
//  1. FieldParser::read, on builds with SSE2, for fields of widths 8 to 15 in
//     their width's layout: converted with the per-width tables; a field
//     whose product lies next to a binary32 rounding midpoint goes to
//     near_midpoint (field_parser.cpp), which decides its rounding by an
//     exact integer comparison or passes it on to step 2.
//  2. parse_field (field_number.cpp), for every field that step 1 does not
//     decide, and for every field on builds without SSE2: parse_fast reads
//     the "%W.PE"-like layouts (leading blanks, a sign, d.d to d.dddddddd,
//     two or three exponent digits) away from rounding midpoints.
//  3. The general path (field_number.cpp), for everything else: the field
//     trimmed of White_Space, the grammar of parse_number, the rounding of
//     std::from_chars (round_capped when exponent digits were skipped). It
//     alone says why a field does not read.
class FieldParser {
public:
    explicit constexpr FieldParser(std::uint64_t n_digits) noexcept {
        if (TARVEL_FIELD_PARSER_SSE2 && n_digits >= field_layout::smallest_width &&
            n_digits <= field_layout::largest_width) {
            width_ = static_cast<std::size_t>(n_digits);
            lanes_ = &field_layout::lanes[n_digits - field_layout::smallest_width];
        }
    }

    FieldNumber operator()(std::string_view field) const noexcept;

    // The same reading for a hot loop: stores the value and returns true
    // when the field reads; returns false (and leaves `value` alone) when it
    // does not, the error then being parse_field(field).error.
    bool read(std::string_view field, float& value) const noexcept;

private:
    std::size_t width_ = std::numeric_limits<std::size_t>::max();  // no field has this size
    const field_layout::Lanes* lanes_ = nullptr;
};

inline bool FieldParser::read(std::string_view field, float& value) const noexcept {
#if TARVEL_FIELD_PARSER_SSE2
    if (field.size() == width_) [[likely]] {
        using namespace field_layout;
        const char* const p = field.data();
        const auto vector = [this](int which) {
            return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes_->v[which]));
        };
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        v = _mm_castps_si128(_mm_loadh_pi(_mm_castsi128_ps(v), reinterpret_cast<const __m64*>(p + field.size() - 8)));
        // Each byte less its lane's low end; a lane above its range sets
        // its high bit when the bias is added with saturation.
        v = _mm_sub_epi8(_mm_or_si128(v, vector(lane_or)), vector(lane_low));
        if (_mm_movemask_epi8(_mm_adds_epu8(v, vector(lane_bias))) == 0) [[likely]] {
            // Digit pairs (10 * a + b) in 16-bit lanes, then groups of up
            // to four digits in 32-bit lanes: the digits 0-1, 2-5, 6-8 of
            // the nine digit number n and the table index; then the first
            // two groups joined, and n.
            v = _mm_srli_epi16(_mm_mullo_epi16(v, vector(pair_weights)), 8);
            v = _mm_madd_epi16(v, vector(group_weights));
            v = _mm_madd_epi16(_mm_packs_epi32(v, v), _mm_setr_epi16(10000, 1, 1, 0, 0, 0, 0, 1));
            const unsigned index = static_cast<unsigned>(_mm_extract_epi16(v, 6));
            const __m128d parts = _mm_mul_pd(_mm_cvtepi32_pd(v), _mm_setr_pd(1000.0, 1.0));
            const __m128d high = _mm_castsi128_pd(_mm_shuffle_epi32(_mm_castpd_si128(parts), 0xEE));
            const double n = _mm_cvtsd_f64(_mm_add_sd(parts, high));

            const unsigned lead = static_cast<unsigned char>(p[0]);
            const double factor = tables.powers[index] * tables.valid[lead];
            const double magnitude = n * factor;
            if (magnitude >= 0x1p-126) [[likely]] {
                // The low 29 bits more than 4 units away from a rounding
                // midpoint: exact (field_parser.cpp says why).
                const std::uint64_t low_bits = std::bit_cast<std::uint64_t>(magnitude) & 0x1FFFFFFFu;
                if (low_bits - (0x10000000u - 4) > 8) [[likely]] {
                    value = static_cast<float>(magnitude * tables.sign[lead]);
                    return true;
                }
                return read_near_midpoint(field, magnitude, value);
            }
            if (magnitude == 0.0 && factor != 0.0) {  // n = 0
                value = static_cast<float>(magnitude * tables.sign[lead]);
                return true;
            }
        }
    }
#endif
    return field_layout::read_field_cold(field, value);
}

inline FieldNumber FieldParser::operator()(std::string_view field) const noexcept {
    float value = 0.0f;
    if (read(field, value)) return FieldNumber{value, true, NumberErrorKind::Empty};
    return field_layout::parse_field_cold(field);
}

}  // namespace tarvel
