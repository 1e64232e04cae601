#include "file_object_source.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "py_ref.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

// A new bytearray of `size` bytes: the first `count` copied from `bytes`,
// the rest zeros, so that a file object sees no stale memory.
PyRef new_buffer(std::size_t size, const char* bytes, std::size_t count) {
    PyRef buffer(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!buffer) return buffer;
    char* storage = PyByteArray_AS_STRING(buffer.get());
    if (count > 0) std::memcpy(storage, bytes, count);
    std::memset(storage + count, 0, size - count);
    return buffer;
}

// Whether Python can reach the bytearray's memory through anything but this
// reference: another reference (its `obj`, a slice, a cast, an array of the
// view given to readinto) or a buffer export.
bool reachable(PyObject* buffer) {
    return Py_REFCNT(buffer) != 1 || reinterpret_cast<PyByteArrayObject*>(buffer)->ob_exports != 0;
}

// readinto() or read() of a non-blocking file object gives None when it has
// no data: that is an error here, set.
bool no_data_ready(const PyRef& result) {
    if (result.get() != Py_None) return false;
    PyErr_SetString(PyExc_BlockingIOError, "the file object has no data ready (non-blocking)");
    return true;
}

}  // namespace

std::ptrdiff_t FileObjectSource::read(char* buffer, std::size_t size) {
    if (start_ == end_ && !ended_) lock_.with_lock([this] { refill(); });
    const std::size_t n = std::min(size, end_ - start_);
    if (n > 0) std::memcpy(buffer, data_ + start_, n);
    start_ += n;
    return static_cast<std::ptrdiff_t>(n);
}

void FileObjectSource::refill() {
    start_ = end_ = 0;
    if (lock_.main_thread() && PyErr_CheckSignals() != 0) return;
    if (buffer_ == nullptr && (buffer_ = new_buffer(chunk_size, nullptr, 0).release()) == nullptr) return;
    if (use_readinto_) {
        refill_by_readinto();
    } else {
        refill_by_read();
    }
    data_ = PyByteArray_AS_STRING(buffer_);
    ended_ = end_ == 0;
}

void FileObjectSource::refill_by_readinto() {
    PyRef view(PyMemoryView_FromObject(buffer_));
    if (!view) return;
    const PyRef count(PyObject_CallMethod(file_, "readinto", "O", view.get()));
    // The view itself is released; what the file object made of it (slices,
    // casts, arrays, its obj) holds the bytearray and stays valid. release()
    // fails while the view has exports (numpy.frombuffer(view)): they too
    // hold the bytearray. readinto's own exception goes first.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!PyRef(PyObject_CallMethod(view.get(), "release", nullptr))) PyErr_Clear();
    view = PyRef();
    PyErr_Restore(type, value, traceback);
    if (!count || no_data_ready(count)) return;
    take_readinto_chunk(PyLong_AsSsize_t(count.get()));
}

// From readinto's return to here no Python code has run (count is still
// held, so no finalizer of it either): the bytes are those readinto left.
void FileObjectSource::take_readinto_chunk(Py_ssize_t n) {
    if (n == -1 && PyErr_Occurred()) return;
    const Py_ssize_t size = PyByteArray_GET_SIZE(buffer_);
    const Py_ssize_t limit = std::min(size, static_cast<Py_ssize_t>(chunk_size));
    if (n < 0 || n > limit) {
        PyErr_Format(PyExc_ValueError, "readinto() returned %zd, outside 0..%zd", n, limit);
        return;
    }
    if (reachable(buffer_) || size != static_cast<Py_ssize_t>(chunk_size)) {
        // A bytearray that Python can still reach, or that it resized, is
        // left to Python; its bytes go into a new one only this source holds.
        PyRef fresh = new_buffer(chunk_size, PyByteArray_AS_STRING(buffer_), static_cast<std::size_t>(n));
        if (!fresh) return;
        // The old one is let go here: a bytearray, whose end runs no Python code.
        const PyRef old(std::exchange(buffer_, fresh.release()));
    }
    end_ = static_cast<std::size_t>(n);
}

void FileObjectSource::refill_by_read() {
    const PyRef data(PyObject_CallMethod(file_, "read", "n", static_cast<Py_ssize_t>(chunk_size)));
    if (!data || no_data_ready(data)) return;
    Py_buffer view;
    if (PyObject_GetBuffer(data.get(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Format(PyExc_TypeError, "the file object's read() must return bytes, not %.100s",
                     Py_TYPE(data.get())->tp_name);
        return;
    }
    // This bytearray is never handed to Python: it keeps its size.
    const std::size_t length = static_cast<std::size_t>(view.len);
    const std::size_t n = std::min(length, chunk_size);
    std::memcpy(PyByteArray_AS_STRING(buffer_), view.buf, n);
    PyBuffer_Release(&view);
    if (length > chunk_size) {
        PyErr_SetString(PyExc_ValueError, "the file object's read() returned more bytes than asked for");
        return;
    }
    end_ = n;
}

}  // namespace vantros
