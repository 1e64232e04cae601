// vantros._reader: the native part of the vantros package. One function,
// read(), which reads a plot file without holding the interpreter lock into
// one float32 buffer; the Python package makes the arrays and the errors.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>
#include <string>
#include <variant>
#include <vector>

#include "cancellation.hpp"
#include "file_object_source.hpp"
#include "line_reader.hpp"
#include "parallel_read.hpp"
#include "plot_matrix.hpp"
#include "released_lock.hpp"
#include "values_buffer.hpp"

namespace vantros {

namespace {

struct ModuleState {
    PyObject* values_type;
    PyObject* cancellation_type;
    PyObject* read_error;
    PyObject* read_cancelled;
    unsigned long main_thread;
};

ModuleState& state(PyObject* module) { return *static_cast<ModuleState*>(PyModule_GetState(module)); }

const char* kind_name(tarvel::FailureKind kind) noexcept {
    using tarvel::FailureKind;
    switch (kind) {
        case FailureKind::Open: return "open";
        case FailureKind::Read: return "read";
        case FailureKind::InvalidUtf8: return "invalid_utf8";
        case FailureKind::EmptyFile: return "empty_file";
        case FailureKind::InvalidCount: return "invalid_count";
        case FailureKind::NoParameters: return "no_parameters";
        case FailureKind::MissingNameLine: return "missing_name_line";
        case FailureKind::MissingDataLine: return "missing_data_line";
        case FailureKind::FieldOutOfBounds: return "field_out_of_bounds";
        case FailureKind::FieldInsideCharacter: return "field_inside_character";
        case FailureKind::FieldNotNumber: return "field_not_number";
        case FailureKind::WidthNotInferable: return "width_not_inferable";
        case FailureKind::NoticeFailed: return "notice_failed";
        case FailureKind::Other: break;
    }
    return "other";
}

PyObject* int128(unsigned __int128 value) {
    if (value <= UINT64_MAX) return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value));
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return PyLong_FromString(digits.c_str(), nullptr, 10);
}

// The facts of a failure as a tuple for the Python package:
// (kind, line, parameter or None, field_start, field_end, char_start,
//  char_end, line_length, text (bytes), empty_field, cut_off, os_error, message).
PyObject* facts_tuple(const tarvel::ReadFailure& failure) {
    const tarvel::FailureFacts& f = failure.facts();
    PyObject* parameter = f.parameter == tarvel::FailureFacts::no_parameter
                              ? (Py_INCREF(Py_None), Py_None)
                              : PyLong_FromUnsignedLongLong(f.parameter);
    PyObject* start = int128(f.field_start);
    PyObject* end = int128(f.field_end);
    if (parameter == nullptr || start == nullptr || end == nullptr) {
        Py_XDECREF(parameter);
        Py_XDECREF(start);
        Py_XDECREF(end);
        return nullptr;
    }
    return Py_BuildValue("(sKNNNKKKy#NNis#)", kind_name(f.kind), static_cast<unsigned long long>(f.line), parameter,
                         start, end, static_cast<unsigned long long>(f.char_start),
                         static_cast<unsigned long long>(f.char_end), static_cast<unsigned long long>(f.line_length),
                         f.text.data(), static_cast<Py_ssize_t>(f.text.size()), PyBool_FromLong(f.empty_field),
                         PyBool_FromLong(f.cut_off), f.os_error, "", Py_ssize_t{0});
}

// How a read ended, other than with a result.
struct Failed {
    std::optional<tarvel::ReadFailure> failure;
    std::optional<tarvel::ColumnChoiceError> column;
    bool python = false;
    bool memory = false;
    bool cancelled = false;
};

bool parse_columns(PyObject* columns, std::vector<tarvel::ColumnChoice>& out) {
    if (columns == Py_None) return true;
    PyObject* items = PySequence_Fast(columns, "columns must be a sequence of names and indices");
    if (items == nullptr) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items, i);
        tarvel::ColumnChoice choice;
        if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (text == nullptr) {
                Py_DECREF(items);
                return false;
            }
            choice.by_name = true;
            choice.name.assign(text, static_cast<std::size_t>(size));
        } else {
            const long long index = PyLong_AsLongLong(item);
            if (index == -1 && PyErr_Occurred()) {
                Py_DECREF(items);
                return false;
            }
            choice.index = index;
        }
        out.push_back(std::move(choice));
    }
    Py_DECREF(items);
    return true;
}

