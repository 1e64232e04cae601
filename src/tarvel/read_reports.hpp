// tarvel's failure hook for one read of the core: where a failure starts it
// writes the count notice on standard output (for a count line whose last
// token is not a count), then the failure's report on standard error, and
// keeps the message for the exception that the boundary raises.
#pragma once

#include <string>
#include <string_view>

#include "failure.hpp"
#include "read_options.hpp"

namespace tarvel {

class ReadReports {
public:
    // For a read of the file at `path`; the notice's writes run `on_interrupt`
    // when interrupted, as the read's system calls do.
    ReadReports(std::string_view path, InterruptCheck on_interrupt) noexcept
        : path_(path), on_interrupt_(on_interrupt) {}
    ReadReports(const ReadReports&) = delete;
    ReadReports& operator=(const ReadReports&) = delete;

    // The read's options: this hook and the interrupt check.
    ReadOptions options() noexcept;

    // The message of the failure that started last.
    const std::string& message() const noexcept { return message_; }

private:
    static void started(void* context, const ReadFailure& failure, std::string_view line);

    std::string_view path_;
    InterruptCheck on_interrupt_;
    std::string message_;
};

}  // namespace tarvel
