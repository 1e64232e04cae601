// Values of the reader core as Python objects, and Python text as UTF-8:
// the conversions both modules make at their Python boundary. A conversion
// to a Python object gives an empty PyRef, with the Python exception set,
// when it fails.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "py_ref.hpp"

namespace tarvel {

PyRef int_from(std::uint64_t value);
// Field offsets of a data line are held in 128 bits: a width times a field
// number does not overflow them.
PyRef int_from(unsigned __int128 value);
// None for no value.
PyRef int_or_none(const std::optional<std::uint64_t>& value);
PyRef bool_from(bool value);
PyRef bytes_from(std::string_view bytes);
// Text of the module's own (valid UTF-8).
PyRef str_from_utf8(std::string_view text);
// Text as read from a plot file (a parameter name): UTF-8, where a byte
// that is not becomes a lone surrogate (the "surrogateescape" rule of
// os.fsdecode), so that no byte is lost.
PyRef str_from_file_text(std::string_view text);

// The text of a str as UTF-8; lone surrogates become U+FFFD (three bytes
// each): the lossy rule, for text that is only shown.
std::string str_to_utf8_lossy(PyObject* text);

// str() of an object as UTF-8 (lossy as above); empty optional, with the
// Python exception set, when str() fails.
std::optional<std::string> object_str(PyObject* object);

}  // namespace tarvel