PyObject* result_tuple(ModuleState& st, tarvel::PlotMatrix& result) {
    PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(result.names.size()));
    if (names == nullptr) return nullptr;
    for (std::size_t i = 0; i < result.names.size(); ++i) {
        PyObject* name = PyUnicode_DecodeUTF8(result.names[i].data(), static_cast<Py_ssize_t>(result.names[i].size()),
                                              "surrogateescape");
        if (name == nullptr) {
            Py_DECREF(names);
            return nullptr;
        }
        PyTuple_SET_ITEM(names, static_cast<Py_ssize_t>(i), name);
    }
    PyObject* columns = PyTuple_New(static_cast<Py_ssize_t>(result.columns.size()));
    if (columns == nullptr) {
        Py_DECREF(names);
        return nullptr;
    }
    for (std::size_t i = 0; i < result.columns.size(); ++i) {
        PyObject* index = PyLong_FromUnsignedLongLong(result.columns[i]);
        if (index == nullptr) {
            Py_DECREF(names);
            Py_DECREF(columns);
            return nullptr;
        }
        PyTuple_SET_ITEM(columns, static_cast<Py_ssize_t>(i), index);
    }
    PyObject* values = make_values_buffer(st.values_type, std::move(result.values),
                                          result.columns.size() * result.blocks);
    PyObject* incomplete = result.incomplete ? facts_tuple(*result.incomplete) : (Py_INCREF(Py_None), Py_None);
    PyObject* n_digits =
        result.n_digits ? PyLong_FromUnsignedLongLong(*result.n_digits) : (Py_INCREF(Py_None), Py_None);
    if (values == nullptr || incomplete == nullptr || n_digits == nullptr) {
        Py_DECREF(names);
        Py_DECREF(columns);
        Py_XDECREF(values);
        Py_XDECREF(incomplete);
        Py_XDECREF(n_digits);
        return nullptr;
    }
    return Py_BuildValue("(NNNKKNNK)", names, columns, values, static_cast<unsigned long long>(result.blocks),
                         static_cast<unsigned long long>(result.columns.size()), n_digits, incomplete,
                         static_cast<unsigned long long>(result.blocks_read));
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
// when the file was not split) and "fallback" (None, or why the read by one
// thread gave the outcome). Returns -1 with an exception set on failure.
int fill_stats(PyObject* stats, const tarvel::ParallelStats& done) {
    PyObject* stretches = PyLong_FromUnsignedLongLong(done.stretches);
    if (stretches == nullptr) return -1;
    const int set = PyDict_SetItemString(stats, "stretches", stretches);
    Py_DECREF(stretches);
    if (set != 0) return -1;
    const char* why = fallback_name(done.fallback);
    PyObject* fallback = why != nullptr ? PyUnicode_FromString(why) : (Py_INCREF(Py_None), Py_None);
    if (fallback == nullptr) return -1;
    const int set_fallback = PyDict_SetItemString(stats, "fallback", fallback);
    Py_DECREF(fallback);
    return set_fallback;
}

// The seam between the two passes of a split read: calls `call` with the lock held.
struct BetweenPasses {
    ReleasedLock* lock;
    PyObject* call;

    static void run(void* context) {
        auto& self = *static_cast<BetweenPasses*>(context);
        self.lock->with_lock([&self] { Py_XDECREF(PyObject_CallNoArgs(self.call)); });
    }
};

