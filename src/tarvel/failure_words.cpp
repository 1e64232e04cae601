/*
 * Turns the facts of a failed read into its message. The public overload taking FailureFacts picks
 * the wording by kind: fixed texts are returned as they are, an underlying error is joined on by
 * the two-string overload, and messages with inserted numbers are built by the helpers in the
 * unnamed namespace. The pieces come from message_texts.hpp and must be joined in the order they
 * are named there.
 */
#include "failure_words.hpp"

#include "field_number.hpp"
#include "io_error.hpp"
#include "message_texts.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

// How a character that a field's end falls into is shown between quotes:
// itself when it prints, its code point as \u{...} when it is a control or
// format character that would not show.
std::string shown_character(std::string_view character) {
    // The cast through unsigned char is needed because a signed char would widen a byte such as
    // 0xC2 to a huge value and spoil the shifts.
    auto byte = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(character[i]); };
    char32_t cp;
    // Expects one whole UTF-8 character of two to four bytes; any other size would reach the
    // default, which reads byte 3. The lead byte gives 5, 4 or 3 bits and each further byte 6: C2
    // AD is 0x02 << 6 | 0x2D = 0xAD.
    switch (character.size()) {
        case 2: cp = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F); break;
        case 3: cp = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F); break;
        default: cp = (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F); break;
    }
    // ASCII controls need no test here, as a field cannot end inside a one-byte character. The
    // last two tests take in the private use areas.
    bool invisible = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
                     (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
    if (!invisible) return std::string(character);
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown = "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (cp >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            shown.push_back(hex[digit]);
            started = true;
        }
    }
    shown.push_back('}');
    return shown;
}

// A field end of 24 on a line of 20 bytes gives "end byte index 24 is out of bounds for string of
// length 20".
std::string field_out_of_bounds(const FailureFacts& facts) {
    std::string message(texts::end_byte_index);
    message.append(decimal_string(facts.field_end)).append(texts::out_of_bounds).append(std::to_string(facts.line_length));
    return message;
}

// The end of the range is exclusive: a field end of 12 inside a two-byte character that starts at
// byte 11 is shown as "(bytes 11..13 of string)".
std::string field_inside_character(const FailureFacts& facts) {
    std::string message(texts::end_byte_index);
    message.append(decimal_string(facts.field_end)).append(texts::inside_character);
    message.append(shown_character(facts.text)).append(texts::character_bytes);
    message.append(std::to_string(facts.char_start)).append(texts::byte_range).append(std::to_string(facts.char_end));
    message.append(texts::bytes_end);
    return message;
}

// Here facts.parameter is the number of fields the line must hold, for example 7 for a line of 100
// bytes.
std::string width_not_inferable(const FailureFacts& facts) {
    std::string message(texts::width_not_inferred);
    message.append(std::to_string(facts.line_length)).append(texts::width_line_bytes);
    message.append(std::to_string(facts.parameter)).append(texts::width_fields);
    return message;
}

// facts.line_width is the width of one field, not of the line: 3 fields of 12 bytes need 36, so a
// line of 30 bytes ends up here.
std::string width_changed(const FailureFacts& facts) {
    std::string message(texts::width_changed);
    message.append(std::to_string(facts.line_length)).append(texts::width_changed_bytes);
    message.append(std::to_string(facts.parameter)).append(texts::width_changed_fields);
    message.append(std::to_string(facts.line_width)).append(texts::width_changed_end);
    return message;
}

}  // namespace

std::string failure_message(std::string_view text, std::string_view description) {
    std::string message;
    message.reserve(text.size() + 2 + description.size());
    message.append(text).append(": ").append(description);
    return message;
}

std::string failure_message(const FailureFacts& facts, std::string_view line) {
    switch (facts.kind) {
        case FailureKind::Open:
            // An os_error of 0 marks a path with a NUL byte, which has a fixed description in
            // place of a system error.
            return failure_message(texts::file_not_found,
                                   facts.os_error == 0 ? std::string(texts::nul_in_path) : describe_os_error(facts.os_error));
        case FailureKind::Read: return failure_message(texts::read_failed, describe_os_error(facts.os_error));
        case FailureKind::InvalidUtf8: return failure_message(texts::read_failed, texts::invalid_utf8);
        case FailureKind::EmptyFile: return std::string(texts::file_empty);
        case FailureKind::InvalidCount:
            return std::string(texts::count_expected).append(line).append(texts::count_expected_end);
        case FailureKind::NoParameters: return std::string(texts::no_parameters);
        case FailureKind::MissingNameLine: return std::string(texts::names_ended);
        case FailureKind::MissingDataLine: return std::string(texts::block_ended);
        case FailureKind::FieldOutOfBounds: return field_out_of_bounds(facts);
        case FailureKind::FieldInsideCharacter: return field_inside_character(facts);
        case FailureKind::FieldNotNumber:
            return failure_message(texts::field_not_number, number_error_name(facts.empty_field ? NumberErrorKind::Empty
                                                                                                  : NumberErrorKind::Invalid));
        case FailureKind::WidthNotInferable: return width_not_inferable(facts);
        case FailureKind::WidthChanged: return width_changed(facts);
        case FailureKind::NoticeFailed:
            return failure_message(texts::stdout_failed, os_error_text_and_number(facts.os_error));
        case FailureKind::Other: break;
    }
    // Reached for FailureKind::Other, which has no words of its own: the message is empty.
    return std::string();
}

std::string_view number_error_name(NumberErrorKind kind) noexcept {
    return kind == NumberErrorKind::Empty ? "Empty" : "Invalid";
}

std::string read_position(std::string_view path, std::uint64_t line) {
    std::string where = "while reading '";
    where.append(path).append("'").append(", line ").append(std::to_string(line));
    return where;
}

}  // namespace tarvel
