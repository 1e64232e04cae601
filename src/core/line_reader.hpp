// Buffered reading of a plot file, line by line.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>

#include "byte_source.hpp"
#include "failure_facts.hpp"
#include "read_options.hpp"

namespace tarvel {

// Reads lines through one buffer, refilled only when used up: 8192 bytes
// unless the reader is made with a larger size (taken on the heap once per
// reader, never per refill). A line is the bytes up to and including the next line feed, or the bytes
// before the end of the file; its text drops the line feed and one carriage
// return just before it. Every line, terminator included, is checked to be
// valid UTF-8. A read interrupted by a signal runs the caller's check and is
// repeated.
class LineReader {
public:
    static constexpr std::size_t buffer_size = 8192;
    // The most that buffer_size_for() gives: past it, fewer read() calls no
    // longer pay for the caches that the buffer's bytes leave.
    static constexpr std::size_t large_buffer_size = std::size_t{256} << 10;
    // buffer_size_for() gives the buffers of the readers of one file together
    // at most this share of its bytes: a read's peak memory stays within about
    // 1 % of its values (4 bytes for a field of 12 or more).
    static constexpr std::uint64_t buffer_share = 256;

    // The buffer for each of `readers` readers that read `bytes` bytes at once
    // (0: not known): within buffer_size .. large_buffer_size, a small read
    // costs no more than with the usual buffer and a large one makes few
    // calls. A power of two, so that the refills end exactly at every
    // multiple of a caller's check_every_bytes (a power of two too) and at
    // page boundaries.
    static constexpr std::size_t buffer_size_for(std::uint64_t bytes, std::uint64_t readers = 1) noexcept {
        if (bytes == 0) return large_buffer_size;
        return static_cast<std::size_t>(std::bit_floor(
            std::clamp<std::uint64_t>(bytes / buffer_share / readers, buffer_size, large_buffer_size)));
    }

    // Reads from `source` through a buffer of `capacity` bytes (at least
    // buffer_size). The options' failure hook runs for the reader's
    // failures, and their interrupt check also after every
    // `check_every_bytes` bytes read. Throws bad_alloc when a larger buffer
    // cannot be had.
    LineReader(ByteSource& source, const ReadOptions& options, std::size_t capacity = buffer_size)
        : source_(source),
          options_(options),
          next_check_(options.check_every_bytes != 0 ? options.check_every_bytes : UINT64_MAX),
          large_(capacity > buffer_size ? std::make_unique_for_overwrite<char[]>(capacity) : nullptr),
          buffer_(large_ ? large_.get() : small_),
          capacity_(large_ ? capacity : buffer_size) {}
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // For a source that begins in the middle of a file, at the start of line
    // `lines` + 1, `bytes` into it: counts lines and bytes (and the interrupt
    // check's stretches) from there. Only before the first line is read.
    void resume_at(std::uint64_t lines, std::uint64_t bytes) noexcept {
        line_count_ = lines;
        buffered_before_ = bytes;
        if (options_.check_every_bytes != 0) next_check_ = bytes + options_.check_every_bytes;
    }

    // Reads the next line. Returns false at the end of the file. Otherwise
    // `text` views the line's text, valid until the next call. Throws
    // ReadFailure (Read, InvalidUtf8) on a read error or a line that is not
    // valid UTF-8.
    inline bool next_line(std::string_view& text);

    // True when the line last read is known to be all ASCII (then every byte
    // of it is a character of its own). False tells nothing.
    bool last_line_ascii() const noexcept { return last_line_ascii_; }

    // Lines read so far; the last one read is line number line_count().
    std::uint64_t line_count() const noexcept { return line_count_; }

    // Bytes of the file taken as lines so far, terminators included.
    std::uint64_t bytes_read() const noexcept { return buffered_before_ + start_; }

    // True when the line last read is the file's last line and has no line
    // end (the read reached the end of the file while gathering it).
    bool last_line_unterminated() const noexcept { return last_line_unterminated_; }

    // The options of this read.
    const ReadOptions& options() const noexcept { return options_; }

    // Starts the failure `facts` at the current line (fail_read, with `line`
    // for the options' failure hook).
    [[noreturn]] void fail(FailureFacts facts, std::string_view line = {},
                           std::source_location site = std::source_location::current()) const;

private:
    // Refills the buffer. Returns false at the end of the file.
    bool fill();
    // next_line for a line that does not lie whole in the unread part of
    // the buffer.
    bool next_line_refilling(std::string_view& text);
    // Checks that `line` (terminator included) is valid UTF-8.
    void check_utf8(std::string_view line) const;
    // The text of the line gathered in long_line_, checked.
    std::string_view finish_long_line() const;
    // A line's text: `line` without its line feed, if it has one, and one
    // carriage return just before it.
    static std::string_view without_terminator(std::string_view line) noexcept {
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
            return without_carriage_return(line);
        }
        return line;
    }
    static std::string_view without_carriage_return(std::string_view text) noexcept {
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        return text;
    }

    ByteSource& source_;
    const ReadOptions& options_;
    std::uint64_t next_check_;  // bytes read after which the interrupt check runs next
    std::size_t start_ = 0;  // first unread byte in buffer_
    std::size_t end_ = 0;    // one past the last valid byte in buffer_
    std::size_t ascii_end_ = 0;  // buffer_ holds only ASCII before this offset
    std::uint64_t line_count_ = 0;
    bool last_line_ascii_ = false;
    bool last_line_unterminated_ = false;
    std::uint64_t buffered_before_ = 0;  // bytes of the file before buffer_[0]
    std::string long_line_;  // a line that does not lie whole in the buffer
    std::unique_ptr<char[]> large_;  // the buffer when it is larger than small_
    char* buffer_;  // small_ or large_
    std::size_t capacity_;
    char small_[buffer_size];
};

// The usual case, inline: the whole line lies in the buffer.
inline bool LineReader::next_line(std::string_view& text) {
    const char* const begin = buffer_ + start_;
    if (const void* lf = start_ != end_ ? std::memchr(begin, '\n', end_ - start_) : nullptr) [[likely]] {
        const std::string_view line(begin, static_cast<std::size_t>(static_cast<const char*>(lf) - begin) + 1);
        ++line_count_;
        start_ += line.size();
        last_line_ascii_ = start_ <= ascii_end_;
        if (!last_line_ascii_) check_utf8(line);
        text = without_carriage_return(std::string_view(begin, line.size() - 1));  // drops the line feed
        return true;
    }
    return next_line_refilling(text);
}

}  // namespace tarvel
