#include "line_reader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "failure.hpp"
#include "io_error.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

// Length of the run of ASCII bytes at the start of [begin, end).
std::size_t ascii_prefix_length(const char* begin, const char* end) noexcept {
    const char* p = begin;
    while (end - p >= 16) {
        std::uint64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        if ((a | b) & 0x8080808080808080ULL) break;
        p += 16;
    }
    while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
    return static_cast<std::size_t>(p - begin);
}

}  // namespace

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
            ascii_end_ = ascii_prefix_length(buffer_, buffer_ + end_);
            return true;
        }
        if (n == 0) return false;
        int error = errno;
        if (error == EINTR) continue;
        throw ReadFailure(failure_message("Failed to read line!", describe_os_error(error)),
                          position());
    }
}

std::string_view LineReader::finish(std::string_view line, bool known_ascii) {
    // `line` still holds its line feed, if it has one.
    if (!known_ascii && !is_valid_utf8(line)) {
        throw ReadFailure(failure_message("Failed to read line!", invalid_utf8_description),
                          position());
    }
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

bool LineReader::next_line(std::string_view& text) {
    if (start_ == end_ && !fill()) return false;
    ++line_count_;

    // The usual case: the whole line lies in the buffer.
    const char* begin = buffer_ + start_;
    if (const void* lf = std::memchr(begin, '\n', end_ - start_)) {
        std::size_t length = static_cast<const char*>(lf) - begin + 1;
        start_ += length;
        text = finish(std::string_view(begin, length), start_ <= ascii_end_);
        return true;
    }

    // The line runs past the buffer: gather it.
    long_line_.assign(begin, end_ - start_);
    start_ = end_;
    while (fill()) {
        begin = buffer_;
        if (const void* lf = std::memchr(begin, '\n', end_)) {
            std::size_t length = static_cast<const char*>(lf) - begin + 1;
            long_line_.append(begin, length);
            start_ = length;
            text = finish(long_line_, false);
            return true;
        }
        long_line_.append(begin, end_);
        start_ = end_;
    }
    text = finish(long_line_, false);  // a last line without a line feed
    return true;
}

std::string LineReader::position() const {
    std::string where = "while reading '";
    where.append(path_).append("'").append(", line ").append(std::to_string(line_count_));
    return where;
}

}  // namespace tarvel
