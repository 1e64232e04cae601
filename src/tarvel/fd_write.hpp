// Writing a whole text to a file descriptor.
#pragma once

#include <string_view>

#include "interrupt_check.hpp"

namespace tarvel {

// Writes all of `text` to `fd`, repeating short writes. A write that fails
// with EINTR is repeated after `on_interrupt` has run (which may throw).
// Returns 0 when everything was written, or the error number of the write
// that failed otherwise.
int write_fully(int fd, std::string_view text, const InterruptCheck& on_interrupt = {});

}  // namespace tarvel
