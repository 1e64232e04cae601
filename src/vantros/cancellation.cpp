/*
 * Defines a Python type whose instances hold one atomic flag. Python code sets and queries it
 * through set() and is_set(), while cancellation_flag gives C++ the flag's address, to be polled
 * without the interpreter lock. That pointer is good only as long as the Cancellation object
 * lives, so the polling side needs a reference to it.
 */
#include "cancellation.hpp"

#include <new>

namespace vantros {

namespace {

struct Cancellation {
    PyObject_HEAD
    std::atomic<bool> flag;
};

PyObject* cancellation_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* self = type->tp_alloc(type, 0);
    // tp_alloc gives zeroed memory but constructs no C++ object; placement new starts the atomic's
    // lifetime.
    if (self != nullptr) new (&reinterpret_cast<Cancellation*>(self)->flag) std::atomic<bool>(false);
    return self;
}

void cancellation_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    // An instance of a heap type holds a reference to its type. It is dropped last, because
    // tp_free is read from the type.
    Py_DECREF(type);
}

PyObject* cancellation_set(PyObject* self, PyObject*) {
    reinterpret_cast<Cancellation*>(self)->flag.store(true);
    Py_RETURN_NONE;
}

PyObject* cancellation_is_set(PyObject* self, PyObject*) {
    return PyBool_FromLong(reinterpret_cast<Cancellation*>(self)->flag.load());
}

PyMethodDef methods[] = {
    {"set", cancellation_set, METH_NOARGS, "Ends the reads that were given this flag, at their next check."},
    {"is_set", cancellation_is_set, METH_NOARGS, "Whether set() was called."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(cancellation_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cancellation_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_doc, const_cast<char*>("A flag that ends the reads given it (vantros.read_many uses it).")},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot derive from the type.
PyType_Spec spec = {
    "vantros._reader.Cancellation",
    sizeof(Cancellation),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

tarvel::PyRef cancellation_type() { return tarvel::PyRef(PyType_FromSpec(&spec)); }

bool cancel_argument_fits(PyObject* cancel, PyObject* type) {
    if (cancel == Py_None || PyObject_TypeCheck(cancel, reinterpret_cast<PyTypeObject*>(type))) return true;
    PyErr_SetString(PyExc_TypeError, "cancel must be None or a vantros._reader.Cancellation");
    return false;
}

const std::atomic<bool>* cancellation_flag(PyObject* cancellation) noexcept {
    return &reinterpret_cast<Cancellation*>(cancellation)->flag;
}

}  // namespace vantros
