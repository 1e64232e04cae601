// The choices that the caller of the reader core makes for one read: whether
// failures are reported on the standard streams where they start, and what
// runs when a system call is interrupted or a stretch of the file has been read.
#pragma once

#include <cstdint>

#include "interrupt_check.hpp"

namespace tarvel {

// Whether the reader writes to the process's standard streams: the report of
// a failure on file descriptor 2 where the failure starts, and the count
// notice on file descriptor 1. A silent read writes nothing; its failures
// carry their message and facts alone.
enum class Reporting : std::uint8_t { standard_streams, silent };

struct ReadOptions {
    Reporting reporting = Reporting::standard_streams;

    // Runs when open() or read() of the plot file, or a write of the count
    // notice, fails with EINTR, before the call is repeated (interrupt_check.hpp),
    // and also after every `check_every_bytes` bytes read when that is not 0,
    // so that a caller that runs signal handlers can end a long read too.
    InterruptCheck on_interrupt = {};
    std::uint64_t check_every_bytes = 0;

    bool reports() const noexcept { return reporting == Reporting::standard_streams; }
};

}  // namespace tarvel
