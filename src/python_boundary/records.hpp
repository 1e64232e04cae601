// Struct sequences (named records) and tuples filled from owned references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <concepts>
#include <iterator>
#include <utility>

#include "py_ref.hpp"

namespace tarvel {

// A struct sequence type (a tuple whose items are named fields), named
// `name` ("package.module.Type"); `fields` ends with {nullptr, nullptr}, and
// every field is in the sequence. Empty with an exception set when the type
// cannot be made. (The type keeps no pointer to the description, only to the
// texts, which must outlive it.)
template <std::size_t N>
PyRef record_type(const char* name, const char* doc, PyStructSequence_Field (&fields)[N]) {
    PyStructSequence_Desc description = {name, doc, fields, static_cast<int>(N - 1)};
    return PyRef(reinterpret_cast<PyObject*>(PyStructSequence_NewType(&description)));
}

// An instance of the struct sequence type `type` (made by record_type)
// holding the items as its fields, in order; empty when an item is (then
// nothing is made) or the record cannot be made.
template <class... Items>
    requires(std::same_as<Items, PyRef> && ...)
PyRef record_of(PyObject* type, Items... items) {
    std::array<PyRef, sizeof...(Items)> all{std::move(items)...};
    for (const PyRef& item : all) {
        if (!item) return PyRef();
    }
    PyRef record(PyStructSequence_New(reinterpret_cast<PyTypeObject*>(type)));
    if (!record) return record;
    for (std::size_t i = 0; i < all.size(); ++i) {
        PyStructSequence_SetItem(record.get(), static_cast<Py_ssize_t>(i), all[i].release());
    }
    return record;
}

// A tuple of convert(item) for each item of `items` (convert gives a PyRef);
// empty when a conversion fails.
template <class Items, class Convert>
PyRef tuple_from(const Items& items, Convert convert) {
    PyRef tuple(PyTuple_New(static_cast<Py_ssize_t>(std::size(items))));
    if (!tuple) return tuple;
    Py_ssize_t i = 0;
    for (const auto& item : items) {
        PyRef object = convert(item);
        if (!object) return PyRef();
        PyTuple_SET_ITEM(tuple.get(), i++, object.release());
    }
    return tuple;
}

}  // namespace tarvel
