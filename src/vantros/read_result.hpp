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

// Fills the request's stats dict, if any, then returns the outcome's
// ReadResult (a new reference), or null with its exception set.
PyObject* result_or_raise(ModuleState& state, const ReadRequest& request, ReadOutcome& outcome);

}  // namespace vantros
