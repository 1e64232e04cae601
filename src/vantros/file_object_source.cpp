#include "file_object_source.hpp"

#include <algorithm>
#include <cstring>

namespace vantros {

std::ptrdiff_t FileObjectSource::read(char* buffer, std::size_t size) {
    if (start_ == end_ && !ended_) lock_.with_lock([this] { refill(); });
    const std::size_t n = std::min(size, end_ - start_);
    std::memcpy(buffer, chunk_.get() + start_, n);
    start_ += n;
    return static_cast<std::ptrdiff_t>(n);
}

void FileObjectSource::refill() {
    start_ = end_ = 0;
    if (lock_.main_thread() && PyErr_CheckSignals() != 0) return;
    if (use_readinto_) {
        PyObject* view = PyMemoryView_FromMemory(chunk_.get(), static_cast<Py_ssize_t>(chunk_size), PyBUF_WRITE);
        if (view == nullptr) return;
        PyObject* count = PyObject_CallMethod(file_, "readinto", "O", view);
        // The file object must not keep the view of a buffer that goes away:
        // release() fails if it does. readinto's own exception goes first.
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* released = PyObject_CallMethod(view, "release", nullptr);
        Py_DECREF(view);
        if (released != nullptr) {
            Py_DECREF(released);
            PyErr_Restore(type, value, traceback);
        } else if (type != nullptr) {
            PyErr_Clear();
            PyErr_Restore(type, value, traceback);
        }
        if (count == nullptr || released == nullptr) {
            Py_XDECREF(count);
            return;
        }
        if (count == Py_None) {
            Py_DECREF(count);
            PyErr_SetString(PyExc_BlockingIOError, "the file object has no data ready (non-blocking)");
            return;
        }
        const Py_ssize_t n = PyLong_AsSsize_t(count);
        Py_DECREF(count);
        if (n == -1 && PyErr_Occurred()) return;
        if (n < 0 || static_cast<std::size_t>(n) > chunk_size) {
            PyErr_Format(PyExc_ValueError, "readinto() returned %zd, outside 0..%zu", n, chunk_size);
            return;
        }
        end_ = static_cast<std::size_t>(n);
    } else {
        PyObject* data = PyObject_CallMethod(file_, "read", "n", static_cast<Py_ssize_t>(chunk_size));
        if (data == nullptr) return;
        if (data == Py_None) {
            Py_DECREF(data);
            PyErr_SetString(PyExc_BlockingIOError, "the file object has no data ready (non-blocking)");
            return;
        }
        Py_buffer view;
        if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) != 0) {
            PyErr_Format(PyExc_TypeError, "the file object's read() must return bytes, not %.100s",
                         Py_TYPE(data)->tp_name);
            Py_DECREF(data);
            return;
        }
        const std::size_t length = static_cast<std::size_t>(view.len);
        const std::size_t n = std::min(length, chunk_size);
        std::memcpy(chunk_.get(), view.buf, n);
        PyBuffer_Release(&view);
        Py_DECREF(data);
        if (length > chunk_size) {
            PyErr_SetString(PyExc_ValueError, "the file object's read() returned more bytes than asked for");
            return;
        }
        end_ = n;
    }
    ended_ = end_ == 0;
}

}  // namespace vantros
