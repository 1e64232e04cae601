// What a failed read knows about its failure, apart from the message text:
// the kind of deviation and where it lies, so that a caller can word the
// failure its own way without taking the message apart.
#pragma once

#include <cstdint>
#include <string>

namespace tarvel {

enum class FailureKind : std::uint8_t {
    Other,              // a failure outside the file's content (the module's own conditions)
    Open,               // the file cannot be opened (os_error, or a NUL in the path)
    Read,               // a read from the file failed (os_error)
    InvalidUtf8,        // a line is not valid UTF-8
    EmptyFile,          // no count line
    InvalidCount,       // the count line's last token is not a count (text: the token)
    NoParameters,       // the count is 0, or the count line is blank
    MissingNameLine,    // the file ends among the name lines
    MissingDataLine,    // the file ends inside a block
    FieldOutOfBounds,   // a data line too short for a field
    FieldInsideCharacter,  // a field ends inside a multi-byte character (text: the character)
    FieldNotNumber,     // a field is not a number (text: the field's bytes)
    WidthNotInferable,  // no field width divides the first data line (width inference only)
    NoticeFailed,       // the count notice could not be written to standard output
};

struct FailureFacts {
    FailureKind kind = FailureKind::Other;
    // The line at which the read stopped, counted from 1 (0 before the first line).
    std::uint64_t line = 0;
    // The parameter whose field is at fault, for the field kinds and
    // WidthNotInferable (then the count of fields the line must hold); else unset.
    static constexpr std::uint64_t no_parameter = UINT64_MAX;
    std::uint64_t parameter = no_parameter;
    // The field's bytes within its data line: [field_start, field_end). For
    // FieldInsideCharacter, char_start..char_end is the character cut by the end.
    unsigned __int128 field_start = 0;
    unsigned __int128 field_end = 0;
    std::uint64_t char_start = 0;
    std::uint64_t char_end = 0;
    // The data line's length in bytes (field kinds, WidthNotInferable).
    std::uint64_t line_length = 0;
    // The operating system's error number (Open, Read, NoticeFailed); 0 for none.
    int os_error = 0;
    // FieldNotNumber: the field was empty after trimming.
    bool empty_field = false;
    // The end of the file cut the read short: the file ends where a data
    // line is needed (MissingDataLine), or the failure lies in the file's
    // last line, which has no line end, and would not have happened had the
    // line gone on (a field or a multi-byte character cut off).
    bool cut_off = false;
    // The file's text the failure is about (see the kinds above), as read.
    std::string text;
};

}  // namespace tarvel
