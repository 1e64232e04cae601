// vantros._reader.IncrementalReader: the blocks of a plot file read as its
// bytes come (src/core/incremental_read.hpp), each feed without the
// interpreter lock, handed back as a FeedResult record.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "py_ref.hpp"

namespace vantros {

// Makes the IncrementalReader type for `module` (whose state its feeds use);
// empty with an exception set when it cannot be made.
tarvel::PyRef incremental_reader_type(PyObject* module);

// Makes the FeedResult type; empty with an exception set when it cannot be made.
tarvel::PyRef feed_result_type();

}  // namespace vantros
