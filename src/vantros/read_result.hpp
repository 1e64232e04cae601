// How a read ended, turned into what read() gives Python: a
// vantros._reader.ReadResult, or an exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module_state.hpp"
#include "py_ref.hpp"
#include "read_outcome.hpp"
#include "read_request.hpp"

namespace vantros {

// Makes the ReadResult type; empty with an exception set when it cannot be made.
tarvel::PyRef read_result_type();

// Sets the Python exception of a call that ended without its result
// (`ended` holds why): ReadCancelled, MemoryError, KeyError, IndexError or
// ValueError for a column, OSError for a file that the system failed to
// open or read (with `path_name`, when not null, for its filename), else
// ReadError with the failure's FailureFacts; a Python exception is pending
// already.
void raise_call_failure(ModuleState& state, const CallFailure& ended, PyObject* path_name);

// Fills the request's stats dict, if any, then returns the outcome's
// ReadResult (a new reference), or null with its exception set.
PyObject* result_or_raise(ModuleState& state, const ReadRequest& request, ReadOutcome& outcome);

}  // namespace vantros
