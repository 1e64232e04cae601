#include "call_entry.hpp"

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "failure_boundary.hpp"
#include "pending_exception.hpp"
#include "plot_reader.hpp"
#include "read_reports.hpp"

namespace tarvel {

namespace {

constexpr std::array<std::string_view, 2> parameter_names = {"file_path", "n_digits"};
constexpr std::string_view function_shown = "zorn_read_vantros()";

[[noreturn]] void throw_binding_error(const std::string& message) {
    throw make_exception(PyExc_TypeError, message);
}

using Slots = std::array<PyObject*, 2>;

Slots bind_arguments(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Slots slots{nullptr, nullptr};
    if (args != nullptr) {
        for (Py_ssize_t i = 0; i < nargs && i < 2; ++i) slots[static_cast<std::size_t>(i)] = args[i];
    }
    if (nargs > 2) {
        throw_binding_error(std::string(function_shown) + " takes 2 positional arguments but " +
                            std::to_string(nargs) + " were given");
    }
    if (kwnames != nullptr) {
        Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* name = PyTuple_GET_ITEM(kwnames, i);
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
            std::size_t slot = parameter_names.size();
            if (utf8 == nullptr) {
                PyErr_Clear();
            } else {
                std::string_view given(utf8, static_cast<std::size_t>(size));
                for (std::size_t p = 0; p < parameter_names.size(); ++p) {
                    if (given == parameter_names[p]) slot = p;
                }
            }
            if (slot == parameter_names.size()) {
                std::optional<std::string> shown = object_str(name);
                if (!shown) PyErr_Clear();
                throw_binding_error(std::string(function_shown) + " got an unexpected keyword argument '" +
                                    shown.value_or(std::string()) + "'");
            }
            if (slots[slot] != nullptr) {
                throw_binding_error(std::string(function_shown) + " got multiple values for argument '" +
                                    std::string(parameter_names[slot]) + "'");
            }
            slots[slot] = args[nargs + i];
        }
    }
    if (nargs < 2) {
        std::string missing;
        int count = 0;
        for (std::size_t p = 0; p < parameter_names.size(); ++p) {
            if (slots[p] != nullptr) continue;
            if (count++ > 0) missing.append(" and ");
            missing.append("'").append(parameter_names[p]).append("'");
        }
        if (count > 0) {
            throw_binding_error(std::string(function_shown) + " missing " + std::to_string(count) +
                                " required positional " + (count == 1 ? "argument" : "arguments") + ": " +
                                missing);
        }
    }
    return slots;
}

// Turns a conversion error of `parameter` into the caller's exception: an
// exact TypeError gets the argument's name in front, anything else passes.
[[noreturn]] void reword_argument_error(std::string_view parameter, PythonError error) {
    if (error.type() != PyExc_TypeError) throw error;
    std::optional<std::string> text = object_str(error.value());
    if (!text) {
        PyErr_Clear();
        text = "<exception str() failed>";
    }
    std::string message = "argument '";
    message.append(parameter).append("': ").append(*text);
    PyObject* cause = PyException_GetCause(error.value());

    // Let go of the interpreter lock and take it straight back, so that other
    // threads may run in between; the new exception is then made with the
    // lock held.
    PyEval_RestoreThread(PyEval_SaveThread());
    PythonError reworded = make_exception(PyExc_TypeError, message);
    PyException_SetCause(reworded.value(), cause);  // steals `cause`; sets __suppress_context__
    throw reworded;
}

std::string_view extract_text(PyObject* object) {
    if (!PyUnicode_Check(object)) reword_argument_error("file_path", type_mismatch_error(object, "str"));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(object, &size);
    if (utf8 == nullptr) reword_argument_error("file_path", pending_exception());
    return std::string_view(utf8, static_cast<std::size_t>(size));
}

std::uint64_t to_unsigned(PyObject* integer, std::string_view parameter) {
    unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        reword_argument_error(parameter, pending_exception());
    }
    return value;
}

std::uint64_t extract_unsigned(PyObject* object) {
    if (PyLong_Check(object)) return to_unsigned(object, "n_digits");
    PyRef index(PyNumber_Index(object));
    if (!index) reword_argument_error("n_digits", pending_exception());
    return to_unsigned(index.get(), "n_digits");
}

// A list of floats made from `values`, created at its final length and filled
// by index. The values are released once the list is built.
PyRef float_list(std::vector<float>& values) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) fail_null_object();
    PyObject* list_object = list.get();
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* number = PyFloat_FromDouble(static_cast<double>(values[i]));
        if (number == nullptr) fail_null_object();
        PyList_SET_ITEM(list_object, static_cast<Py_ssize_t>(i), number);
    }
    std::vector<float>().swap(values);
    return list;
}

PyObject* plot_data_to_python(PlotData& data) {
    PyRef times = float_list(data.times);
    PyRef columns(PyList_New(static_cast<Py_ssize_t>(data.columns.size())));
    if (!columns) fail_null_object();
    for (std::size_t j = 0; j < data.columns.size(); ++j) {
        PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(j), float_list(data.columns[j]).release());
    }
    PyRef result(PyTuple_New(2));
    if (!result) fail_null_object();
    PyTuple_SET_ITEM(result.get(), 0, times.release());
    PyTuple_SET_ITEM(result.get(), 1, columns.release());
    return result.release();
}

// Runs the signal handlers when a system call of the read was interrupted,
// as the interpreter's own I/O does: the call is repeated when they raise
// nothing, and otherwise the read ends with what they raised (usually
// KeyboardInterrupt), which reaches the caller as it is.
void check_signals(void* /*context*/) {
    if (PyErr_CheckSignals() < 0) throw_pending();
}

}  // namespace

PyObject* read_vantros_entry(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return failure_boundary<PyObject*>(nullptr, [&]() -> PyObject* {
        Slots slots = bind_arguments(args, nargs, kwnames);
        std::string_view file_path = extract_text(slots[0]);
        std::uint64_t n_digits = extract_unsigned(slots[1]);
        ReadReports reports(file_path, InterruptCheck{check_signals, nullptr});
        PlotData data;
        try {
            data = read_plot_file(file_path, n_digits, reports.options());
        } catch (const ReadFailure&) {
            // Reported where it started; raised with tarvel's words for it.
            throw ModuleFailure::reported(reports.message());
        }
        return plot_data_to_python(data);
    });
}

}  // namespace tarvel
