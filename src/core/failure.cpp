/*
 * Runs the failure hook before the throw, while the caller's stack still stands.
 */
#include "failure.hpp"

namespace tarvel {

void fail_read(const ReadOptions& options, FailureFacts facts, std::string_view line, std::source_location site) {
    ReadFailure failure(std::move(facts), site);
    options.on_failure(failure, line);
    throw failure;
}

}  // namespace tarvel
