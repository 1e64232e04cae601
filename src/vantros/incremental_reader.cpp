/*
 * Builds the Python object that takes a plot file's bytes piece by piece and hands back the blocks
 * they complete. The constructor turns its arguments into a request for a core read, which the
 * object owns. A feed binds its arguments, exports the data's memory, runs the core without the
 * interpreter lock and makes a record of the outcome. The getters answer from a snapshot renewed
 * with the lock held, save that the names are made from the core read once and kept. A flag turns
 * away a second feed while one has let the lock go.
 */
#include "incremental_reader.hpp"

#include <array>
#include <new>
#include <optional>

#include "cancellation.hpp"
#include "conversions.hpp"
#include "failure_facts_record.hpp"
#include "held_buffer.hpp"
#include "incremental_read.hpp"
#include "keyword_binding.hpp"
#include "module_state.hpp"
#include "plot_layout.hpp"
#include "read_outcome.hpp"
#include "read_request.hpp"
#include "read_result.hpp"
#include "records.hpp"
#include "released_lock.hpp"
#include "values_buffer.hpp"

namespace vantros {

namespace {

using tarvel::PyRef;

// What the attributes show: the read's facts as the last feed left them,
// written and read with the lock held only, so that an attribute read
// while another thread's feed runs sees no half-made change.
struct Shown {
    // While false, the getters of names and header_bytes answer None, so that the 0 in
    // header_bytes is not taken for a length.
    bool header_read = false;
    std::optional<std::uint64_t> parameter_count, n_digits;
    std::uint64_t header_bytes = 0, lines = 0, blocks = 0, pending_bytes = 0;
};

// The memory comes from tp_alloc, so reader_new fills the fields and reader_dealloc gives back
// what they own: the core read, and a reference each for name and names. names is null until it is
// asked for.
struct IncrementalReader {
    PyObject_HEAD
    tarvel::IncrementalRead* read;
    PyObject* name;
    PyObject* names;  // the names' tuple, made when first asked for
    Shown shown;
    bool feeding;  // a feed is under way (on some thread)
};

// The cast holds because PyObject_HEAD is the struct's first member; self must be an instance of
// this type.
IncrementalReader& reader_of(PyObject* self) noexcept { return *reinterpret_cast<IncrementalReader*>(self); }

// PyType_GetModuleState looks only at the type it is given, and a subclass made in Python would
// carry no module. This works because the type's flags allow no subclass, so Py_TYPE(self) is the
// very type made for the module.
ModuleState& state_of(PyObject* self) noexcept {
    return *static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(self)));
}

// The values stand in the order of Shown's fields, so the two must change together. Call it with
// the lock held and no feed at work in the core, because it reads what a feed changes.
void show(IncrementalReader& reader) noexcept {
    const tarvel::IncrementalRead& read = *reader.read;
    reader.shown = {read.header_read(), read.parameter_count(), read.n_digits(), read.header_bytes(),
                    read.lines(),       read.blocks(),          read.pending_bytes()};
}

PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "n_digits", "columns", nullptr};
    PyObject* name = nullptr;
    PyObject* n_digits = nullptr;
    PyObject* columns = nullptr;
    // After the $ come the keyword-only arguments. The pointers are borrowed, and the two optional
    // ones stay null when not given, which set_n_digits and set_columns take like None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|$OO:IncrementalReader", const_cast<char**>(keywords), &name,
                                     &n_digits, &columns)) {
        return nullptr;
    }
    tarvel::MatrixRequest request;
    // Done before the object is allocated, so that a bad argument leaves nothing to undo. The
    // columns cannot be matched with the file's names yet; an unknown one comes to light in a
    // feed.
    if (!set_n_digits(n_digits, request.n_digits) || !set_columns(columns, request.columns)) return nullptr;
    PyRef self(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    IncrementalReader& reader = reader_of(self.get());
    reader.read = new (std::nothrow) tarvel::IncrementalRead(std::move(request));
    // self drops the half-made object on this return. reader_dealloc copes with it because
    // tp_alloc zeroed the memory: delete and Py_XDECREF both accept null.
    if (reader.read == nullptr) return PyErr_NoMemory();
    Py_INCREF(name);
    reader.name = name;
    reader.names = nullptr;
    reader.feeding = false;
    // A first snapshot, so that the attributes can be read before the first feed.
    show(reader);
    return self.release();
}

