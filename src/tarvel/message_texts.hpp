// The fixed texts of the module's messages, all in one place: first those of
// the README's error table, in its order, then the count notice, then the
// texts of the failures that the Python boundary starts itself. A failure's
// message is a text alone, or a text, ": " and a description
// (failure_message); a message with inserted values is given in its pieces,
// named in the order they are joined. The texts are exact, misspellings
// included.
#pragma once

#include <string_view>

namespace tarvel::texts {

// The plot file cannot be opened: + ": " + the I/O error's description.
inline constexpr std::string_view file_not_found = "Plot file not found!";
// A read failed, or a line is not valid UTF-8: + ": " + the I/O error's
// description.
inline constexpr std::string_view read_failed = "Failed to read line!";
// The descriptions of the two I/O errors with a fixed message: a path that
// holds a NUL byte (with file_not_found), a line that is not valid UTF-8
// (with read_failed).
inline constexpr std::string_view nul_in_path = "invalid input: file name contained an unexpected NUL byte";
inline constexpr std::string_view invalid_utf8 = "invalid data: stream did not contain valid UTF-8";
// The file is empty.
inline constexpr std::string_view file_empty = "Failed ot read line!";
// The count line's last token is not a count: + the count line as read + "'".
inline constexpr std::string_view count_expected = "The first line should end with the number of parameters:\n'";
inline constexpr std::string_view count_expected_end = "'";
// The count is 0, or the count line is blank.
inline constexpr std::string_view no_parameters =
    "The first line declares no parameters: a plot file needs at least one, the time";
// The file ends among the name lines: read_failed's text, alone.
inline constexpr std::string_view names_ended = read_failed;
// The file ends inside a block.
inline constexpr std::string_view block_ended = "Error reading line";
// A field ends beyond its data line: end_byte_index + the field's end +
// out_of_bounds + the line's length.
inline constexpr std::string_view end_byte_index = "end byte index ";
inline constexpr std::string_view out_of_bounds = " is out of bounds for string of length ";
// A field ends inside a multi-byte character: end_byte_index + the field's
// end + inside_character + the character + character_bytes + its first
// byte + byte_range + the byte after it + bytes_end.
inline constexpr std::string_view inside_character = " is not a char boundary; it is inside '";
inline constexpr std::string_view character_bytes = "' (bytes ";
inline constexpr std::string_view byte_range = "..";
inline constexpr std::string_view bytes_end = " of string)";
// A trimmed field is not a number: + ": " + the grammar's name of the
// error, "Empty" or "Invalid" (number_error_name, failure_words.hpp).
inline constexpr std::string_view field_not_number = "Could not parse line";
// The count notice cannot be written: + ": " + the C library's text and the
// error number (os_error_text_and_number).
inline constexpr std::string_view stdout_failed = "failed printing to stdout";

// The count notice on standard output, before the failure count_expected:
// count_notice + the token + count_notice_end.
inline constexpr std::string_view count_notice = "Error: '";
inline constexpr std::string_view count_notice_end = "' is not a valid number of parameters!\n";

// A read that infers the field width (the vantros package) from a first data
// line that no width fits: width_not_inferred + the line's length +
// width_line_bytes + the fields it must hold + width_fields.
inline constexpr std::string_view width_not_inferred = "the field width cannot be inferred: the first data line has ";
inline constexpr std::string_view width_line_bytes = " bytes, not a multiple of its ";
inline constexpr std::string_view width_fields = " fields";

// A read that infers the field width (the vantros package), at a data line of
// another length than its fields: width_changed + the line's length +
// width_changed_bytes + the fields it must hold + width_changed_fields + the
// width inferred + width_changed_end.
inline constexpr std::string_view width_changed = "the field width changed: a data line has ";
inline constexpr std::string_view width_changed_bytes = " bytes, not the length of its ";
inline constexpr std::string_view width_changed_fields = " fields of ";
inline constexpr std::string_view width_changed_end = " bytes";

// The boundary's own failures: a Python object that could not be made; the
// append of the function's name to __all__ failed, + ": " + the Python
// exception's description; the ReaderAbort type cannot be created, + ": " +
// the Python exception's description; a ReaderAbort taken back from Python
// code whose str() fails.
inline constexpr std::string_view null_object = "PyObject pointer is null";
inline constexpr std::string_view all_append_failed = "could not append __name__ to __all__";
inline constexpr std::string_view type_creation_failed = "Failed to initialize new exception type.";
inline constexpr std::string_view resumed_without_text =
    "a ReaderAbort raised in Python code was taken back into the module";

}  // namespace tarvel::texts
