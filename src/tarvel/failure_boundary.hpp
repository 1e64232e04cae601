// Where the interpreter enters the module: nothing but a result, or an error
// value with a pending Python exception, leaves this boundary.
#pragma once

#include <new>

#include "failure.hpp"
#include "python_error.hpp"
#include "reader_abort.hpp"

namespace tarvel {

// Runs `body` and returns its result. A Python error from the body is set
// back as the pending exception, a ReadFailure is raised as ReaderAbort, and
// memory exhaustion inside a read becomes MemoryError; each of these returns
// `error_value`. By then the body's clean-up has already released what it held.
template <class Result, class Body>
Result failure_boundary(Result error_value, Body&& body) noexcept {
    try {
        return body();
    } catch (PythonError& error) {
        error.restore();
    } catch (const ReadFailure& failure) {
        raise_reader_abort(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        failure_escaped("unexpected C++ exception");
    }
    return error_value;
}

}  // namespace tarvel
