// ReaderAbort, the Python exception through which the module's failures
// reach Python code.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module_failure.hpp"
#include "python_error.hpp"

namespace tarvel {

// The process's ReaderAbort type (borrowed), created on the first call.
// Throws ModuleFailure when the type cannot be created.
PyObject* reader_abort_type();

// Makes a ReaderAbort carrying the failure's message the pending exception.
// Ends the process when that cannot be done. Throws nothing but the forced
// unwind of a thread that the interpreter ends (forced_unwind.hpp).
void raise_reader_abort(const ModuleFailure& failure);

// A ReaderAbort raised by Python code and taken by the module: writes it and
// its traceback to standard error and throws a ModuleFailure with its text,
// reported already.
[[noreturn]] void resume_reader_abort(PythonError error);

// Writes the diagnostic of a failure that could not be handed to the
// interpreter and aborts the process.
[[noreturn]] void failure_escaped(std::string_view what) noexcept;

}  // namespace tarvel
