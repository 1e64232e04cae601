/*
 * Turns the raw arguments of a read() call into a ReadRequest, with the interpreter lock held. The
 * arguments are first spread over one slot for each parameter, where null means not given; the
 * setters then check and convert the slots in turn. The first that fails leaves a Python exception
 * set, and the call ends without a request. The conversions of n_digits and columns also serve the
 * IncrementalReader.
 */
#include "read_request.hpp"

#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "cancellation.hpp"
#include "keyword_binding.hpp"
#include "py_ref.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

// The parameters, in the order of the slots below; source and name may come
// by position, the others are keywords with the defaults of read_doc.
enum Slot : std::size_t {
    source_slot, name_slot, n_digits_slot, columns_slot, block_start_slot, block_stop_slot, block_step_slot,
    partial_slot, size_hint_slot, cancel_slot, threads_slot, range_bytes_slot, stats_slot, between_passes_slot,
    progress_slot, slot_count,
};

// Indexed by Slot, so both lists must change together: block_start_slot is 4 and the name at index
// 4 is block_start. An extra name would not compile, but a missing one would leave a null at the
// end.
constexpr std::array<const char*, slot_count> parameter_names = {
    "source", "name", "n_digits", "columns", "block_start", "block_stop", "block_step",
    "partial", "size_hint", "cancel", "threads", "range_bytes", "stats", "between_passes",
    "progress",
};

// source and name are used below without a null check, so both must stay required.
constexpr tarvel::Parameters parameters = {"read", parameter_names, 2, 2};

// The integer value of `object` (through __index__) in -2**63 .. 2**63 - 1.
std::optional<std::int64_t> signed_value(PyObject* object) {
    // Takes an int or an object with __index__; a float raises TypeError instead of being cut to a
    // whole number.
    PyRef index(PyNumber_Index(object));
    if (!index) return std::nullopt;
    const long long value = PyLong_AsLongLong(index.get());
    // -1 is a valid value too, so only a pending exception marks a failure.
    if (value == -1 && PyErr_Occurred()) return std::nullopt;
    return value;
}

// The request's source: a path, or a file object with readinto() or read().
bool set_source(PyObject* source, ReadRequest& request) {
    // No reference is taken here: the caller's arguments keep the object alive during the call.
    request.source = source;
    // Only bytes count as a path. A str has neither readinto() nor read(), so it ends in the
    // TypeError below.
    request.is_path = PyBytes_Check(source);
    if (request.is_path) {
        // Copied by length, so the core has a string of its own to use while the lock is let go.
        request.path.assign(PyBytes_AS_STRING(source), static_cast<std::size_t>(PyBytes_GET_SIZE(source)));
        return true;
    }
    // readinto() is chosen when the object has both methods; read() is looked for only when it is
    // missing.
    request.use_readinto = PyObject_HasAttrString(source, "readinto");
    if (!request.use_readinto && !PyObject_HasAttrString(source, "read")) {
        PyErr_SetString(PyExc_TypeError, "source must be a path or a binary file object with readinto() or read()");
        return false;
    }
    return true;
}

bool set_name(PyObject* name, ReadRequest& request) {
    if (!PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "read() argument 'name' must be str, not %.200s", Py_TYPE(name)->tp_name);
        return false;
    }
    request.name = name;
    return true;
}

// The Python objects that the read calls or fills, checked for their type.
bool set_objects(ModuleState& state, const std::array<PyObject*, slot_count>& slots, ReadRequest& request) {
    // An argument not given and None both become Py_None, so later steps compare with Py_None and
    // need no null check.
    request.cancel = slots[cancel_slot] != nullptr ? slots[cancel_slot] : Py_None;
    request.stats = slots[stats_slot] != nullptr ? slots[stats_slot] : Py_None;
    request.between_passes = slots[between_passes_slot] != nullptr ? slots[between_passes_slot] : Py_None;
    if (request.stats != Py_None && !PyDict_Check(request.stats)) {
        PyErr_SetString(PyExc_TypeError, "stats must be None or a dict");
        return false;
    }
    request.progress = slots[progress_slot] != nullptr ? slots[progress_slot] : Py_None;
    if (request.between_passes != Py_None && !PyCallable_Check(request.between_passes)) {
        PyErr_SetString(PyExc_TypeError, "between_passes must be None or callable");
        return false;
    }
    if (request.progress != Py_None && !PyCallable_Check(request.progress)) {
        PyErr_SetString(PyExc_TypeError, "progress must be None or callable");
        return false;
    }
    // Once this has passed, cancellation_flag can be asked for the flag of a cancel that is not
    // None.
    return cancel_argument_fits(request.cancel, state.cancellation_type);
}

