// The choices that the caller of the reader core makes for one read: what
// runs where a failure starts, when a system call is interrupted, and after
// every so many bytes read.
#pragma once

#include <cstdint>
#include <string_view>

#include "interrupt_check.hpp"
#include "read_progress.hpp"

namespace tarvel {

class ReadFailure;

// The caller's say where a failure of the read starts: before it is thrown,
// so before anything the read holds is cleaned up. `line` is the text of
// the line (as read, without its line end) when the failure is about a whole
// line's content (the count line of InvalidCount); else empty. The hook may
// throw, which ends the read with its exception instead. Without a hook (the
// default) a read is silent: its failures carry their facts alone.
struct FailureHook {
    void (*started)(void* context, const ReadFailure& failure, std::string_view line) = nullptr;
    void* context = nullptr;

    explicit operator bool() const noexcept { return started != nullptr; }
    void operator()(const ReadFailure& failure, std::string_view line) const {
        if (started != nullptr) started(context, failure, line);
    }
};

struct ReadOptions {
    FailureHook on_failure = {};

    // Runs when open() or read() of the plot file fails with EINTR, before
    // the call is repeated (interrupt_check.hpp), and also after every
    // `check_every_bytes` bytes read when that is not 0, so that a caller that
    // runs signal handlers can end a long read too.
    InterruptCheck on_interrupt = {};
    std::uint64_t check_every_bytes = 0;

    // When not null, the read adds the bytes it takes in (every pass of it)
    // and says how many it expects to (read_progress.hpp).
    ReadProgress* progress = nullptr;
};

}  // namespace tarvel
