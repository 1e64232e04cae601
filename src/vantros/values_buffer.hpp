// The result's float32 values as a Python object with the buffer protocol,
// which owns them: numpy.frombuffer wraps it without a copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "plot_matrix.hpp"
#include "py_ref.hpp"

namespace vantros {

// Makes the type; empty with an exception set when it cannot be made.
tarvel::PyRef values_buffer_type();

// A new buffer object that takes over `values` (count floats), or empty with
// an exception set (then `values` is released).
tarvel::PyRef make_values_buffer(PyObject* type, tarvel::FloatBuffer values, std::size_t count);

}  // namespace vantros
