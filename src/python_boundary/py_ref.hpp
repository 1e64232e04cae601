// Owned references to Python objects, for the Python boundaries of both
// modules (tarvel and vantros._reader).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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
// thread is unwound (src/tarvel/forced_unwind.hpp) while another thread
// finalizes, and the objects are no longer this thread's to touch.
inline void drop_reference(PyObject* object) noexcept {
    if (object != nullptr && holds_interpreter_lock()) Py_DECREF(object);
}

// An owned reference, released when it goes away (see drop_reference).
class PyRef {
public:
    PyRef() noexcept = default;
    // Takes over a new reference (may be null: a failed call).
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

    // A new reference to a borrowed object (may be null).
    static PyRef borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }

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

}  // namespace tarvel
