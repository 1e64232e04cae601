// vantros._reader: the native part of the vantros package. read() reads a
// plot file without holding the interpreter lock into one float32 buffer;
// the Python package makes the arrays and the errors. A call goes through
// three steps: its arguments bound into a ReadRequest (read_request.cpp),
// the read without the lock (read_outcome.cpp), and its outcome turned into
// a ReadResult or an exception (read_result.cpp). For a file that comes in
// parts, read_header() tells what its first bytes hold of the header
// (header_read.cpp), and an IncrementalReader reads its blocks as its bytes
// come (incremental_reader.cpp).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "cancellation.hpp"
#include "failure_facts_record.hpp"
#include "header_read.hpp"
#include "incremental_reader.hpp"
#include "module_state.hpp"
#include "plot_layout.hpp"
#include "py_ref.hpp"
#include "read_outcome.hpp"
#include "read_request.hpp"
#include "read_result.hpp"
#include "values_buffer.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

PyObject* read(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ModuleState& state = module_state(module);
    const std::optional<ReadRequest> request = bind_read_request(state, args, nargs, kwnames);
    if (!request) return nullptr;
    ReadOutcome outcome = read_without_lock(*request);
    return result_or_raise(state, *request, outcome);
}

PyMethodDef methods[] = {
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read)), METH_FASTCALL | METH_KEYWORDS,
     read_doc},
    {"read_header", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_header)),
     METH_FASTCALL | METH_KEYWORDS, read_header_doc},
    {nullptr, nullptr, 0, nullptr},
};

// The ident of the interpreter's main thread (threading.main_thread()), whose
// reads run the signal handlers.
std::optional<unsigned long> main_thread_ident() {
    const PyRef threading(PyImport_ImportModule("threading"));
    if (!threading) return std::nullopt;
    const PyRef main(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
    if (!main) return std::nullopt;
    const PyRef ident(PyObject_GetAttrString(main.get(), "ident"));
    if (!ident) return std::nullopt;
    const unsigned long value = PyLong_AsUnsignedLong(ident.get());
    if (PyErr_Occurred()) return std::nullopt;
    return value;
}

// Adds `object` to the module as `attribute`; false with an exception set
// when it cannot be.
bool add_object(PyObject* module, const char* attribute, PyObject* object) {
    PyRef reference = PyRef::borrowed(object);
    if (PyModule_AddObject(module, attribute, reference.get()) != 0) return false;
    reference.release();  // (taken over by the module)
    return true;
}

// Keeps `made` in the module's state as `slot` (an owned reference) and adds
// it to the module as `attribute`; false with an exception set when it was
// not made or cannot be added.
bool keep(PyObject* module, PyObject*& slot, const char* attribute, PyRef made) {
    if (!made) return false;
    slot = made.release();
    return add_object(module, attribute, slot);
}

int module_exec(PyObject* module) {
    ModuleState& state = module_state(module);
    const std::optional<unsigned long> main_thread = main_thread_ident();
    if (!main_thread) return -1;
    state.main_thread = *main_thread;
    const bool made =
        keep(module, state.read_error, "ReadError",
             PyRef(PyErr_NewExceptionWithDoc("vantros._reader.ReadError",
                                             "A plot file's deviation: args[0] holds its FailureFacts.", nullptr,
                                             nullptr))) &&
        keep(module, state.values_type, "ValuesBuffer", values_buffer_type()) &&
        keep(module, state.cancellation_type, "Cancellation", cancellation_type()) &&
        keep(module, state.read_cancelled, "ReadCancelled",
             PyRef(PyErr_NewExceptionWithDoc("vantros._reader.ReadCancelled",
                                             "A read ended because its Cancellation was set.", nullptr, nullptr))) &&
        keep(module, state.facts_type, "FailureFacts", failure_facts_type()) &&
        keep(module, state.result_type, "ReadResult", read_result_type()) &&
        keep(module, state.header_type, "HeaderFacts", header_facts_type()) &&
        keep(module, state.feed_type, "FeedResult", feed_result_type()) &&
        keep(module, state.incremental_type, "IncrementalReader", incremental_reader_type(module));
    if (!made) return -1;
    const PyRef kinds = failure_kind_names();
    const PyRef states = header_state_names();
    // The fields of a data line, for the words that number a field within its line.
    return kinds && states && add_object(module, "FAILURE_KINDS", kinds.get()) &&
                   add_object(module, "HEADER_STATES", states.get()) &&
                   PyModule_AddIntConstant(module, "FIELDS_PER_LINE", static_cast<long>(tarvel::fields_per_line)) == 0
               ? 0
               : -1;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    int visited = 0;
    module_state(module).each_object([&](PyObject*& object) {
        if (visited == 0 && object != nullptr) visited = visit(object, arg);
    });
    return visited;
}

int module_clear(PyObject* module) {
    module_state(module).each_object([](PyObject*& object) { Py_CLEAR(object); });
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vantros._reader",
    "The native reader of the vantros package.",
    sizeof(ModuleState),
    methods,
    module_slots,
    module_traverse,
    module_clear,
    nullptr,
};

}  // namespace

}  // namespace vantros

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__reader() {
    return PyModuleDef_Init(&vantros::module_def);
}
