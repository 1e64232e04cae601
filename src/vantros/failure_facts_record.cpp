/*
 * Presents FailureFacts to Python as a struct sequence. failure_facts_type makes the type from the
 * field table, failure_facts_record fills an instance by position, and failure_kind_names lists
 * the strings for the kind field. Only their order ties the table to the values, so a field added,
 * removed or moved must change in both places.
 */
#include "failure_facts_record.hpp"

#include "conversions.hpp"
#include "records.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

// The fields, in the order that failure_facts_record fills them.
PyStructSequence_Field fields[] = {
    {"kind", "what deviates: a failure kind's name (see FAILURE_KINDS)"},
    {"line", "the line at which the read stopped, counted from 1 (0 before the first line)"},
    {"block", "the block the failure lies in, counted from 1; 0 outside the blocks"},
    {"parameter", "the parameter whose field is at fault (for width_not_inferable and width_changed: the fields "
                  "the line must hold), or None"},
    {"field_start", "the first byte of the field within its data line"},
    {"field_end", "the byte after the field"},
    {"char_start", "field_inside_character: the first byte of the character cut by the field's end"},
    {"char_end", "field_inside_character: the byte after that character"},
    {"line_length", "the data line's length in bytes"},
    {"line_width", "the field width the first data line's length gives: for width_changed the width inferred; "
                   "for a field failure on that line at a width given, the one it would give instead (0: none)"},
    {"text", "the file's text the failure is about, as read (bytes)"},
    {"empty_field", "field_not_number: the field was blank"},
    {"cut_off", "the end of the file cut the read short"},
    {"os_error", "the operating system's error number; 0 for none"},
    {nullptr, nullptr},
};

}  // namespace

PyRef failure_facts_type() {
    return tarvel::record_type("vantros._reader.FailureFacts",
                              "What a failed read knows about where and how the plot file deviates.", fields);
}

// Byte ranges keep their exclusive ends: field_start 16 and field_end 24 mean eight bytes,
// line[16:24] in Python. The no_parameter mark becomes None, so Python code cannot take it for an
// index. The text goes over as bytes, since a file's text need not be valid UTF-8.
PyRef failure_facts_record(PyObject* type, const tarvel::FailureFacts& f) {
    using tarvel::int_from;
    // C++ leaves the order in which these arguments are evaluated open, so no conversion may rely
    // on another having run before it.
    return tarvel::record_of(
        type, tarvel::str_from_utf8(tarvel::failure_kind_name(f.kind)), int_from(f.line), int_from(f.block),
        f.parameter == tarvel::FailureFacts::no_parameter ? PyRef::borrowed(Py_None) : int_from(f.parameter),
        int_from(f.field_start), int_from(f.field_end), int_from(f.char_start), int_from(f.char_end),
        int_from(f.line_length), int_from(f.line_width), tarvel::bytes_from(f.text), tarvel::bool_from(f.empty_field),
        tarvel::bool_from(f.cut_off), PyRef(PyLong_FromLong(f.os_error)));
}

// Uses the same naming function as the record's kind field, so the two spell a kind alike.
PyRef failure_kind_names() {
    return tarvel::tuple_from(tarvel::failure_kinds, [](tarvel::FailureKind kind) {
        return tarvel::str_from_utf8(tarvel::failure_kind_name(kind));
    });
}

}  // namespace vantros