// read(source, name, n_digits, columns, block_start, block_stop, block_step, partial, size_hint, cancel,
//      threads, range_bytes, stats, between_passes)
//   source: a path as bytes, or a binary file object; name: the file's name in
//   messages; block_stop: -1 for no end; size_hint: the bytes a file object
//   holds from where it stands, if known, else 0 (a path's file is asked itself);
//   cancel: None or a Cancellation that ends the read when set; threads: how
//   many threads read a path's file (parallel_read.hpp); range_bytes: 0, or the
//   bytes of the file counted at a time, which also reads a small file so;
//   stats: None, or a dict that a path's read fills (fill_stats), whatever its
//   outcome; between_passes: None, or a callable run between the two passes
//   of a split read (for tests that change the file there).
PyObject* read(PyObject* module, PyObject* args) {
    ModuleState& st = state(module);
    PyObject* source;
    PyObject* name;
    PyObject* n_digits_object;
    PyObject* columns_object;
    PyObject* cancel;
    PyObject* stats;
    PyObject* between_passes;
    unsigned long long block_start, block_step, size_hint, range_bytes;
    unsigned int threads;
    long long block_stop;
    int partial;
    if (!PyArg_ParseTuple(args, "OUOOKLKpKOIKOO", &source, &name, &n_digits_object, &columns_object, &block_start,
                          &block_stop, &block_step, &partial, &size_hint, &cancel, &threads, &range_bytes, &stats,
                          &between_passes)) {
        return nullptr;
    }
    if (stats != Py_None && !PyDict_Check(stats)) {
        PyErr_SetString(PyExc_TypeError, "stats must be None or a dict");
        return nullptr;
    }
    if (between_passes != Py_None && !PyCallable_Check(between_passes)) {
        PyErr_SetString(PyExc_TypeError, "between_passes must be None or callable");
        return nullptr;
    }
    if (cancel != Py_None && !PyObject_TypeCheck(cancel, reinterpret_cast<PyTypeObject*>(st.cancellation_type))) {
        PyErr_SetString(PyExc_TypeError, "cancel must be None or a vantros._reader.Cancellation");
        return nullptr;
    }
    tarvel::MatrixRequest request;
    if (n_digits_object != Py_None) {
        const unsigned long long n = PyLong_AsUnsignedLongLong(n_digits_object);
        if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
        request.n_digits = n;
    }
    if (!parse_columns(columns_object, request.columns)) return nullptr;
    request.block_start = block_start;
    request.block_stop = block_stop < 0 ? UINT64_MAX : static_cast<std::uint64_t>(block_stop);
    request.block_step = block_step == 0 ? 1 : block_step;
    request.partial = partial != 0;

    const bool is_path = PyBytes_Check(source);
    std::string path;
    if (is_path) path.assign(PyBytes_AS_STRING(source), static_cast<std::size_t>(PyBytes_GET_SIZE(source)));
    bool use_readinto = false;
    if (!is_path) {
        use_readinto = PyObject_HasAttrString(source, "readinto");
        if (!use_readinto && !PyObject_HasAttrString(source, "read")) {
            PyErr_SetString(PyExc_TypeError, "source must be a path or a binary file object with readinto() or read()");
            return nullptr;
        }
    }
    std::optional<tarvel::PlotMatrix> result;
    Failed failed;
    tarvel::ParallelStats done;
    {
        ReleasedLock lock(PyThread_get_thread_ident() == st.main_thread,
                          cancel == Py_None ? nullptr : cancellation_flag(cancel));
        const tarvel::ReadOptions options = lock.options();
        std::optional<FileObjectSource> file;
        BetweenPasses seam{&lock, between_passes};
        tarvel::ParallelPlan plan{threads, range_bytes};
        if (between_passes != Py_None) plan.between_passes = {&BetweenPasses::run, &seam};
        try {
            if (is_path) {
                result = tarvel::read_plot_matrix_parallel(path, options, request, plan, &done);
            } else {
                file.emplace(source, use_readinto, lock);
                result = tarvel::read_plot_matrix(*file, size_hint, options, request);
            }
        } catch (const tarvel::ReadFailure& failure) {
            failed.failure = failure;
        } catch (const tarvel::ColumnChoiceError& error) {
            failed.column = error;
        } catch (const PythonRaised&) {
            failed.python = true;
        } catch (const ReadCancelled&) {
            failed.cancelled = true;
        } catch (const std::bad_alloc&) {
            failed.memory = true;
        } catch (const std::length_error&) {
            failed.memory = true;
        }
        lock.end();
        if (file) file->close();
    }
    if (stats != Py_None && !PyErr_Occurred() && fill_stats(stats, done) != 0) return nullptr;
    if (result) return result_tuple(st, *result);
    if (failed.python) return nullptr;
    if (failed.cancelled) {
        PyErr_SetString(st.read_cancelled, "the read was cancelled");
        return nullptr;
    }
    if (failed.memory) return PyErr_NoMemory();
    if (failed.column) {
        if (failed.column->unknown_name()) {
            PyObject* key = PyUnicode_FromString(failed.column->what());
            if (key != nullptr) {
                PyErr_SetObject(PyExc_KeyError, key);
                Py_DECREF(key);
            }
        } else {
            PyErr_Format(PyExc_IndexError, "column index %s is out of range", failed.column->what());
        }
        return nullptr;
    }
    const tarvel::FailureFacts& facts = failed.failure->facts();
    if ((facts.kind == tarvel::FailureKind::Open || facts.kind == tarvel::FailureKind::Read) && facts.os_error != 0) {
        errno = facts.os_error;
        if (is_path) return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, name);
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    PyObject* facts_object = facts_tuple(*failed.failure);
    if (facts_object == nullptr) return nullptr;
    PyErr_SetObject(st.read_error, facts_object);
    Py_DECREF(facts_object);
    return nullptr;
}

