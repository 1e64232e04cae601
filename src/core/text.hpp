// Lexical rules of plot files: UTF-8 validation and decoding, the White_Space
// set used for tokens and for trimming fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF, no truncated sequence.
// Runs of ASCII are checked many bytes at a time.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Length of the run of ASCII bytes (below 0x80) at the start of `bytes`,
// checked many bytes at a time.
std::size_t ascii_prefix_length(std::string_view bytes) noexcept;

// Length in bytes (1..4) of the UTF-8 character whose first byte is `lead`,
// for text already known to be valid.
std::size_t utf8_sequence_length(unsigned char lead) noexcept;

// True for a UTF-8 continuation byte (0x80..0xBF).
constexpr bool is_utf8_continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// What a byte asks of the bytes after it when it starts a character of
// well-formed UTF-8: the character's length in bytes (0 for a byte that
// starts none: a continuation byte, 0xC0 and 0xC1, which only start
// overlong forms, and 0xF5 to 0xFF), and the range of its second byte; every
// later byte is a continuation byte. The second byte's range excludes the
// overlong forms (after 0xE0 and 0xF0), the surrogates U+D800..U+DFFF (after
// 0xED) and everything above U+10FFFF (after 0xF4).
struct Utf8Lead {
    std::size_t length;
    unsigned second_low;
    unsigned second_high;
};
constexpr Utf8Lead utf8_lead(unsigned char byte) noexcept {
    if (byte < 0x80) return {1, 0, 0xFF};
    if (byte < 0xC2) return {0, 0, 0};
    if (byte < 0xE0) return {2, 0x80, 0xBF};
    if (byte < 0xF0) return {3, byte == 0xE0 ? 0xA0u : 0x80u, byte == 0xED ? 0x9Fu : 0xBFu};
    if (byte < 0xF5) return {4, byte == 0xF0 ? 0x90u : 0x80u, byte == 0xF4 ? 0x8Fu : 0xBFu};
    return {0, 0, 0};
}

// Length in bytes of the White_Space character that starts at the front of
// `text` (valid UTF-8), or 0 when the text is empty or starts with anything else.
std::size_t leading_whitespace_length(std::string_view text) noexcept;

// Length in bytes of the White_Space character that ends `text` (valid
// UTF-8), or 0 when the text is empty or ends with anything else.
std::size_t trailing_whitespace_length(std::string_view text) noexcept;

// `text` without White_Space at its start and its end.
std::string_view trim_whitespace(std::string_view text) noexcept;

// The last maximal run of non-White_Space characters of `line`, or an empty
// view when the line holds no token.
std::string_view last_token(std::string_view line) noexcept;

// The decimal digits of `value`.
std::string decimal_string(unsigned __int128 value);

}  // namespace tarvel
