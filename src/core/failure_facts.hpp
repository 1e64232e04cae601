// What a failed read knows about its failure, apart from the message text:
// the kind of deviation and where it lies, so that a caller can word the
// failure its own way without taking the message apart.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvel {

// The kinds of failure, each with its name outside C++ (vantros's
// FailureFacts.kind) and what it means; the list is given to a macro that
// makes one item of each.
#define TARVEL_FAILURE_KINDS(KIND)                                           \
    /* a failure outside the file's content (the module's own conditions) */ \
    KIND(Other, "other")                                                     \
    /* the file cannot be opened (os_error, or a NUL in the path) */         \
    KIND(Open, "open")                                                       \
    /* a read from the file failed (os_error) */                             \
    KIND(Read, "read")                                                       \
    /* a line is not valid UTF-8 */                                          \
    KIND(InvalidUtf8, "invalid_utf8")                                        \
    /* no count line */                                                      \
    KIND(EmptyFile, "empty_file")                                            \
    /* the count line's last token is not a count (text: the token) */       \
    KIND(InvalidCount, "invalid_count")                                      \
    /* the count is 0, or the count line is blank */                         \
    KIND(NoParameters, "no_parameters")                                      \
    /* the file ends among the name lines */                                 \
    KIND(MissingNameLine, "missing_name_line")                               \
    /* the file ends inside a block */                                       \
    KIND(MissingDataLine, "missing_data_line")                               \
    /* a data line too short for a field */                                  \
    KIND(FieldOutOfBounds, "field_out_of_bounds")                            \
    /* a field ends inside a multi-byte character (text: the character) */   \
    KIND(FieldInsideCharacter, "field_inside_character")                     \
    /* a field is not a number (text: the field's bytes) */                  \
    KIND(FieldNotNumber, "field_not_number")                                 \
    /* no field width divides the first data line (width inference only) */  \
    KIND(WidthNotInferable, "width_not_inferable")                           \
    /* with the width inferred, a data line of another length than its */    \
    /* fields take at that width (the first data line's layout) */           \
    KIND(WidthChanged, "width_changed")                                      \
    /* the count notice could not be written to standard output */           \
    KIND(NoticeFailed, "notice_failed")

enum class FailureKind : std::uint8_t {
#define TARVEL_FAILURE_KIND_ENUMERATOR(kind, name) kind,
    TARVEL_FAILURE_KINDS(TARVEL_FAILURE_KIND_ENUMERATOR)
#undef TARVEL_FAILURE_KIND_ENUMERATOR
};

// The kind's name, as listed above.
constexpr std::string_view failure_kind_name(FailureKind kind) noexcept {
    switch (kind) {
#define TARVEL_FAILURE_KIND_CASE(kind, name) \
    case FailureKind::kind:                  \
        return name;
        TARVEL_FAILURE_KINDS(TARVEL_FAILURE_KIND_CASE)
#undef TARVEL_FAILURE_KIND_CASE
    }
    return "other";
}

// Every kind, in the order of the list.
inline constexpr FailureKind failure_kinds[] = {
#define TARVEL_FAILURE_KIND_ITEM(kind, name) FailureKind::kind,
    TARVEL_FAILURE_KINDS(TARVEL_FAILURE_KIND_ITEM)
#undef TARVEL_FAILURE_KIND_ITEM
};

struct FailureFacts {
    FailureKind kind = FailureKind::Other;
    // The line at which the read stopped, counted from 1 (0 before the first line).
    std::uint64_t line = 0;
    // The block the failure lies in, counted from 1; 0 outside the blocks.
    std::uint64_t block = 0;
    // The parameter whose field is at fault, for the field kinds; for
    // WidthNotInferable and WidthChanged the count of fields the line must
    // hold; else unset.
    static constexpr std::uint64_t no_parameter = UINT64_MAX;
    std::uint64_t parameter = no_parameter;
    // The field's bytes within its data line: [field_start, field_end). For
    // FieldInsideCharacter, char_start..char_end is the character cut by the end.
    unsigned __int128 field_start = 0;
    unsigned __int128 field_end = 0;
    std::uint64_t char_start = 0;
    std::uint64_t char_end = 0;
    // The data line's length in bytes (field kinds, WidthNotInferable, WidthChanged).
    std::uint64_t line_length = 0;
    // The field width that the file's first data line gives (its length over
    // the fields it holds): for WidthChanged, the width inferred; for a field
    // kind at the first data line of a read given a width, the width that
    // line's length would give instead, when it gives one (0 when it does not).
    std::uint64_t line_width = 0;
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
