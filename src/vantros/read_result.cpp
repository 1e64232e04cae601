#include "read_result.hpp"

#include <cerrno>

#include "conversions.hpp"
#include "failure_facts_record.hpp"
#include "records.hpp"
#include "values_buffer.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

// The fields, in the order that result_record fills them.
PyStructSequence_Field fields[] = {
    {"names", "the kept parameters' names (a tuple of str), the time first"},
    {"columns", "the kept parameters' indices among the file's (a tuple of int), ascending, 0 first"},
    {"values", "a ValuesBuffer of rows x blocks float32 values, each parameter's series contiguous"},
    {"blocks", "how many blocks were kept (the columns of values)"},
    {"rows", "how many parameters were kept (the rows of values)"},
    {"n_digits", "the field width used, or None when the file holds no block to find it from"},
    {"incomplete", "a partial read that ended inside a block: the FailureFacts of what it met there; else None"},
    {"blocks_read", "how many complete blocks the file holds, kept or not"},
    {nullptr, nullptr},
};

PyRef result_record(ModuleState& state, tarvel::PlotMatrix& result) {
    using tarvel::int_from;
    const std::uint64_t rows = result.columns.size();
    return tarvel::record_of(
        state.result_type,
        tarvel::tuple_from(result.names, [](const std::string& name) { return tarvel::str_from_file_text(name); }),
        tarvel::tuple_from(result.columns, [](std::uint64_t index) { return int_from(index); }),
        make_values_buffer(state.values_type, std::move(result.values), rows * result.blocks),
        int_from(result.blocks), int_from(rows), tarvel::int_or_none(result.n_digits),
        result.incomplete ? failure_facts_record(state.facts_type, result.incomplete->facts())
                          : PyRef::borrowed(Py_None),
        int_from(result.blocks_read));
}

const char* fallback_name(tarvel::ParallelFallback why) noexcept {
    using tarvel::ParallelFallback;
    switch (why) {
        case ParallelFallback::none: break;
        case ParallelFallback::one_thread: return "one_thread";
        case ParallelFallback::not_regular: return "not_regular";
        case ParallelFallback::small_file: return "small_file";
        case ParallelFallback::huge_file: return "huge_file";
        case ParallelFallback::no_width: return "no_width";
        case ParallelFallback::one_stretch: return "one_stretch";
        case ParallelFallback::memory: return "memory";
        case ParallelFallback::read_error: return "read_error";
        case ParallelFallback::file_changed: return "file_changed";
    }
    return nullptr;
}

// Fills `stats` (a dict) with how a path's read was done: "stretches" (0
// when the file was not split), "passes" (ParallelStats::passes) and
// "fallback" (None, or why the read by one thread gave the outcome). Returns false with an exception set on failure.
bool fill_stats(PyObject* stats, const tarvel::ParallelStats& done) {
    const char* why = fallback_name(done.fallback);
    const PyRef stretches = tarvel::int_from(done.stretches);
    const PyRef passes = tarvel::int_from(done.passes);
    const PyRef fallback = why != nullptr ? tarvel::str_from_utf8(why) : PyRef::borrowed(Py_None);
    return stretches && passes && fallback && PyDict_SetItemString(stats, "stretches", stretches.get()) == 0 &&
           PyDict_SetItemString(stats, "passes", passes.get()) == 0 &&
           PyDict_SetItemString(stats, "fallback", fallback.get()) == 0;
}

// Raises a column that names no parameter: KeyError with the name, or
// IndexError; ValueError for a name that two parameters have.
void raise_column_error(const tarvel::ColumnChoiceError& error) {
    using Fault = tarvel::ColumnChoiceError::Fault;
    switch (error.fault()) {
        case Fault::unknown_name: {
            const PyRef key(PyUnicode_FromString(error.what()));
            if (key) PyErr_SetObject(PyExc_KeyError, key.get());
            return;
        }
        case Fault::index_out_of_range:
            PyErr_Format(PyExc_IndexError, "column index %s is out of range", error.what());
            return;
        case Fault::repeated_name: {
            const PyRef name(PyUnicode_FromString(error.what()));
            if (name) {
                PyErr_Format(PyExc_ValueError, "column %R is ambiguous: parameters %llu and %llu are both named so; "
                             "choose one by its index (columns=[%llu])", name.get(),
                             static_cast<unsigned long long>(error.first()),
                             static_cast<unsigned long long>(error.second()),
                             static_cast<unsigned long long>(error.first()));
            }
            return;
        }
    }
}

// Raises a failure of the file: OSError for one that the system reported
// when opening or reading it (with `path_name`, when not null, for its
// filename), else ReadError with the facts as args[0].
void raise_failure(ModuleState& state, PyObject* path_name, const tarvel::ReadFailure& failure) {
    const tarvel::FailureFacts& facts = failure.facts();
    if ((facts.kind == tarvel::FailureKind::Open || facts.kind == tarvel::FailureKind::Read) && facts.os_error != 0) {
        errno = facts.os_error;
        if (path_name != nullptr) {
            PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_name);
        } else {
            PyErr_SetFromErrno(PyExc_OSError);
        }
        return;
    }
    const PyRef record = failure_facts_record(state.facts_type, facts);
    if (!record) return;
    // The instance is made here: handed the record itself, the interpreter
    // would take the record, a tuple, for the arguments.
    const PyRef error(PyObject_CallOneArg(state.read_error, record.get()));
    if (error) PyErr_SetObject(state.read_error, error.get());
}

}  // namespace

void raise_call_failure(ModuleState& state, const CallFailure& ended, PyObject* path_name) {
    if (ended.python) return;
    if (ended.cancelled) {
        PyErr_SetString(state.read_cancelled, "the read was cancelled");
    } else if (ended.memory) {
        PyErr_NoMemory();
    } else if (ended.column) {
        raise_column_error(*ended.column);
    } else {
        raise_failure(state, path_name, *ended.failure);
    }
}

PyRef read_result_type() {
    return tarvel::record_type("vantros._reader.ReadResult",
                              "What a read gives: the kept parameters and their values.", fields);
}

PyObject* result_or_raise(ModuleState& state, const ReadRequest& request, ReadOutcome& outcome) {
    if (request.stats != Py_None && !PyErr_Occurred() && !fill_stats(request.stats, outcome.stats)) return nullptr;
    if (outcome.result) return result_record(state, *outcome.result).release();
    raise_call_failure(state, outcome, request.is_path ? request.name : nullptr);
    return nullptr;
}

}  // namespace vantros
