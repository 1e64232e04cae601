// vantros._reader.read_header(): what the first bytes of a plot file tell of
// its header and first block, as a HeaderFacts record, read without the
// interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module_state.hpp"
#include "py_ref.hpp"

namespace vantros {

// Makes the HeaderFacts type; empty with an exception set when it cannot be made.
tarvel::PyRef header_facts_type();

// The names of the states a HeaderFacts tells, in the order of the C++ list (a tuple of str).
tarvel::PyRef header_state_names();

// read_header(data, *, ended, n_digits=None, columns=None) (METH_FASTCALL | METH_KEYWORDS).
PyObject* read_header(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Its parameters and their meaning, for its docstring.
extern const char read_header_doc[];

}  // namespace vantros