PyMethodDef methods[] = {
    {"read", read, METH_VARARGS,
     "read(source, name, n_digits, columns, block_start, block_stop, block_step, partial, size_hint, cancel, threads, "
     "range_bytes, stats, between_passes)\n--\n\n"
     "Reads a plot file; used by vantros.read."},
    {nullptr, nullptr, 0, nullptr},
};

int module_exec(PyObject* module) {
    ModuleState& st = state(module);
    st.main_thread = PyThread_get_thread_ident();
    PyObject* threading = PyImport_ImportModule("threading");
    if (threading != nullptr) {
        PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
        Py_DECREF(threading);
        if (main == nullptr) return -1;
        PyObject* ident = PyObject_GetAttrString(main, "ident");
        Py_DECREF(main);
        if (ident == nullptr) return -1;
        st.main_thread = PyLong_AsUnsignedLong(ident);
        Py_DECREF(ident);
        if (PyErr_Occurred()) return -1;
    } else {
        return -1;
    }
    st.values_type = values_buffer_type();
    if (st.values_type == nullptr) return -1;
    st.read_error = PyErr_NewExceptionWithDoc("vantros._reader.ReadError",
                                              "A plot file's deviation: args[0] holds its facts.", nullptr, nullptr);
    if (st.read_error == nullptr) return -1;
    st.cancellation_type = cancellation_type();
    if (st.cancellation_type == nullptr) return -1;
    st.read_cancelled = PyErr_NewExceptionWithDoc("vantros._reader.ReadCancelled",
                                                  "A read ended because its Cancellation was set.", nullptr, nullptr);
    if (st.read_cancelled == nullptr) return -1;
    for (auto [attribute, object] : {std::pair{"ReadError", st.read_error}, std::pair{"ValuesBuffer", st.values_type},
                                     std::pair{"Cancellation", st.cancellation_type},
                                     std::pair{"ReadCancelled", st.read_cancelled}}) {
        Py_INCREF(object);
        if (PyModule_AddObject(module, attribute, object) != 0) {
            Py_DECREF(object);
            return -1;
        }
    }
    return 0;
}

int module_traverse(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(state(module).values_type);
    Py_VISIT(state(module).read_error);
    Py_VISIT(state(module).cancellation_type);
    Py_VISIT(state(module).read_cancelled);
    return 0;
}

int module_clear(PyObject* module) {
    Py_CLEAR(state(module).values_type);
    Py_CLEAR(state(module).read_error);
    Py_CLEAR(state(module).cancellation_type);
    Py_CLEAR(state(module).read_cancelled);
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vantros._reader",
    "The native reader of the vantros package.",
    sizeof(ModuleState),
    methods,
    module_slots,
    module_traverse,
    module_clear,
    nullptr,
};

}  // namespace

}  // namespace vantros

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__reader() {
    return PyModuleDef_Init(&vantros::module_def);
}
