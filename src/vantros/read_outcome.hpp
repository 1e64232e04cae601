// A read done with the interpreter lock let go, and how it ended: with a
// result, or with what the raising step turns into a Python exception.
#pragma once

#include <optional>

#include "parallel_read.hpp"
#include "plot_matrix.hpp"
#include "read_request.hpp"

namespace vantros {

struct ReadOutcome {
    std::optional<tarvel::PlotMatrix> result;
    // How it ended, other than with a result:
    std::optional<tarvel::ReadFailure> failure;       // the file deviates, or cannot be opened or read
    std::optional<tarvel::ColumnChoiceError> column;  // a column that names no parameter
    bool python = false;     // a Python exception, set again as the pending one
    bool memory = false;     // memory ran out
    bool cancelled = false;  // the request's Cancellation was set
    // How a path's read was done.
    tarvel::ParallelStats stats;
};

// Reads what `request` asks for. Called with the lock held; lets it go for
// the read and takes it back briefly for a file object, the signal handlers
// and between_passes. A Python exception taken on the way is pending again
// on return (outcome.python).
ReadOutcome read_without_lock(const ReadRequest& request);

}  // namespace vantros
