// A bytes-like object's memory, exported for as long as a HeldBuffer holds
// it: while the export is held, a bytearray (or any exporter that keeps
// count) cannot be resized or freed, so that the core may read it without
// the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "py_ref.hpp"

namespace vantros {

class HeldBuffer {
public:
    HeldBuffer() noexcept = default;
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;
    // With the lock held (a daemon thread ended at exit unwinds without it,
    // and leaves the export to the process; see tarvel::drop_reference).
    ~HeldBuffer() {
        if (held_ && tarvel::holds_interpreter_lock()) PyBuffer_Release(&view_);
    }

    // Exports the memory of `object`, with the lock held; false with an
    // exception set (TypeError, BufferError) when it has no contiguous
    // memory to give.
    bool hold(PyObject* object) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) return false;
        held_ = true;
        return true;
    }

    std::string_view bytes() const noexcept {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace vantros
