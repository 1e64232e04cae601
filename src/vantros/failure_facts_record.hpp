// vantros._reader.FailureFacts: the facts of a failed read (failure_facts.hpp)
// as a named record for the Python package, which words the failure from
// them (python/vantros/_errors.py).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "failure_facts.hpp"
#include "py_ref.hpp"

namespace vantros {

// Makes the type; empty with an exception set when it cannot be made.
tarvel::PyRef failure_facts_type();

// `facts` as an instance of `type` (made by failure_facts_type()).
tarvel::PyRef failure_facts_record(PyObject* type, const tarvel::FailureFacts& facts);

// The names of every failure kind, in the order of the C++ list (a tuple of str).
tarvel::PyRef failure_kind_names();

}  // namespace vantros
