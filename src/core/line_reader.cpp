#include "line_reader.hpp"

#include <cerrno>
#include <cstring>

#include "failure.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

// True when `line` is valid UTF-8 but for a character cut off at its end:
// its last one to three bytes begin a sequence that more bytes would complete.
bool valid_but_cut_off(std::string_view line) noexcept {
    static constexpr char continuations[] = {'\x80', '\x90', '\xA0', '\xBF'};
    for (std::size_t have = 1; have <= 3 && have <= line.size(); ++have) {
        const std::string_view head = line.substr(0, line.size() - have);
        if (!is_valid_utf8(head)) continue;
        char probe[4];
        std::memcpy(probe, line.data() + head.size(), have);
        // Every completion by 1 to 4 - have continuation bytes of the kinds
        // that lead bytes restrict their second byte to.
        for (std::size_t extra = 1; extra + have <= 4; ++extra) {
            for (unsigned pick = 0; pick < (1u << (2 * extra)); ++pick) {
                for (std::size_t e = 0; e < extra; ++e) probe[have + e] = continuations[(pick >> (2 * e)) & 3];
                if (is_valid_utf8(std::string_view(probe, have + extra))) return true;
            }
        }
    }
    return false;
}

}  // namespace

void LineReader::fail(FailureFacts facts, std::string_view line, std::source_location site) const {
    facts.line = line_count_;
    fail_read(options_, std::move(facts), line, site);
}

bool LineReader::fill() {
    const std::ptrdiff_t n = source_.read(buffer_, capacity_);
    if (n > 0) {
        buffered_before_ += end_;
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
        // Lines that lie wholly in the ASCII part of the buffer need no
        // further UTF-8 check.
        ascii_end_ = ascii_prefix_length(std::string_view(buffer_, end_));
        if (options_.progress != nullptr) options_.progress->add(end_);
        if (buffered_before_ + end_ >= next_check_) [[unlikely]] {
            next_check_ = buffered_before_ + end_ + options_.check_every_bytes;
            options_.on_interrupt();
        }
        return true;
    }
    if (n == 0) return false;
    const int error = static_cast<int>(-n);
    FailureFacts facts;
    facts.kind = FailureKind::Read;
    facts.os_error = error;
    fail(std::move(facts));
}

void LineReader::check_utf8(std::string_view line) const {
    if (!is_valid_utf8(line)) {
        FailureFacts facts;
        facts.kind = FailureKind::InvalidUtf8;
        facts.cut_off = last_line_unterminated_ && valid_but_cut_off(line);
        fail(std::move(facts));
    }
}

std::string_view LineReader::finish_long_line() const {
    check_utf8(long_line_);
    return without_terminator(long_line_);
}

bool LineReader::next_line_refilling(std::string_view& text) {
    if (start_ == end_) {
        if (!fill()) return false;
        return next_line(text);  // the buffer now holds unread bytes
    }
    ++line_count_;

    // The line runs past the buffer: gather it.
    last_line_ascii_ = false;
    long_line_.assign(buffer_ + start_, end_ - start_);
    start_ = end_;
    while (fill()) {
        const char* begin = buffer_;
        if (const void* lf = std::memchr(begin, '\n', end_)) {
            std::size_t length = static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1;
            long_line_.append(begin, length);
            start_ = length;
            text = finish_long_line();
            return true;
        }
        long_line_.append(begin, end_);
        start_ = end_;
    }
    last_line_unterminated_ = true;
    text = finish_long_line();  // a last line without a line feed
    return true;
}


}  // namespace tarvel
