// The choices that the caller of the reader core makes for one read: whether
// failures are reported on the standard streams where they start, and what
// runs when a system call is interrupted or a stretch of the file has been read.
#pragma once

#include <cstdint>

namespace tarvel {

// Whether the reader writes to the process's standard streams: the report of
// a failure on file descriptor 2 where the failure starts, and the count
// notice on file descriptor 1. A silent read writes nothing; its failures
// carry their message and facts alone.
enum class Reporting : std::uint8_t { standard_streams, silent };

struct ReadOptions {
    Reporting reporting = Reporting::standard_streams;

    // Called when open() or read() fails with EINTR, before the call is
    // repeated, and after every `progress_bytes` bytes read; it may throw to
    // end the read (the file is closed on the way out). Null: nothing runs,
    // the call is simply repeated.
    void (*interrupted)(void* context) = nullptr;
    void* context = nullptr;
    std::uint64_t progress_bytes = std::uint64_t{4} << 20;

    bool reports() const noexcept { return reporting == Reporting::standard_streams; }
};

}  // namespace tarvel