// Cannot run during a feed of the same reader, since the caller of feed() holds a reference to it.
void reader_dealloc(PyObject* self) {
    IncrementalReader& reader = reader_of(self);
    delete reader.read;
    Py_XDECREF(reader.name);
    Py_XDECREF(reader.names);
    // An instance of a heap type owns a reference to its type. The type is fetched before the
    // memory is freed and let go last, as tp_free is reached through it.
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

enum FeedSlot : std::size_t { data_slot, final_slot, cancel_slot, feed_slot_count };
constexpr std::array<const char*, feed_slot_count> feed_names = {"data", "final", "cancel"};
// reader_feed uses the data slot without a null check, so data must stay a required argument.
constexpr tarvel::Parameters feed_parameters = {"feed", feed_names, 1, 1};

// The fields, in the order that feed_record fills them.
PyStructSequence_Field feed_fields[] = {
    {"values", "a ValuesBuffer of rows x blocks float32 values: the blocks the feed completed"},
    {"blocks", "how many blocks the feed completed (the columns of values)"},
    {"rows", "how many parameters are kept (the rows of values); 0 before the name lines are all in"},
    {"failure", "a deviation of the file, at its own line: its FailureFacts (the read is over; values holds every "
                "complete block before it); else None"},
    {"incomplete", "a final feed of a file that ends inside a block: the FailureFacts of what a partial read meets "
                   "there; else None"},
    {nullptr, nullptr},
};

// PyRef::borrowed takes a new reference to None, so both branches give the caller one of its own.
PyRef facts_or_none(ModuleState& state, const std::optional<tarvel::ReadFailure>& failure) {
    return failure ? failure_facts_record(state.facts_type, failure->facts()) : PyRef::borrowed(Py_None);
}

// Only the values are moved out of the outcome; its block count stays readable. The buffer's
// length is rows * blocks: 3 kept parameters and 4 completed blocks make 12 floats, and before the
// header is in, rows is 0 and so is the length.
PyRef feed_record(ModuleState& state, tarvel::FeedOutcome& outcome, std::uint64_t rows) {
    return tarvel::record_of(state.feed_type,
                             make_values_buffer(state.values_type, std::move(outcome.values), rows * outcome.blocks),
                             tarvel::int_from(outcome.blocks), tarvel::int_from(rows),
                             facts_or_none(state, outcome.failure), facts_or_none(state, outcome.incomplete));
}

// The checks up to the export of the data return before the core read is changed, so a refused
// call leaves the reader as it was. After them the lock is let go for the core's work and taken
// back before the snapshot, the exception or the record is made.
PyObject* reader_feed(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    IncrementalReader& reader = reader_of(self);
    ModuleState& state = state_of(self);
    std::array<PyObject*, feed_slot_count> slots{};
    if (!tarvel::bind_arguments(feed_parameters, args, nargs, kwnames, slots)) return nullptr;
    const int final = slots[final_slot] != nullptr ? PyObject_IsTrue(slots[final_slot]) : 0;
    if (final < 0) return nullptr;
    PyObject* cancel = slots[cancel_slot] != nullptr ? slots[cancel_slot] : Py_None;
    if (!cancel_argument_fits(cancel, state.cancellation_type)) return nullptr;
    // The lock is let go during a feed, so another thread, or a signal handler on this one, can
    // call in while the core is at work. This test comes before over(), which would read state
    // that the running feed may be changing.
    if (reader.feeding) {
        PyErr_SetString(PyExc_RuntimeError, "a feed() of this IncrementalReader is under way");
        return nullptr;
    }
    // Tested before the data is looked at, so even an empty feed is refused once the read has
    // ended.
    if (reader.read->over()) {
        PyErr_SetString(PyExc_ValueError,
                        "the read is over (a final feed, or a deviation of the file): feed() takes no more bytes");
        return nullptr;
    }
    // Lives outside the inner block, so the export lasts through the core's work and is released
    // after the lock is back.
    HeldBuffer data;
    if (!data.hold(slots[data_slot])) return nullptr;
    tarvel::FeedOutcome outcome;
    CallFailure failed;
    // Set before the lock goes and cleared after lock.end() has taken it back, so the flag is
    // touched with the lock held.
    reader.feeding = true;
    {
        // The first argument tells whether this is the main thread, whose reads run the signal
        // handlers. A null flag stands for no Cancellation; otherwise cancel_argument_fits has
        // already checked the object's type.
        ReleasedLock lock(PyThread_get_thread_ident() == state.main_thread,
                          cancel == Py_None ? nullptr : cancellation_flag(cancel));
        const tarvel::ReadOptions options = lock.options();
        // A failure is noted here and raised further down, since making a Python exception needs
        // the lock, and feeding must be cleared first.
        catch_call_failure([&] { outcome = reader.read->feed(data.bytes(), final != 0, options); }, failed);
        lock.end();
    }
    reader.feeding = false;
    // Renewed before a failure is raised, because a failed feed can still have moved the read on:
    // an unknown column, for one, ends it.
    show(reader);
    if (failed) {
        raise_call_failure(state, failed, nullptr);
        return nullptr;
    }
    // Rows are the kept parameters, not those of the file: 3 columns chosen out of 10 give 3.
    // Until the header is read the count is 0.
    return feed_record(state, outcome, reader.read->header_read() ? reader.read->columns().size() : 0).release();
}

PyObject* int_or_none_object(const std::optional<std::uint64_t>& value) { return tarvel::int_or_none(value).release(); }

// The caller gets a reference of its own; the reader keeps the one that reader_dealloc drops.
PyObject* get_name(PyObject* self, void*) { return PyRef::borrowed(reader_of(self).name).release(); }

PyObject* get_parameter_count(PyObject* self, void*) {
    return int_or_none_object(reader_of(self).shown.parameter_count);
}

// The tuple is made on the first request after the header is in, and later requests share it. If
// it cannot be made, names stays null and the next request tries again.
PyObject* get_names(PyObject* self, void*) {
    IncrementalReader& reader = reader_of(self);
    if (!reader.shown.header_read) Py_RETURN_NONE;
    if (reader.names == nullptr) {
        // (Set once, when the header was read, and never changed after.)
        reader.names = tarvel::tuple_from(reader.read->names(), [](const std::string& name) {
                           return tarvel::str_from_file_text(name);
                       }).release();
        if (reader.names == nullptr) return nullptr;
    }
    return PyRef::borrowed(reader.names).release();
}

PyObject* get_n_digits(PyObject* self, void*) { return int_or_none_object(reader_of(self).shown.n_digits); }

PyObject* get_header_bytes(PyObject* self, void*) {
    const Shown& shown = reader_of(self).shown;
    return int_or_none_object(shown.header_read ? std::optional(shown.header_bytes) : std::nullopt);
}

// Needs the count line only, so it can be a number while names is still None.
PyObject* get_lines_per_block(PyObject* self, void*) {
    const Shown& shown = reader_of(self).shown;
    return int_or_none_object(shown.parameter_count ? std::optional(tarvel::lines_per_block(*shown.parameter_count))
                                                    : std::nullopt);
}

PyObject* get_lines(PyObject* self, void*) { return tarvel::int_from(reader_of(self).shown.lines).release(); }

PyObject* get_blocks(PyObject* self, void*) { return tarvel::int_from(reader_of(self).shown.blocks).release(); }

PyObject* get_pending_bytes(PyObject* self, void*) {
    return tarvel::int_from(reader_of(self).shown.pending_bytes).release();
}

// The setters are all null, so assigning to one of these attributes raises AttributeError. The
// entry of nulls ends the table.
PyGetSetDef getset[] = {
    {"name", get_name, nullptr, "the file's name, as given", nullptr},
    {"parameter_count", get_parameter_count, nullptr, "the count the count line gives, or None before it", nullptr},
    {"names", get_names, nullptr,
     "the kept parameters' names (a tuple of str), the time first, once the name lines are all in; else None",
     nullptr},
    {"n_digits", get_n_digits, nullptr, "the field width given, or the one the first data line gave; else None",
     nullptr},
    {"header_bytes", get_header_bytes, nullptr,
     "the bytes of the count and name lines, their line ends included, once they are all in; else None", nullptr},
    {"lines_per_block", get_lines_per_block, nullptr,
     "the lines of each block (its leading line and data lines), or None before the count", nullptr},
    {"lines", get_lines, nullptr, "the file's lines in the header and the complete blocks (0 before the header's end)",
     nullptr},
    {"blocks", get_blocks, nullptr, "the complete blocks handed out so far", nullptr},
    {"pending_bytes", get_pending_bytes, nullptr,
     "the bytes fed that are not yet in the header or a complete block", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags promise the four-argument signature of reader_feed, and must change with it. The cast
// goes through void (*)() because PyCFunction has another signature, which compilers may warn
// about in a direct cast.
PyMethodDef methods[] = {
    {"feed", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reader_feed)), METH_FASTCALL | METH_KEYWORDS,
     "feed(data, *, final=False, cancel=None)\n--\n\n"
     "Takes the file's next bytes (a bytes-like object) and returns a FeedResult: the blocks they complete,\n"
     "and a deviation they hold. A line is read once its line end is in; with final, the file ends after data\n"
     "and is taken as read(partial=True) takes it; cancel: None or a Cancellation that ends a long feed when\n"
     "set. A deviation or a final feed ends the read: a later feed raises ValueError. Raises KeyError or\n"
     "IndexError (an unknown column; the read is over), MemoryError, ReadCancelled or KeyboardInterrupt (then\n"
     "nothing changed: the same bytes may be fed again), RuntimeError while another feed of this reader is\n"
     "under way."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no Py_tp_init: reader_new does the whole construction, so calling __init__ again cannot
// replace a read under way.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(reader_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(reader_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_doc, const_cast<char*>(
                    "IncrementalReader(name, *, n_digits=None, columns=None)\n--\n\n"
                    "Reads the blocks of a plot file as its bytes come, in any pieces (feed()): the blocks handed "
                    "out joined,\nand the failure, are those of read(whole, name, partial=True). n_digits and "
                    "columns as in read().")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is left out, so Python code cannot subclass the type; state_of depends on
// that.
PyType_Spec spec = {
    "vantros._reader.IncrementalReader",
    sizeof(IncrementalReader),
    0,
    Py_TPFLAGS_DEFAULT,
    slots,
};

}  // namespace

// Ties the type to the module, without which state_of would find no state.
PyRef incremental_reader_type(PyObject* module) {
    return PyRef(PyType_FromModuleAndSpec(module, &spec, nullptr));
}

PyRef feed_result_type() {
    return tarvel::record_type("vantros._reader.FeedResult", "What one IncrementalReader.feed() hands back.",
                              feed_fields);
}

}  // namespace vantros
