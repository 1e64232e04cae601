// Taking the pending Python exception as the module's code does, with a
// ReaderAbort from Python code turned back into a failure, and making the
// exceptions that the module raises itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string_view>

#include "python_error.hpp"

namespace tarvel {

// Takes the pending exception as a normalized triple, or nothing when none is
// pending. A ReaderAbort (exactly that type) is resumed instead: its text and
// traceback go to standard error and ModuleFailure is thrown with its text.
std::optional<PythonError> take_pending_exception();

// The pending exception, or missing_exception() when there is none.
PythonError pending_exception();

// Throws pending_exception().
[[noreturn]] void throw_pending();

// Sets `type` with the message `text` as PyErr_SetObject does (so the
// exception being handled becomes its context) and returns it normalized.
PythonError make_exception(PyObject* type, std::string_view text);

// The TypeError for a value that is not an instance of `expected`:
// "'<qualname>' object is not an instance of '<expected>'".
PythonError type_mismatch_error(PyObject* value, std::string_view expected);

}  // namespace tarvel
