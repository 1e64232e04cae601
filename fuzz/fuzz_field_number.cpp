// Fuzz target: arbitrary bytes as one field of a data line.
//
// The bytes must be valid UTF-8 to be a field (the reader validates every
// line before it cuts fields out of it); other inputs only check that
// is_valid_utf8 agrees with an independent decoder. For a field, every
// result is checked, not only that nothing crashes:
//   - parse_field(field) equals parse_number(trim_whitespace(field)) bit for
//     bit, FieldParser for the field's width (the reader's parser) equals
//     parse_field, and trim_whitespace agrees with an independent trim;
//   - an independent reading of the field-number grammar decides whether the
//     text is a number. Refused texts must be refused with the same kind
//     (Empty for an empty trimmed text, Invalid otherwise); accepted ones
//     must be accepted;
//   - "inf", "infinity" and "nan" (any case, optional sign) give exactly
//     0x7F800000 / 0xFF800000 and 0x7FC00000 / 0xFFC00000;
//   - a decimal number whose exponent stays below 65536 gives exactly what
//     glibc's strtof (correctly rounded) gives for the same trimmed text. For
//     a larger exponent, strtof of the number with the exponent as the
//     grammar reads it (digits after the value reached 65536 skipped).
// Any disagreement prints the input and traps.

#include <bit>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "failure_words.hpp"
#include "field_number.hpp"
#include "field_parser.hpp"
#include "fuzz_support.hpp"
#include "text.hpp"

