// A read done with the interpreter lock let go, and how it ended: with a
// result, or with what the raising step turns into a Python exception.
#pragma once

#include <new>
#include <optional>
#include <stdexcept>

#include "parallel_read.hpp"
#include "plot_matrix.hpp"
#include "read_request.hpp"
#include "released_lock.hpp"

namespace vantros {

// How a call into the reader core made without the lock ended, other than
// with its result.
struct CallFailure {
    std::optional<tarvel::ReadFailure> failure;       // the file deviates, or cannot be opened or read
    std::optional<tarvel::ColumnChoiceError> column;  // a column that names no parameter
    bool python = false;     // a Python exception, set again as the pending one
    bool memory = false;     // memory ran out
    bool cancelled = false;  // the request's Cancellation was set

    explicit operator bool() const noexcept { return failure || column || python || memory || cancelled; }
};

// Runs `call`, a call into the core made without the lock (through a
// ReleasedLock), and takes what it throws into `ended`.
template <class Call>
void catch_call_failure(Call&& call, CallFailure& ended) {
    try {
        call();
    } catch (const tarvel::ReadFailure& failure) {
        ended.failure = failure;
    } catch (const tarvel::ColumnChoiceError& error) {
        ended.column = error;
    } catch (const PythonRaised&) {
        ended.python = true;
    } catch (const ReadCancelled&) {
        ended.cancelled = true;
    } catch (const std::bad_alloc&) {
        ended.memory = true;
    } catch (const std::length_error&) {
        ended.memory = true;
    }
}

struct ReadOutcome : CallFailure {
    // The result, unless the read ended otherwise (CallFailure).
    std::optional<tarvel::PlotMatrix> result;
    // How a path's read was done.
    tarvel::ParallelStats stats;
};

// Reads what `request` asks for. Called with the lock held; lets it go for
// the read and takes it back briefly for a file object, the signal handlers
// and between_passes. A Python exception taken on the way is pending again
// on return (outcome.python).
ReadOutcome read_without_lock(const ReadRequest& request);

}  // namespace vantros
