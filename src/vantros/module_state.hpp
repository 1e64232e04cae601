// What a vantros._reader module object holds: the types and exceptions it
// made (owned references, visited and cleared with the module) and the
// thread that runs the signal handlers.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace vantros {

struct ModuleState {
    PyObject* values_type;
    PyObject* cancellation_type;
    PyObject* facts_type;
    PyObject* result_type;
    PyObject* header_type;
    PyObject* feed_type;
    PyObject* incremental_type;
    PyObject* read_error;
    PyObject* read_cancelled;
    unsigned long main_thread;

    // Every owned reference above, for traverse and clear.
    template <class Visit>
    void each_object(Visit&& visit) {
        for (PyObject** object : {&values_type, &cancellation_type, &facts_type, &result_type, &header_type,
                                  &feed_type, &incremental_type, &read_error, &read_cancelled}) {
            visit(*object);
        }
    }
};

inline ModuleState& module_state(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace vantros
