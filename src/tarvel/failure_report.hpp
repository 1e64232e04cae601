// tarvel's report of a failure on standard error, written where the failure
// starts.
#pragma once

#include <source_location>
#include <string_view>

namespace tarvel {

// Writes the report of a failure that starts at `site` to file descriptor 2,
// under the process-wide report lock: the site, the message and `context`
// (may be empty: an extra line saying where in the plot file the read
// stopped). Lost without effect when descriptor 2 is closed.
void report_failure(std::string_view message, std::string_view context,
                    const std::source_location& site) noexcept;

// Writes raw text to file descriptor 2 (retrying EINTR, ignoring errors),
// under the report lock.
void write_stderr(std::string_view text) noexcept;

}  // namespace tarvel
