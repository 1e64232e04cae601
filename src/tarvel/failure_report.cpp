/*
 * Composes a failure's report in memory, then writes it to descriptor 2 under a process-wide mutex
 * that the raw text writer shares, so that the output of two threads does not mix. Exceptions are
 * swallowed on both paths, because the failure being reported matters more than its report.
 */
#include "failure_report.hpp"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <execinfo.h>
#include <mutex>
#include <string>

#include "fd_write.hpp"

namespace tarvel {

namespace {

std::mutex& report_lock() {
    static std::mutex lock;
    return lock;
}

// Set by the first report that carries the backtrace hint; later ones leave it out.
std::atomic<bool> hint_written{false};

bool backtrace_requested() noexcept {
    const char* value = std::getenv("TARVEL_BACKTRACE");
    return value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "full") == 0);
}

template <class Int>
void append_number(std::string& out, Int value) {
    // 24 characters hold any 64-bit integer, which needs at most 20 with its sign, so to_chars
    // does not run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

}  // namespace

void report_failure(std::string_view message, std::string_view context,
                    const std::source_location& site) noexcept {
    try {
        std::string report;
        report.reserve(message.size() + context.size() + 160);
        report.append("\nthread '<unnamed>' failed at ").append(site.file_name()).push_back(':');
        append_number(report, site.line());
        report.push_back(':');
        append_number(report, site.column());
        report.append(":\n").append(message).push_back('\n');
        if (!context.empty()) report.append(context).push_back('\n');

        bool with_backtrace = backtrace_requested();
        // The test order matters: with backtraces on, exchange is not reached and the hint stays
        // unspent.
        if (!with_backtrace && !hint_written.exchange(true)) {
            report.append("note: run with `TARVEL_BACKTRACE=1` environment variable to display a backtrace\n");
        }

        std::lock_guard<std::mutex> guard(report_lock());
        write_fully(2, report);  // an error loses the report
        // Still under the lock, so that the frames follow their own report.
        if (with_backtrace) {
            void* frames[128];
            int count = ::backtrace(frames, 128);
            write_fully(2, "stack backtrace:\n");
            ::backtrace_symbols_fd(frames, count, 2);
        }
    } catch (...) {
        // Out of memory while composing the report: the report is lost, the
        // failure itself goes on.
    }
}

void write_stderr(std::string_view text) noexcept {
    try {
        std::lock_guard<std::mutex> guard(report_lock());
        write_fully(2, text);
    } catch (...) {
    }
}

}  // namespace tarvel
