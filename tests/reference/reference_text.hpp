// Independent versions of the lexical rules of plot files (UTF-8, the
// White_Space set, trimming, tokens, the count), for the fuzz targets and the
// exhaustive field check to test the reader core against. They are written
// for clarity, one code point at a time, and share nothing with src/core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

// ------------------------------------------------------------ UTF-8

// Decodes the character at `text[pos]`. False when the bytes there are not
// a well-formed UTF-8 sequence (Unicode 15, table 3-7).
inline bool decode_utf8(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& length) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = at(0);
    if (b0 < 0x80) {
        cp = b0;
        length = 1;
        return true;
    }
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) low = 0xA0;   // no overlong form
        if (b0 == 0xED) high = 0x9F;  // no surrogate
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) low = 0x90;   // no overlong form
        if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return false;
    }
    if (left < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = at(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        if (b < lo || b > hi) return false;
        cp = cp << 6 | (b & 0x3F);
    }
    return true;
}

// The UTF-8 encoding of the scalar value `cp`.
inline std::string encode_utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

inline bool valid_utf8(std::string_view text) {
    char32_t cp;
    std::size_t length;
    for (std::size_t pos = 0; pos < text.size(); pos += length) {
        if (!decode_utf8(text, pos, cp, length)) return false;
    }
    return true;
}

// ------------------------------------------------------------ whitespace

// The 25 code points with the Unicode White_Space property.
inline bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// The characters of valid UTF-8 `text`, as (offset, length, code point).
struct Character {
    std::size_t offset;
    std::size_t length;
    char32_t cp;
};

inline std::vector<Character> characters(std::string_view text) {
    std::vector<Character> out;
    char32_t cp;
    std::size_t length;
    for (std::size_t pos = 0; pos < text.size(); pos += length) {
        if (!decode_utf8(text, pos, cp, length)) break;  // callers pass valid text
        out.push_back({pos, length, cp});
    }
    return out;
}

// `text` (valid UTF-8) without White_Space at both ends.
inline std::string_view trim(std::string_view text) {
    const std::vector<Character> chars = characters(text);
    std::size_t first = 0, last = chars.size();
    while (first < last && is_white_space(chars[first].cp)) ++first;
    while (last > first && is_white_space(chars[last - 1].cp)) --last;
    if (first == last) return text.substr(0, 0);
    const std::size_t begin = chars[first].offset;
    const std::size_t end = chars[last - 1].offset + chars[last - 1].length;
    return text.substr(begin, end - begin);
}

// The last maximal run of non-White_Space characters of `line` (valid
// UTF-8), or an empty optional when there is none.
inline std::optional<std::string_view> last_token(std::string_view line) {
    std::optional<std::string_view> token;
    std::size_t start = 0;
    bool in_token = false;
    for (const Character& c : characters(line)) {
        if (is_white_space(c.cp)) {
            if (in_token) token = line.substr(start, c.offset - start);
            in_token = false;
        } else if (!in_token) {
            in_token = true;
            start = c.offset;
        }
    }
    if (in_token) token = line.substr(start);
    return token;
}

// The count at the end of the first line: "+"? ASCII digits, at most 2^64 - 1.
inline std::optional<std::uint64_t> parse_count(std::string_view token) {
    if (!token.empty() && token.front() == '+') token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    unsigned __int128 value = 0;
    for (char c : token) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT64_MAX) return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
}

}  // namespace reference