// The numbers of the request; each keeps its default when not given.
bool set_numbers(const std::array<PyObject*, slot_count>& slots, ReadRequest& request) {
    tarvel::MatrixRequest& matrix = request.matrix;
    if (!set_n_digits(slots[n_digits_slot], matrix.n_digits)) return false;
    // These four share one rule: an empty slot keeps the default, a negative number raises
    // OverflowError, and None, which has no __index__, raises TypeError.
    for (auto [slot, value] :
         {std::pair{block_start_slot, &matrix.block_start}, std::pair{block_step_slot, &matrix.block_step},
          std::pair{size_hint_slot, &request.size_hint}, std::pair{range_bytes_slot, &request.range_bytes}}) {
        if (slots[slot] == nullptr) continue;
        const std::optional<std::uint64_t> given = unsigned_value(slots[slot]);
        if (!given) return false;
        *value = *given;
    }
    // A step of 0 is taken as 1 rather than refused, so the request leaves here with a step of at
    // least 1.
    if (matrix.block_step == 0) matrix.block_step = 1;
    if (PyObject* stop = slots[block_stop_slot]; stop != nullptr) {
        const std::optional<std::int64_t> given = signed_value(stop);
        if (!given) return false;
        // The sign is tested before the cast, which would turn -5 into 2**64 - 5. Any negative
        // stop gives 2**64 - 1, so -5 means the same as -1, while 10 stays 10.
        matrix.block_stop = *given < 0 ? UINT64_MAX : static_cast<std::uint64_t>(*given);  // -1: no end
    }
    if (PyObject* partial = slots[partial_slot]; partial != nullptr) {
        const int truth = PyObject_IsTrue(partial);
        if (truth < 0) return false;
        matrix.partial = truth != 0;
    }
    if (PyObject* threads = slots[threads_slot]; threads != nullptr) {
        const std::optional<std::uint64_t> given = unsigned_value(threads);
        if (!given) return false;
        // unsigned_value lets 64 bits through, and the cast below would drop the upper ones: with
        // a 32-bit unsigned int, 2**32 + 1 would become 1 thread.
        if (*given > UINT_MAX) {
            PyErr_SetString(PyExc_OverflowError, "threads is greater than the largest unsigned int");
            return false;
        }
        request.threads = static_cast<unsigned>(*given);
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> unsigned_value(PyObject* object) {
    PyRef index(PyNumber_Index(object));
    if (!index) return std::nullopt;
    const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error mark equals 2**64 - 1, which is also a valid value, so the pending exception
    // decides.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
    return value;
}

// Null and None leave out untouched, so the width stays unset and is inferred. A value that cannot
// be converted leaves it empty, with the exception set.
bool set_n_digits(PyObject* n_digits, std::optional<std::uint64_t>& out) {
    if (n_digits == nullptr || n_digits == Py_None) return true;
    out = unsigned_value(n_digits);
    return out.has_value();
}

// Keeps the choices in the order given, a str as a name and anything else as an index. Nothing is
// matched with a file here, so an unknown name or an index out of range passes.
bool set_columns(PyObject* columns, std::vector<tarvel::ColumnChoice>& out) {
    if (columns == nullptr || columns == Py_None) return true;
    // A list or tuple comes back as itself, another iterable as a new list. items holds it while
    // its borrowed elements are read.
    PyRef items(PySequence_Fast(columns, "columns must be a sequence of names and indices"));
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        tarvel::ColumnChoice choice;
        if (PyUnicode_Check(item)) {
            Py_ssize_t size = 0;
            // The size comes with the text, so a name with a NUL inside is kept whole. A str
            // without a UTF-8 form, such as a lone surrogate, fails here.
            const char* text = PyUnicode_AsUTF8AndSize(item, &size);
            if (text == nullptr) return false;
            choice.by_name = true;
            choice.name.assign(text, static_cast<std::size_t>(size));
        } else {
            const long long index = PyLong_AsLongLong(item);
            // -1 is also an index a caller may give, so the exception is asked for as well.
            if (index == -1 && PyErr_Occurred()) return false;
            choice.index = index;
        }
        out.push_back(std::move(choice));
    }
    return true;
}

// The part before the -- line is the signature that Python shows for the function. Its defaults
// are only text, so a default changed in the request must be changed here too.
const char read_doc[] =
    "read(source, name, *, n_digits=None, columns=None, block_start=0, block_stop=-1, block_step=1, "
    "partial=False, size_hint=0, cancel=None, threads=1, range_bytes=0, stats=None, between_passes=None, "
    "progress=None)\n--\n\n"
    "Reads a plot file into a ReadResult; used by vantros.read.\n\n"
    "source: a path as bytes, or a binary file object; name: the file's name in messages; n_digits: the field\n"
    "width, None to infer it; columns: None or the names and indices of the parameters to keep; block_start,\n"
    "block_stop (-1: no end), block_step: the blocks to keep; partial: a file that ends inside a block gives\n"
    "its complete blocks; size_hint: the bytes a file object holds from where it stands, if known, else 0 (a\n"
    "path's file is asked itself); cancel: None or a Cancellation that ends the read when set; threads: how\n"
    "many threads read a path's file; range_bytes: 0, or the bytes of the file counted at a time, which also\n"
    "splits a small file; stats: None, or a dict that a path's read fills, whatever its outcome, with\n"
    "\"stretches\", \"passes\" and \"fallback\"; between_passes: None, or a callable run once the stretches of a\n"
    "split read are planned and before they are read (for tests that change the file there); progress: None,\n"
    "or a callable given the share of a path's bytes read so far (a float, 0 .. 1) every few MB while it grows.\n\n"
    "Raises ReadError (args[0]: its FailureFacts) for a file that deviates from the format, ReadCancelled,\n"
    "OSError, KeyError or IndexError (an unknown column), MemoryError, or what a file object raised.";

std::optional<ReadRequest> bind_read_request(ModuleState& state, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) {
    std::array<PyObject*, slot_count> slots{};
    if (!tarvel::bind_arguments(parameters, args, nargs, kwnames, slots)) return std::nullopt;
    std::optional<ReadRequest> request(std::in_place);
    // The order decides which error is told when several arguments are wrong: a bad name is
    // reported before a negative threads.
    if (!set_source(slots[source_slot], *request) || !set_name(slots[name_slot], *request) ||
        !set_numbers(slots, *request) || !set_columns(slots[columns_slot], request->matrix.columns) ||
        !set_objects(state, slots, *request)) {
        return std::nullopt;
    }
    // Asked on the calling thread, which is the one whose right to run signal handlers counts.
    request->main_thread = PyThread_get_thread_ident() == state.main_thread;
    return request;
}

}  // namespace vantros
