// vantros._reader.Cancellation: a flag that another thread sets to end reads
// under way; a read looks at it when it checks for signals, without the lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>

#include "py_ref.hpp"

namespace vantros {

// Makes the type; empty with an exception set when it cannot be made.
tarvel::PyRef cancellation_type();

// Whether `cancel`, a call's cancel argument, is None or an instance of
// `type` (made by cancellation_type()); false with a TypeError set when not.
bool cancel_argument_fits(PyObject* cancel, PyObject* type);

// The flag of a Cancellation object (of the type made by cancellation_type()).
const std::atomic<bool>* cancellation_flag(PyObject* cancellation) noexcept;

}  // namespace vantros
