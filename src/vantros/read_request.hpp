// read()'s arguments bound and converted: what the read needs, in C++ terms,
// taken while the interpreter lock is held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "module_state.hpp"
#include "parallel_read.hpp"
#include "plot_matrix.hpp"

namespace vantros {

struct ReadRequest {
    // The objects are borrowed from the call, which holds them until it returns.
    PyObject* source = nullptr;          // a path as bytes, or a binary file object
    PyObject* name = nullptr;            // the file's name (str), for messages and OSError's filename
    PyObject* cancel = nullptr;          // None, or a Cancellation that ends the read when set
    PyObject* stats = nullptr;           // None, or a dict that a path's read fills
    PyObject* between_passes = nullptr;  // None, or a callable run between the passes of a split read
    PyObject* progress = nullptr;        // None, or a callable given the share of a path's bytes read so far

    bool is_path = false;
    std::string path;           // is_path: the bytes of the path
    bool use_readinto = false;  // a file object: readinto() rather than read()
    std::uint64_t size_hint = 0;
    tarvel::MatrixRequest matrix;
    unsigned threads = 1;
    std::uint64_t range_bytes = 0;
    bool main_thread = false;  // called on the thread that runs the signal handlers
};

// The integer value of `object` (through __index__) in 0 .. 2**64 - 1;
// empty with an exception set otherwise.
std::optional<std::uint64_t> unsigned_value(PyObject* object);

// The field width argument `n_digits` (null or None: none, to infer it) into
// `out`; false with an exception set when it is no such integer.
bool set_n_digits(PyObject* n_digits, std::optional<std::uint64_t>& out);

// The columns argument (null or None: every parameter) as choices appended
// to `out`; false with an exception set when it is not a sequence of names
// and indices.
bool set_columns(PyObject* columns, std::vector<tarvel::ColumnChoice>& out);

// The parameters of read() and their meaning, for its docstring.
extern const char read_doc[];

// Binds a call of read() (METH_FASTCALL | METH_KEYWORDS); empty with an
// exception set when the arguments do not fit.
std::optional<ReadRequest> bind_read_request(ModuleState& state, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames);

}  // namespace vantros
