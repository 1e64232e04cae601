/*
 * Moves errors from the interpreter's pending state into PythonError values that C++ code can
 * throw. take_pending_exception is the common way out, and it hands a ReaderAbort to
 * resume_reader_abort.
 */
#include "pending_exception.hpp"

#include <string>

#include "reader_abort.hpp"

namespace tarvel {

std::optional<PythonError> take_pending_exception() {
    std::optional<PythonError> error = fetch_normalized();
    if (!error) return error;
    PyObject* reader_abort = reader_abort_type();
    // Compares the exact type: an instance of a subclass stays an ordinary PythonError.
    if (error->value() != nullptr && reinterpret_cast<PyObject*>(Py_TYPE(error->value())) == reader_abort) {
        resume_reader_abort(std::move(*error));
    }
    return error;
}

// Callers can throw the result unchecked, as missing_exception supplies an error when none is
// pending.
PythonError pending_exception() {
    std::optional<PythonError> error = take_pending_exception();
    if (error) return std::move(*error);
    return missing_exception();
}

void throw_pending() { throw pending_exception(); }

PythonError make_exception(PyObject* type, std::string_view text) {
    PyRef message(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    if (!message) throw_pending();
    // Set and taken back at once, so that the interpreter builds the exception from type and text.
    PyErr_SetObject(type, message.get());
    return pending_exception();
}

PythonError type_mismatch_error(PyObject* value, std::string_view expected) {
    std::string message;
    if (value == Py_None) {
        message = "'None' is not an instance of '";
    } else {
        // Stays in use when __qualname__ cannot be read or is not a str. An int where a list is
        // expected gives "'int' object is not an instance of 'list'".
        std::string name = "<failed to extract type name>";
        PyRef qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__qualname__"));
        if (!qualname) {
            PyErr_Clear();
        } else if (PyUnicode_Check(qualname.get())) {
            name = str_to_utf8_lossy(qualname.get());
        }
        message.append("'").append(name).append("' object is not an instance of '");
    }
    message.append(expected).push_back('\'');
    return make_exception(PyExc_TypeError, message);
}

}  // namespace tarvel
