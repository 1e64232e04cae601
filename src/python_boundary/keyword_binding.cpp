/*
 * Fills the caller's slots by position, then by keyword, then checks the required ones. A null
 * slot means "not given" throughout, which is how duplicates and gaps are found, so the slots must
 * start out null. The first misfit ends the binding, and slots filled before it keep their values.
 */
#include "keyword_binding.hpp"

namespace tarvel {

namespace {

// The index of the parameter named `name` (a str), or names.size().
std::size_t parameter_index(const Parameters& parameters, PyObject* name) {
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
        // (compares code points: a name with lone surrogates matches none)
        if (PyUnicode_CompareWithASCIIString(name, parameters.names[i]) == 0) return i;
    }
    return parameters.names.size();
}

}  // namespace

bool bind_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
    const auto positional = static_cast<Py_ssize_t>(parameters.positional);
    // Must come before the copy, which has no bound of its own on the slot index.
    if (nargs > positional) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd positional argument%s (%zd given)", parameters.function,
                     positional, positional == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, k);
        const std::size_t i = parameter_index(parameters, name);
        if (i == parameters.names.size()) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", parameters.function, name);
            return false;
        }
        // Filled already, by position or by an earlier keyword.
        if (slots[i] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", parameters.function,
                         parameters.names[i]);
            return false;
        }
        // Keyword values follow the positional ones in `args`, in the order of `kwnames`: with
        // nargs 1, the second keyword's value is args[2].
        slots[i] = args[nargs + k];
    }
    // Optional parameters past `required` may stay null; the position shown counts from 1.
    for (std::size_t i = 0; i < parameters.required; ++i) {
        if (slots[i] == nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", parameters.function,
                         parameters.names[i], i + 1);
            return false;
        }
    }
    return true;
}

}  // namespace tarvel
