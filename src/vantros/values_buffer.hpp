// The result's float32 values as a Python object with the buffer protocol,
// which owns them: numpy.frombuffer wraps it without a copy.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "plot_matrix.hpp"

namespace vantros {

// Readies the type; returns it as a new reference, or null with an exception set.
PyObject* values_buffer_type();

// A new buffer object that takes over `values` (count floats), or null with
// an exception set (then `values` is released).
PyObject* make_values_buffer(PyObject* type, tarvel::FloatBuffer values, std::size_t count);

}  // namespace vantros
