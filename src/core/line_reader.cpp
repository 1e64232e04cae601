#include "line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "failure.hpp"
#include "io_error.hpp"
#include "message_texts.hpp"
#include "text.hpp"

namespace tarvel {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
    for (;;) {
        ssize_t n = ::read(fd_, buffer_, buffer_size);
        if (n > 0) {
            buffered_before_ += end_;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
            // Lines that lie wholly in the ASCII part of the buffer need no
            // further UTF-8 check.
            ascii_end_ = ascii_prefix_length(std::string_view(buffer_, end_));
            return true;
        }
        if (n == 0) return false;
        int error = errno;
        if (error == EINTR) {
            on_interrupt_();
            continue;
        }
        throw ReadFailure(failure_message(texts::read_failed, describe_os_error(error)),
                          position());
    }
}

void LineReader::check_utf8(std::string_view line) const {
    if (!is_valid_utf8(line)) {
        throw ReadFailure(failure_message(texts::read_failed, texts::invalid_utf8), position());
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
    text = finish_long_line();  // a last line without a line feed
    return true;
}

std::string LineReader::position() const {
    std::string where = "while reading '";
    where.append(path_).append("'").append(", line ").append(std::to_string(line_count_));
    return where;
}

}  // namespace tarvel
