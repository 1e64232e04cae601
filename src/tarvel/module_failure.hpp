// The module's own failures: one complete message text, reported on standard
// error where the failure starts and carried to the Python boundary as a C++
// exception, which raises it as ReaderAbort.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace tarvel {

class ModuleFailure {
public:
    // Starts a failure at `site`: writes the failure report to file
    // descriptor 2 before anything is cleaned up. `context` (may be empty) is
    // an extra report line saying where in the plot file the read stopped; it
    // is not part of the message.
    explicit ModuleFailure(std::string message, std::string_view context = {},
                           std::source_location site = std::source_location::current());

    // A failure reported already: where it started (a read's failure hook,
    // read_reports.hpp), or in Python code, from which it was taken back.
    static ModuleFailure reported(std::string message) { return ModuleFailure(std::move(message), Silent{}); }

    const std::string& message() const noexcept { return message_; }

private:
    struct Silent {};
    ModuleFailure(std::string message, Silent) noexcept : message_(std::move(message)) {}

    std::string message_;
};

}  // namespace tarvel