namespace {

// What the grammar says about a trimmed field.
struct Reading {
    enum Kind { empty, invalid, word, decimal } kind = invalid;
    std::uint32_t word_bits = 0;  // for a word
    // For a decimal number: the text without the sign and the exponent, the
    // exponent as read (digits skipped once it reached 65536), and whether
    // any digit was skipped.
    bool negative = false;
    std::string_view mantissa;
    bool exponent_negative = false;
    std::uint32_t exponent = 0;
    bool skipped = false;
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_word(std::string_view text, std::string_view word) {
    if (text.size() != word.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != word[i]) return false;
    }
    return true;
}

Reading read_grammar(std::string_view text) {
    Reading r;
    if (text.empty()) {
        r.kind = Reading::empty;
        return r;
    }
    std::size_t i = 0;
    if (text[0] == '+' || text[0] == '-') {
        r.negative = text[0] == '-';
        i = 1;
    }
    const std::string_view rest = text.substr(i);
    if (rest.empty()) return r;  // a lone sign

    if (same_word(rest, "inf") || same_word(rest, "infinity")) {
        r.kind = Reading::word;
        r.word_bits = r.negative ? 0xFF800000u : 0x7F800000u;
        return r;
    }
    if (same_word(rest, "nan")) {
        r.kind = Reading::word;
        r.word_bits = r.negative ? 0xFFC00000u : 0x7FC00000u;
        return r;
    }

    // digits? ("." digits?)? with at least one digit
    std::size_t p = 0;
    std::size_t digits = 0;
    while (p < rest.size() && is_ascii_digit(rest[p])) ++p, ++digits;
    if (p < rest.size() && rest[p] == '.') {
        ++p;
        while (p < rest.size() && is_ascii_digit(rest[p])) ++p, ++digits;
    }
    if (digits == 0) return r;
    r.mantissa = rest.substr(0, p);

    if (p < rest.size()) {
        if (rest[p] != 'e' && rest[p] != 'E') return r;
        ++p;
        if (p < rest.size() && (rest[p] == '+' || rest[p] == '-')) {
            r.exponent_negative = rest[p] == '-';
            ++p;
        }
        if (p == rest.size()) return r;
        for (; p < rest.size(); ++p) {
            if (!is_ascii_digit(rest[p])) return r;
            if (r.exponent < 65536) {
                r.exponent = r.exponent * 10 + static_cast<std::uint32_t>(rest[p] - '0');
            } else {
                r.skipped = true;
            }
        }
    }
    r.kind = Reading::decimal;
    return r;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

bool same_result(const tarvel::FieldNumber& a, const tarvel::FieldNumber& b) {
    return a.ok == b.ok && (a.ok ? bits(a.value) == bits(b.value) : a.error == b.error);
}

std::string describe(const tarvel::FieldNumber& n) {
    if (n.ok) return "value " + hex(bits(n.value));
    return std::string("error ") + std::string(tarvel::number_error_name(n.error));
}

// glibc's strtof of `text`, which must read it whole.
std::uint32_t glibc_bits(const std::string& text, std::string_view input) {
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end != text.c_str() + text.size()) {
        fuzz::finding("strtof did not read the whole number", "text: " + text, input);
    }
    return bits(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::quiet_reader_output(argc, argv);
    std::setlocale(LC_ALL, "C");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view field(reinterpret_cast<const char*>(data), size);

    const bool valid = reference::valid_utf8(field);
    if (tarvel::is_valid_utf8(field) != valid) {
        fuzz::finding("is_valid_utf8 disagrees with the independent decoder",
                      valid ? "independent: valid" : "independent: invalid", field);
    }
    if (!valid) return 0;

    const std::string_view trimmed = tarvel::trim_whitespace(field);
    const std::string_view expected_trim = reference::trim(field);
    if (trimmed.size() != expected_trim.size() || (!trimmed.empty() && trimmed.data() != expected_trim.data())) {
        fuzz::finding("trim_whitespace disagrees with the independent trim",
                      "trim_whitespace: \"" + fuzz::escaped(trimmed) + "\"\nindependent:     \"" +
                          fuzz::escaped(expected_trim) + "\"",
                      field);
    }

    const tarvel::FieldNumber fast = tarvel::parse_field(field);
    const tarvel::FieldNumber general = tarvel::parse_number(trimmed);
    if (!same_result(fast, general)) {
        fuzz::finding("parse_field disagrees with parse_number(trim_whitespace(field))",
                      "parse_field:  " + describe(fast) + "\nparse_number: " + describe(general), field);
    }
    // The reader's parser for fields of one width, here the input's own.
    const tarvel::FieldNumber by_width = tarvel::FieldParser(field.size())(field);
    if (!same_result(by_width, fast)) {
        fuzz::finding("FieldParser(width) disagrees with parse_field",
                      "FieldParser: " + describe(by_width) + "\nparse_field: " + describe(fast), field);
    }

    const Reading reading = read_grammar(trimmed);
    switch (reading.kind) {
        case Reading::empty:
        case Reading::invalid: {
            const tarvel::NumberErrorKind kind =
                reading.kind == Reading::empty ? tarvel::NumberErrorKind::Empty : tarvel::NumberErrorKind::Invalid;
            if (fast.ok || fast.error != kind) {
                fuzz::finding("the grammar refuses the field, the parser does not agree",
                              "expected error " + std::string(tarvel::number_error_name(kind)) + ", got " +
                                  describe(fast),
                              field);
            }
            break;
        }
        case Reading::word:
            if (!fast.ok || bits(fast.value) != reading.word_bits) {
                fuzz::finding("wrong value for inf/infinity/nan",
                              "expected value " + hex(reading.word_bits) + ", got " + describe(fast), field);
            }
            break;
        case Reading::decimal: {
            if (!fast.ok) {
                fuzz::finding("the grammar accepts the number, the parser refuses it", "got " + describe(fast),
                              field);
            }
            std::string text;
            if (reading.exponent < 65536 && !reading.skipped) {
                text = std::string(trimmed);  // the text as written
            } else {
                // The exponent as the grammar reads it.
                text = reading.negative ? "-" : "";
                text.append(reading.mantissa).append(reading.exponent_negative ? "e-" : "e");
                text.append(std::to_string(reading.exponent));
            }
            const std::uint32_t expected = glibc_bits(text, field);
            if (bits(fast.value) != expected) {
                fuzz::finding("value differs from glibc strtof",
                              "strtof(\"" + text + "\") = " + hex(expected) + ", parse_field = " +
                                  hex(bits(fast.value)),
                              field);
            }
            break;
        }
    }
    return 0;
}
