// Python exceptions inside the module: owned (type, value, traceback)
// triples carried to the boundary as C++ exceptions, and the helpers that
// fetch and describe them. Taking a pending exception the way the module's
// code does, with its ReaderAbort test, is in pending_exception.hpp.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tarvel {

// True when this thread holds the interpreter lock. From 3.12 the current
// thread state is this thread's own, set only while it holds the lock; before
// 3.12 it is the state of whichever thread holds the lock, so its thread is
// compared with this one. (PyGILState_Check() is no test for this: it answers
// yes whenever its checks are off, as they are once a sub-interpreter exists,
// and as seen on 3.13 while the interpreter finalizes.)
inline bool holds_interpreter_lock() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    const PyThreadState* holder = _PyThreadState_UncheckedGet();
    return holder != nullptr && holder->thread_id == PyThread_get_thread_ident();
#endif
}

// Drops a reference to `object` (may be null) when this thread holds the
// interpreter lock, and leaves it otherwise. Without the lock a destructor
// runs only while the interpreter ends a daemon thread at its exit: the
// thread is unwound (forced_unwind.hpp) while another thread finalizes,
// and the objects are no longer this thread's to touch.
inline void drop_reference(PyObject* object) noexcept {
    if (object != nullptr && holds_interpreter_lock()) Py_DECREF(object);
}

// An owned reference, released when it goes away (see drop_reference).
class PyRef {
public:
    PyRef() noexcept = default;
    explicit PyRef(PyObject* object) noexcept : object_(object) {}
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(other.release()) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyObject* old = object_;
        object_ = other.release();
        Py_XDECREF(old);
        return *this;
    }
    ~PyRef() { drop_reference(object_); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept {
        PyObject* object = object_;
        object_ = nullptr;
        return object;
    }
    explicit operator bool() const noexcept { return object_ != nullptr; }

private:
    PyObject* object_ = nullptr;
};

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

// The text of a str as UTF-8; lone surrogates become U+FFFD (three each).
std::string str_to_utf8_lossy(PyObject* text);

// str() of an object as UTF-8 (lossy as above); empty optional when str() fails.
std::optional<std::string> object_str(PyObject* object);

// A description of a Python exception: its type, its value and its traceback.
std::string describe_python_error(const PythonError& error);

// Reports a pending exception, if any, through the unraisable-error hook and
// throws ModuleFailure "PyObject pointer is null".
[[noreturn]] void fail_null_object(std::source_location site = std::source_location::current());

}  // namespace tarvel
