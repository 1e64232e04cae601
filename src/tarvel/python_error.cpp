/*
 * Carries a Python exception through C++ as three owned references and turns it into text.
 * fetch_normalized empties the interpreter's error indicator into a PythonError; from there
 * restore hands the triple back, or describe_python_error reads it and leaves it intact. Reference
 * counts change even on copying and destruction, so the interpreter lock is needed there too.
 */
#include "python_error.hpp"

#include <frameobject.h>

#include "module_failure.hpp"
#include "message_texts.hpp"

namespace tarvel {

PythonError::PythonError(const PythonError& other) noexcept
    : type_(other.type_), value_(other.value_), traceback_(other.traceback_) {
    // Each of the three may be null: an exception without a traceback has none, and a moved-from
    // or restored object has lost them all.
    Py_XINCREF(type_);
    Py_XINCREF(value_);
    Py_XINCREF(traceback_);
}

PythonError::PythonError(PythonError&& other) noexcept
    : type_(other.type_), value_(other.value_), traceback_(other.traceback_) {
    // The references now belong to the new object; left in the source, its destructor would drop
    // them a second time.
    other.type_ = other.value_ = other.traceback_ = nullptr;
}

PythonError::~PythonError() {
    drop_reference(type_);
    drop_reference(value_);
    drop_reference(traceback_);
}

void PythonError::restore() noexcept {
    PyErr_Restore(type_, value_, traceback_);
    // PyErr_Restore steals the references, so the destructor must not find them here.
    type_ = value_ = traceback_ = nullptr;
}

std::optional<PythonError> fetch_normalized() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) return std::nullopt;
    PyErr_NormalizeException(&type, &value, &traceback);
    return PythonError(type, value, traceback);
}

PythonError missing_exception() {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    // Dereferenced without a test because the line above has just left an exception pending.
    return *fetch_normalized();
}

namespace {

void append_traceback(std::string& out, PyObject* traceback) {
    if (traceback == nullptr || traceback == Py_None) {
        out.append("; no traceback");
        return;
    }
    out.append("\nTraceback (most recent call last):");
    for (PyObject* tb = traceback; tb != nullptr && PyTraceBack_Check(tb);
         tb = reinterpret_cast<PyObject*>(reinterpret_cast<PyTracebackObject*>(tb)->tb_next)) {
        auto* entry = reinterpret_cast<PyTracebackObject*>(tb);
        // PyFrame_GetCode gives a new reference, which PyRef lets go at the end of each turn.
        PyRef code(reinterpret_cast<PyObject*>(PyFrame_GetCode(entry->tb_frame)));
        auto* code_object = reinterpret_cast<PyCodeObject*>(code.get());
        out.append("\n  File \"").append(str_to_utf8_lossy(code_object->co_filename));
        out.append("\", line ").append(std::to_string(entry->tb_lineno));
        out.append(", in ").append(str_to_utf8_lossy(code_object->co_name));
    }
}

}  // namespace

std::string describe_python_error(const PythonError& error) {
    std::string description;
    PyObject* type = error.type();
    if (type != nullptr && PyType_Check(type)) {
        description.append(reinterpret_cast<PyTypeObject*>(type)->tp_name);
    } else {
        description.append("<unknown exception type>");
    }
    if (error.value() != nullptr) {
        std::optional<std::string> value = object_str(error.value());
        // A failing __str__ must not leave its own exception pending. With a value that converts
        // and no traceback, the result reads like "ValueError: bad; no traceback".
        if (!value) PyErr_Clear();
        description.append(": ").append(value ? *value : std::string("<exception str() failed>"));
    }
    append_traceback(description, error.traceback());
    return description;
}

void fail_null_object(std::source_location site) {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
    throw ModuleFailure(std::string(texts::null_object), {}, site);
}

}  // namespace tarvel
