// A failure of a read: what the read knows about it (its facts) and the site
// in the reader where it started. The core words nothing; each caller words
// the facts its own way, and may be told of a failure where it starts
// (read_options.hpp).
#pragma once

#include <source_location>
#include <string_view>

#include "failure_facts.hpp"
#include "read_options.hpp"

namespace tarvel {

class ReadFailure {
public:
    ReadFailure(FailureFacts facts, std::source_location site) : facts_(std::move(facts)), site_(site) {}

    const FailureFacts& facts() const noexcept { return facts_; }
    FailureFacts& facts() noexcept { return facts_; }
    const std::source_location& site() const noexcept { return site_; }

private:
    FailureFacts facts_;
    std::source_location site_;
};

// Starts the failure `facts` at `site`: runs the options' failure hook with it
// (and `line`, see FailureHook), then throws it.
[[noreturn]] void fail_read(const ReadOptions& options, FailureFacts facts, std::string_view line = {},
                            std::source_location site = std::source_location::current());

}  // namespace tarvel
