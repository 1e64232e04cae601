/*
 * Reads a plot file's header from a prefix held in memory, as a function called from Python.
 * read_header binds and converts the arguments under the interpreter lock, then lets
 * read_prefix_header parse the bytes without it. A failure in that stretch is kept in a
 * CallFailure and becomes a Python exception only once the lock is back. On success header_record
 * turns the PrefixHeader into a record of the type held in the module state.
 */
#include "header_read.hpp"

#include <array>

#include "conversions.hpp"
#include "held_buffer.hpp"
#include "incremental_read.hpp"
#include "keyword_binding.hpp"
#include "plot_layout.hpp"
#include "read_outcome.hpp"
#include "read_request.hpp"
#include "read_result.hpp"
#include "records.hpp"
#include "released_lock.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

// The enumerators index both parameter_names and the slots array in read_header, so their order
// must match the names; slot_count has to stay last because it gives the size of both.
enum Slot : std::size_t { data_slot, ended_slot, n_digits_slot, columns_slot, slot_count };

constexpr std::array<const char*, slot_count> parameter_names = {"data", "ended", "n_digits", "columns"};

// The numbers agree with the signature in read_header_doc: one argument before the `*`, and two,
// data and ended, without a default.
constexpr tarvel::Parameters parameters = {"read_header", parameter_names, 1, 2};

// The fields, in the order that header_record fills them.
PyStructSequence_Field fields[] = {
    {"state", "where the bytes end: \"count_line\", \"name_lines\", \"first_block\" (within it or before it) or "
              "\"complete\" (they hold the header and the whole first block)"},
    {"parameter_count", "the count the count line gives, or None before it"},
    {"names", "the kept parameters' names (a tuple of str), the time first, once the name lines are all in; else None"},
    {"header_bytes", "the bytes of the count and name lines, their line ends included; None before their end"},
    {"header_lines", "the lines of the count and name lines; None before their end"},
    {"lines_per_block", "the lines of each block (its leading line and data lines), or None before the count"},
    {"n_digits", "the field width given, or the one the first data line gives; None before that line"},
    {nullptr, nullptr},
};

PyRef header_record(ModuleState& state, const tarvel::PrefixHeader& header) {
    using tarvel::int_or_none;
    // The presence of header_bytes decides whether names are given: the names and the byte count
    // are None together, and a list not yet complete does not reach Python.
    const bool named = header.header_bytes.has_value();
    return tarvel::record_of(
        state.header_type, tarvel::str_from_utf8(tarvel::prefix_state_name(header.state)),
        int_or_none(header.parameter_count),
        named ? tarvel::tuple_from(header.names, [](const std::string& name) { return tarvel::str_from_file_text(name); })
              : PyRef::borrowed(Py_None),
        int_or_none(header.header_bytes), int_or_none(header.header_lines),
        header.parameter_count ? tarvel::int_from(tarvel::lines_per_block(*header.parameter_count))
                               : PyRef::borrowed(Py_None),
        int_or_none(header.n_digits));
}

}  // namespace

// Python takes the part before the "--" line as the signature shown by help() and inspect, so it
// must be kept in step with parameter_names.
const char read_header_doc[] =
    "read_header(data, *, ended, n_digits=None, columns=None)\n--\n\n"
    "Reads the header of a plot file from its first bytes into a HeaderFacts, and checks the first block after\n"
    "it, as far as the bytes go.\n\n"
    "data: the first bytes (a bytes-like object); ended: they are the whole file; n_digits and columns as in\n"
    "read(). With ended false, a line without its line end is not taken, and bytes that only run out tell where\n"
    "(state); time and memory go with the bytes.\n\n"
    "Raises ReadError (args[0]: its FailureFacts) for a deviation within the bytes, as read() of the whole file\n"
    "raises it, KeyError or IndexError (an unknown column), MemoryError, or KeyboardInterrupt.";

PyRef header_facts_type() {
    return tarvel::record_type("vantros._reader.HeaderFacts",
                              "What the first bytes of a plot file tell of its header and first block.", fields);
}

// Goes through the same prefix_state_name as the record's state field, so a caller can compare the
// two as strings.
PyRef header_state_names() {
    return tarvel::tuple_from(tarvel::prefix_states, [](tarvel::PrefixState state) {
        return tarvel::str_from_utf8(tarvel::prefix_state_name(state));
    });
}

PyObject* read_header(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    ModuleState& state = module_state(module);
    std::array<PyObject*, slot_count> slots{};
    if (!tarvel::bind_arguments(parameters, args, nargs, kwnames, slots)) return nullptr;
    tarvel::MatrixRequest request;
    // Takes any object with a truth value, not just a bool. The test may run Python code and gives
    // -1 with an exception set, which is checked first below; the `||` chain stops at the first
    // failure, so no later conversion runs with an exception pending.
    const int ended = PyObject_IsTrue(slots[ended_slot]);
    if (ended < 0 || !set_n_digits(slots[n_digits_slot], request.n_digits) ||
        !set_columns(slots[columns_slot], request.columns)) {
        return nullptr;
    }
    // Declared outside the block below, so that the buffer stays held for the whole time the bytes
    // are parsed without the lock and is let go after the lock is back.
    HeldBuffer data;
    if (!data.hold(slots[data_slot])) return nullptr;
    tarvel::PrefixHeader header;
    CallFailure failed;
    {
        // Python runs signal handlers in the main thread only, hence the comparison of thread ids.
        ReleasedLock lock(PyThread_get_thread_ident() == state.main_thread, nullptr);
        const tarvel::ReadOptions options = lock.options();
        // What the parse throws is stored in `failed`, because a Python exception cannot be set
        // while the lock is released.
        catch_call_failure([&] { header = tarvel::read_prefix_header(data.bytes(), ended != 0, request, options); },
                           failed);
        lock.end();
    }
    if (failed) {
        raise_call_failure(state, failed, nullptr);
        return nullptr;
    }
    // release() gives the caller the new reference, as a function called from Python must return
    // one.
    return header_record(state, header).release();
}

}  // namespace vantros
