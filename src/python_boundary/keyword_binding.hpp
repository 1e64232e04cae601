// The arguments of a METH_FASTCALL | METH_KEYWORDS call bound to the
// function's parameters by position and by name, with the TypeErrors that
// CPython raises for a call that does not fit.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>

namespace tarvel {

struct Parameters {
    // The function's name, shown as "name()" in the errors.
    const char* function;
    // Its parameters' names, in order.
    std::span<const char* const> names;
    // How many of the first parameters may be given by position; the rest
    // are keyword-only.
    std::size_t positional;
    // How many of the first parameters must be given; the rest are optional.
    std::size_t required;
};

// Binds the call's arguments (args[0 .. nargs) by position, then one for
// each name in `kwnames`): slots[i] becomes the argument for parameter i, a
// borrowed reference, or stays null when it is not given. Returns false with
// a TypeError set when the call gives too many positional arguments, an
// unknown name, a parameter twice, or misses a required one.
// `slots` has one element for each parameter, all null.
bool bind_arguments(const Parameters& parameters, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

}  // namespace tarvel
