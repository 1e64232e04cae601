/*
 * Wraps one malloc-family float array in a Python heap type that exports it as a writable
 * one-dimensional buffer. make_values_buffer moves the array in, values_getbuffer lends it out,
 * and values_dealloc frees it once the last reference, including those held by views, is gone.
 */
#include "values_buffer.hpp"

#include <structmember.h>

namespace vantros {

namespace {

struct ValuesBuffer {
    PyObject_HEAD
    float* data;
    Py_ssize_t count;
    Py_ssize_t exports;
};

// Gives a view a non-null address when the object holds no array.
float empty_values[1];

void values_dealloc(PyObject* self) {
    auto* buffer = reinterpret_cast<ValuesBuffer*>(self);
    std::free(buffer->data);
    // The type is read before tp_free releases self; each instance of a heap type holds a
    // reference to its type, dropped last.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

int values_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    auto* buffer = reinterpret_cast<ValuesBuffer*>(self);
    static char format[] = "f";
    void* data = buffer->data != nullptr ? static_cast<void*>(buffer->data) : static_cast<void*>(empty_values);
    if (PyBuffer_FillInfo(view, self, data, buffer->count * static_cast<Py_ssize_t>(sizeof(float)), 0, flags) != 0) {
        return -1;
    }
    // PyBuffer_FillInfo describes plain bytes, so the item size and shape are replaced. Its
    // strides, when requested, point at itemsize and follow this change: 3 floats give len 12,
    // itemsize 4, shape 3, stride 4.
    view->itemsize = sizeof(float);
    if ((flags & PyBUF_FORMAT) == PyBUF_FORMAT) view->format = format;
    if ((flags & PyBUF_ND) == PyBUF_ND) {
        view->ndim = 1;
        // Points into the object itself, which the view's reference keeps alive.
        view->shape = &buffer->count;
    }
    ++buffer->exports;
    return 0;
}

void values_releasebuffer(PyObject* self, Py_buffer*) { --reinterpret_cast<ValuesBuffer*>(self)->exports; }

PyObject* values_len_repr(PyObject* self) {
    return PyUnicode_FromFormat("<vantros values buffer of %zd float32>", reinterpret_cast<ValuesBuffer*>(self)->count);
}

PyType_Slot slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(values_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(values_len_repr)},
    {Py_tp_doc, const_cast<char*>("The float32 values of one read, owned by this object.")},
#if PY_VERSION_HEX >= 0x03090000
    {Py_bf_getbuffer, reinterpret_cast<void*>(values_getbuffer)},
    {Py_bf_releasebuffer, reinterpret_cast<void*>(values_releasebuffer)},
#endif
    {0, nullptr},
};

PyType_Spec spec = {
    "vantros._reader.ValuesBuffer",
    sizeof(ValuesBuffer),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

tarvel::PyRef values_buffer_type() { return tarvel::PyRef(PyType_FromSpec(&spec)); }

tarvel::PyRef make_values_buffer(PyObject* type, tarvel::FloatBuffer values, std::size_t count) {
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    tarvel::PyRef self(tp->tp_alloc(tp, 0));
    if (!self) return self;
    auto* buffer = reinterpret_cast<ValuesBuffer*>(self.get());
    // Ownership moves only after the allocation succeeded; before that, `values` still frees the
    // array.
    buffer->data = values.release();
    buffer->count = static_cast<Py_ssize_t>(count);
    buffer->exports = 0;
    return self;
}

}  // namespace vantros
