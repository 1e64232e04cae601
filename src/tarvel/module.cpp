// The module's records, its entry point and its execution step.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "call_entry.hpp"
#include "failure_boundary.hpp"
#include "failure_words.hpp"
#include "message_texts.hpp"
#include "pending_exception.hpp"
#include "process_once.hpp"

namespace tarvel {

namespace {

// The signature line and the "--" after it are the form from which CPython takes
// __text_signature__; the name there must match ml_name, or both lines stay in __doc__.
constexpr const char function_doc[] =
    "zorn_read_vantros(file_path, n_digits)\n"
    "--\n"
    "\n"
    "# Reads in the vantros file.\n"
    "\n"
    "1. First opens the\n"
    "1. Gets the number of parameters\n"
    "1. Gets the parameter names\n"
    "1. Loops over the rest of the file\n"
    "\n"
    "## VANTROS plot file shape\n"
    "The VANTROS data is stored in blocks per timestep with a max width of 10 columns.\n"
    "There are 2 versions of the VANTROS plot file:\n"
    "1. 6 digits of percision, n_digits=12\n"
    "1. 9 digits of precision, n_digits=15\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "file_path: str\n"
    "    the file path\n"
    "n_digits: uint64\n"
    "    the width of a datafield\n"
    "\n"
    "Returns\n"
    "-------\n"
    "all_data: list[list[float32]]\n"
    "    the data stored in a vector of columns/vectors.\n";

// The flags tell the interpreter the entry's real signature, which the casts hide from the
// compiler, so flags and entry must change together. The function object keeps a pointer to this
// record, which therefore has static storage.
PyMethodDef method_def = {
    .ml_name = "zorn_read_vantros",
    .ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(read_vantros_entry)),
    .ml_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    .ml_doc = function_doc,
};

int module_exec(PyObject* module);

PyModuleDef_Slot module_slots[] = {
    {.slot = Py_mod_exec, .value = reinterpret_cast<void*>(module_exec)},
    {.slot = 0, .value = nullptr},
};

// With m_slots set, the import machinery creates the module and then runs module_exec. m_methods
// is null because module_exec adds the function itself.
PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tarvel",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

ProcessCell name_string;
ProcessCell all_string;

PyObject* interned(ProcessCell& cell, const char* text) {
    return process_value(cell, [text] {
        PyObject* string = PyUnicode_FromString(text);
        if (string == nullptr) throw_pending();
        // May replace the pointer with an equal string interned earlier, so the result is returned
        // only after this call.
        PyUnicode_InternInPlace(&string);
        return string;
    });
}

// The module's __all__ list (a new reference), made empty when missing.
PyRef all_list(PyObject* module, PyObject* all_name) {
    PyRef all(PyObject_GetAttr(module, all_name));
    if (all) {
        // PyList_Append needs a real list: an __all__ that is a tuple ends in a TypeError.
        if (!PyList_Check(all.get())) throw type_mismatch_error(all.get(), "list");
        return all;
    }
    // Taking the error clears it before the calls below. Only an AttributeError means that __all__
    // is missing; any other error is passed on.
    PythonError error = pending_exception();
    if (!PyErr_GivenExceptionMatches(error.type(), PyExc_AttributeError)) throw error;
    PyRef list(PyList_New(0));
    if (!list) fail_null_object();
    if (PyObject_SetAttr(module, all_name, list.get()) < 0) throw_pending();
    return list;
}

// Returns 0, or -1 with an exception pending, as the execution slot requires; failure_boundary
// turns whatever the steps throw into the latter.
int module_exec(PyObject* module) {
    return failure_boundary<int>(-1, [module]() -> int {
        if (module == nullptr) throw_pending();
        if (Py_TYPE(module) != &PyModule_Type && !PyType_IsSubtype(Py_TYPE(module), &PyModule_Type)) {
            throw type_mismatch_error(module, "module");
        }
        PyObject* name_name = interned(name_string, "__name__");
        PyObject* all_name = interned(all_string, "__all__");

        PyRef module_name(PyModule_GetNameObject(module));
        if (!module_name) throw_pending();
        // The module is bound as the function's self, and its name becomes the function's
        // __module__.
        PyRef function(PyCMethod_New(&method_def, module, module_name.get(), nullptr));
        // The function holds its own reference to the name by now.
        module_name = PyRef();
        if (!function) throw_pending();

        // The name is read back from the function, so that the __all__ entry and the attribute
        // both follow ml_name.
        PyRef function_name(PyObject_GetAttr(function.get(), name_name));
        if (!function_name) throw_pending();
        if (!PyUnicode_Check(function_name.get())) throw type_mismatch_error(function_name.get(), "str");

        {
            PyRef all = all_list(module, all_name);
            if (PyList_Append(all.get(), function_name.get()) < 0) {
                // The Python error becomes part of a ModuleFailure's text, so the import raises
                // ReaderAbort here and not the original exception.
                PythonError error = pending_exception();
                throw ModuleFailure(failure_message(texts::all_append_failed, describe_python_error(error)));
            }
        }
        if (PyObject_SetAttr(module, function_name.get(), function.get()) < 0) throw_pending();
        return 0;
    });
}

}  // namespace

}  // namespace tarvel

// Found by its name in the shared library at import, hence the C linkage and default visibility.
// It only hands over the definition; module_exec runs later.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvel() {
    return PyModuleDef_Init(&tarvel::module_def);
}
