// Python exceptions inside the module: owned (type, value, traceback)
// triples carried to the boundary as C++ exceptions, and the helpers that
// fetch and describe them (owned references and the conversions of text
// are src/python_boundary's). Taking a pending exception the way the module's
// code does, with its ReaderAbort test, is in pending_exception.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "conversions.hpp"
#include "py_ref.hpp"

namespace tarvel {

// A normalized Python exception on its way to the boundary, which sets it
// back as the pending exception.
class PythonError {
public:
    PythonError(PyObject* type, PyObject* value, PyObject* traceback) noexcept
        : type_(type), value_(value), traceback_(traceback) {}
    PythonError(const PythonError& other) noexcept;
    PythonError(PythonError&& other) noexcept;
    PythonError& operator=(const PythonError&) = delete;
    ~PythonError();

    PyObject* type() const noexcept { return type_; }
    PyObject* value() const noexcept { return value_; }
    PyObject* traceback() const noexcept { return traceback_; }

    // Makes this the pending exception (PyErr_Restore) and gives up the references.
    void restore() noexcept;

private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

// Takes the pending exception (PyErr_Fetch) and normalizes it
// (PyErr_NormalizeException), or gives nothing when none is pending. No
// ReaderAbort test: take_pending_exception adds that.
std::optional<PythonError> fetch_normalized();

// What stands in for a pending exception that is missing: SystemError
// "attempted to fetch exception but none was set", normalized.
PythonError missing_exception();

// A description of a Python exception: its type, its value and its traceback.
std::string describe_python_error(const PythonError& error);

// Reports a pending exception, if any, through the unraisable-error hook and
// throws ModuleFailure "PyObject pointer is null".
[[noreturn]] void fail_null_object(std::source_location site = std::source_location::current());

}  // namespace tarvel
