/*
 * Reports a read's failure at the moment it starts and keeps its message for later. The read
 * reaches started through a plain function pointer, and message() then serves the caller once the
 * read has ended.
 */
#include "read_reports.hpp"

#include "failure_report.hpp"
#include "failure_words.hpp"
#include "message_texts.hpp"
#include "module_stdout.hpp"

namespace tarvel {

ReadOptions ReadReports::options() noexcept {
    ReadOptions options;
    // The context is this object's address, so the object must outlive the read that uses these
    // options.
    options.on_failure = {&ReadReports::started, this};
    options.on_interrupt = on_interrupt_;
    return options;
}

void ReadReports::started(void* context, const ReadFailure& failure, std::string_view line) {
    auto& self = *static_cast<ReadReports*>(context);
    const FailureFacts& facts = failure.facts();
    if (facts.kind == FailureKind::InvalidCount) {
        module_stdout({texts::count_notice, facts.text, texts::count_notice_end}, self.on_interrupt_);
    }
    self.message_ = failure_message(facts, line);
    // A file that cannot be opened has no position to tell.
    const std::string position = facts.kind == FailureKind::Open ? std::string() : read_position(self.path_, facts.line);
    report_failure(self.message_, position, failure.site());
}

}  // namespace tarvel
