// Where the interpreter enters the module: nothing but a result, or an error
// value with a pending Python exception, leaves this boundary.
#pragma once

#include <new>
#include <stdexcept>

#include "module_failure.hpp"
#include "forced_unwind.hpp"
#include "python_error.hpp"
#include "reader_abort.hpp"

namespace tarvel {

// Runs `body` and returns its result. A Python error from the body is set
// back as the pending exception, a ModuleFailure is raised as ReaderAbort, and
// memory exhaustion inside a read becomes MemoryError, in whichever form it
// comes (std::bad_alloc, std::bad_array_new_length, or std::length_error from
// a size beyond what any allocation can hold); each of these returns
// `error_value`. By then the body's clean-up has already released what it
// held. Any other exception is a fault of the module: the process is ended.
//
// Not noexcept, for one thing only: the forced unwind of a thread that the
// interpreter ends (forced_unwind.hpp) must pass through to the end of the
// thread. It is the one exception that leaves here.
template <class Result, class Body>
TARVEL_RETHROWS_FORCED_UNWIND Result failure_boundary(Result error_value, Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (PythonError& error) {
        error.restore();
    } catch (const ModuleFailure& failure) {
        raise_reader_abort(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (...) {
        failure_escaped("unexpected C++ exception");
    }
    return error_value;
}

}  // namespace tarvel
