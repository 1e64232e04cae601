// The module's own failures: one complete message text, reported on standard
// error where the failure starts and carried to the Python boundary as a C++
// exception.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

#include "failure_facts.hpp"
#include "read_options.hpp"

namespace tarvel {

// A message with an underlying error: the site's text, ": " and the error's
// description. (A message without one is the site's text alone.)
std::string failure_message(std::string_view text, std::string_view description);

class ReadFailure {
public:
    // Starts a failure at `site`: writes the failure report to file
    // descriptor 2 before anything is cleaned up. `context` (may be empty) is
    // an extra report line saying where in the plot file the read stopped; it
    // is not part of the message.
    explicit ReadFailure(std::string message, std::string_view context = {},
                         std::source_location site = std::source_location::current());

    // A failure of the plot file's read, with its facts. The report is
    // written only when `reporting` asks for it.
    ReadFailure(FailureFacts facts, std::string message, Reporting reporting, std::string_view context,
                std::source_location site = std::source_location::current());

    // A failure taken back from Python code, which reported it there already:
    // no report is written.
    static ReadFailure resumed(std::string message);

    const std::string& message() const noexcept { return message_; }
    const FailureFacts& facts() const noexcept { return facts_; }

private:
    struct Silent {};
    ReadFailure(std::string message, Silent) noexcept : message_(std::move(message)) {}

    std::string message_;
    FailureFacts facts_;
};

// Writes the report of a failure that starts at `site` to file descriptor 2,
// under the process-wide report lock. Lost without effect when descriptor 2
// is closed.
void report_failure(std::string_view message, std::string_view context,
                    const std::source_location& site) noexcept;

// Writes raw text to file descriptor 2 (retrying EINTR, ignoring errors),
// under the report lock.
void write_stderr(std::string_view text) noexcept;

}  // namespace tarvel
