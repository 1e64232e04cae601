// Process-wide Python values made once, on first need, and kept until the
// process ends.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>

namespace tarvel {

struct ProcessCell {
    std::atomic<PyObject*> value{nullptr};
    std::mutex guard;
};

// The cell's value, made by `create` (called with the interpreter lock held)
// when the cell is empty. A thread that finds the cell empty lets go of the
// interpreter lock while it waits for the guard, so other threads are not
// blocked behind it, and takes the lock back before any interpreter call.
// When `create` throws, the cell stays empty.
template <class Create>
PyObject* process_value(ProcessCell& cell, Create&& create) {
    if (PyObject* value = cell.value.load(std::memory_order_acquire)) return value;
    PyThreadState* thread = PyEval_SaveThread();
    std::unique_lock<std::mutex> lock(cell.guard);
    PyEval_RestoreThread(thread);
    if (PyObject* value = cell.value.load(std::memory_order_acquire)) return value;
    PyObject* value = create();
    cell.value.store(value, std::memory_order_release);
    return value;
}

}  // namespace tarvel
