#include "text.hpp"

#include "load64.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define TARVEL_TEXT_SSE2 1
#else
#define TARVEL_TEXT_SSE2 0
#endif

namespace tarvel {

namespace {

constexpr std::uint64_t high_bits = 0x8080808080808080ULL;

// The White_Space characters outside ASCII that take three bytes in UTF-8:
// U+1680 (E1 9A 80), U+2000..U+200A (E2 80 80..8A), U+2028 and U+2029
// (E2 80 A8, A9), U+202F (E2 80 AF), U+205F (E2 81 9F), U+3000 (E3 80 80).
constexpr bool is_whitespace3(unsigned char b0, unsigned char b1, unsigned char b2) noexcept {
    switch (b0) {
    case 0xE1:
        return b1 == 0x9A && b2 == 0x80;
    case 0xE2:
        if (b1 == 0x80) return b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF;
        return b1 == 0x81 && b2 == 0x9F;
    case 0xE3:
        return b1 == 0x80 && b2 == 0x80;
    default:
        return false;
    }
}

// U+0009..U+000D and U+0020.
constexpr bool is_ascii_whitespace(unsigned char byte) noexcept {
    return byte == 0x20 || (byte >= 0x09 && byte <= 0x0D);
}

// U+0085 (C2 85) and U+00A0 (C2 A0).
constexpr bool is_whitespace2(unsigned char b0, unsigned char b1) noexcept {
    return b0 == 0xC2 && (b1 == 0x85 || b1 == 0xA0);
}

}  // namespace

std::size_t ascii_prefix_length(std::string_view bytes) noexcept {
    const unsigned char* const begin = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = begin + bytes.size();
    const unsigned char* p = begin;
    // 64 bytes at a time, then 8, then byte by byte up to the first byte with
    // its high bit set.
#if TARVEL_TEXT_SSE2
    while (end - p >= 64) {
        const auto load = [p](int offset) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + offset)); };
        const __m128i any = _mm_or_si128(_mm_or_si128(load(0), load(16)), _mm_or_si128(load(32), load(48)));
        if (_mm_movemask_epi8(any) != 0) break;
        p += 64;
    }
#endif
    while (end - p >= 8) {
        if (load64(p) & high_bits) break;
        p += 8;
    }
    while (p != end && *p < 0x80) ++p;
    return static_cast<std::size_t>(p - begin);
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    for (;;) {
        p += ascii_prefix_length(std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)));
        if (p == end) return true;

        // Multi-byte characters, as long as they follow each other.
        do {
            const Utf8Lead lead = utf8_lead(*p);
            if (lead.length == 0 || static_cast<std::size_t>(end - p) < lead.length) return false;
            if (p[1] < lead.second_low || p[1] > lead.second_high) return false;
            if (lead.length > 2 && !is_utf8_continuation(p[2])) return false;
            if (lead.length > 3 && !is_utf8_continuation(p[3])) return false;
            p += lead.length;
        } while (p != end && *p >= 0x80);
        if (p == end) return true;
    }
}

std::size_t utf8_sequence_length(unsigned char lead) noexcept {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

std::size_t leading_whitespace_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return is_ascii_whitespace(b0) ? 1 : 0;
    if (b0 == 0xC2) return text.size() >= 2 && is_whitespace2(b0, p[1]) ? 2 : 0;
    return text.size() >= 3 && is_whitespace3(b0, p[1], p[2]) ? 3 : 0;
}

std::size_t trailing_whitespace_length(std::string_view text) noexcept {
    const std::size_t n = text.size();
    if (n == 0) return 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char last = p[n - 1];
    if (last < 0x80) return is_ascii_whitespace(last) ? 1 : 0;
    // In valid UTF-8 a lead byte two or three places from the end starts the
    // last character, as no lead byte is ever a continuation byte.
    if (n >= 2 && is_whitespace2(p[n - 2], last)) return 2;
    if (n >= 3 && is_whitespace3(p[n - 3], p[n - 2], last)) return 3;
    return 0;
}

std::string_view trim_whitespace(std::string_view text) noexcept {
    while (std::size_t n = leading_whitespace_length(text)) text.remove_prefix(n);
    while (std::size_t n = trailing_whitespace_length(text)) text.remove_suffix(n);
    return text;
}

std::string_view last_token(std::string_view line) noexcept {
    std::size_t end = line.size();
    while (std::size_t n = trailing_whitespace_length(line.substr(0, end))) end -= n;
    std::size_t start = end;
    while (start > 0 && trailing_whitespace_length(line.substr(0, start)) == 0) {
        // Step back over one character.
        --start;
        while (start > 0 && is_utf8_continuation(static_cast<unsigned char>(line[start]))) --start;
    }
    return line.substr(start, end - start);
}

std::string decimal_string(unsigned __int128 value) {
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, digits + sizeof digits);
}

}  // namespace tarvel
