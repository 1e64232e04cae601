/*
 * Moves failures over the boundary between C++ and Python in both directions. raise_reader_abort
 * turns a ModuleFailure into a pending ReaderAbort, whose type is made through process_value;
 * resume_reader_abort prints a ReaderAbort that came back and throws it as a ModuleFailure again.
 * Where no exception can be handed to the interpreter, failure_escaped ends the process.
 */
#include "reader_abort.hpp"

#include <cstdlib>
#include <optional>
#include <string>

#include "failure_report.hpp"
#include "failure_words.hpp"
#include "forced_unwind.hpp"
#include "message_texts.hpp"
#include "process_once.hpp"

namespace tarvel {

namespace {

ProcessCell reader_abort_cell;

constexpr const char reader_abort_doc[] =
    "\n"
    "Raised when the native code of the tarvel module, called from Python, fails.\n"
    "\n"
    "Like SystemExit, this exception is derived from BaseException so that\n"
    "it will typically propagate all the way through the stack and cause the\n"
    "Python interpreter to exit.\n";

PyObject* create_reader_abort() {
    Py_INCREF(PyExc_BaseException);
    PyObject* type = PyErr_NewExceptionWithDoc("tarvel_runtime.ReaderAbort", reader_abort_doc,
                                               PyExc_BaseException, nullptr);
    Py_DECREF(PyExc_BaseException);
    // The new reference passes to the process cell, which does not drop it; that is why
    // reader_abort_type can lend the pointer out.
    if (type != nullptr) return type;

    // The type does not exist yet, so the pending error is taken without
    // looking for a ReaderAbort in it.
    std::optional<PythonError> pending = fetch_normalized();
    PythonError error = pending ? std::move(*pending) : missing_exception();
    throw ModuleFailure(failure_message(texts::type_creation_failed, describe_python_error(error)));
}

}  // namespace

PyObject* reader_abort_type() { return process_value(reader_abort_cell, create_reader_abort); }

// If building the text throws, noexcept still ends the process, through std::terminate.
void failure_escaped(std::string_view what) noexcept {
    std::string diagnostic = "tarvel: a failure escaped at the boundary between the module and the interpreter";
    if (!what.empty()) diagnostic.append(": ").append(what);
    diagnostic.append("; aborting\n");
    write_stderr(diagnostic);
    std::abort();
}

TARVEL_RETHROWS_FORCED_UNWIND void raise_reader_abort(const ModuleFailure& failure) {
    PyObject* borrowed_type;
    try {
        borrowed_type = reader_abort_type();
    } catch (abi::__forced_unwind&) {
        // This handler has to stand before catch (...), which would otherwise turn the end of one
        // thread into an abort of the process.
        throw;  // the interpreter ends this thread (forced_unwind.hpp)
    } catch (const ModuleFailure& creation) {
        failure_escaped(creation.message());
    } catch (...) {
        failure_escaped("out of memory");
    }
    Py_INCREF(borrowed_type);
    PyRef type(borrowed_type);
    const std::string& message = failure.message();
    PyRef text(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // When the text could not be made, the tuple is not tried either, so the single test of args
    // covers both failures.
    PyRef args(text ? PyTuple_New(1) : nullptr);
    if (!args) {
        text = PyRef();
        type = PyRef();
        if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
        ModuleFailure null_object{std::string(texts::null_object)};
        failure_escaped(null_object.message());
    }
    // PyTuple_SET_ITEM steals the reference, hence release() rather than get().
    PyTuple_SET_ITEM(args.get(), 0, text.release());
    PyErr_SetObject(type.get(), args.get());
    args = PyRef();
    type = PyRef();

    // The interpreter makes the instance, calling the type with the tuple's
    // element, as the exception is normalized.
    if (std::optional<PythonError> raised = fetch_normalized()) raised->restore();
}

void resume_reader_abort(PythonError error) {
    std::string text;
    // The text is read before restore() below, which gives the value away for printing.
    if (std::optional<std::string> str = object_str(error.value())) {
        text = std::move(*str);
    } else {
        PyErr_Clear();
        text = texts::resumed_without_text;
    }
    write_stderr("Resuming a ReaderAbort failure taken from Python code.\nPython stack trace below:\n");
    error.restore();
    // Prints the exception and clears it, so none is pending when the C++ exception is thrown; the
    // 0 keeps sys.last_value and its companions unset.
    PyErr_PrintEx(0);
    throw ModuleFailure::reported(std::move(text));
}

}  // namespace tarvel
