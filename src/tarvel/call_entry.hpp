// The call entry of zorn_read_vantros.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tarvel {

// METH_FASTCALL | METH_KEYWORDS entry; `self` is ignored.
PyObject* read_vantros_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tarvel
