// Where a LineReader's bytes come from: an open file descriptor, or any other
// stream of bytes that a caller supplies. One virtual call per buffer refill.
#pragma once

#include <cstddef>
#include <string_view>

#include "read_options.hpp"

namespace tarvel {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to `size` bytes into `buffer`: returns the count read, 0 at
    // the end of the stream, or minus the error number of a failed read.
    // May also throw, which ends the read.
    virtual std::ptrdiff_t read(char* buffer, std::size_t size) = 0;
};

// Reads an open file descriptor with read(). A read interrupted by a signal
// (EINTR) runs the options' interrupt check and is repeated.
class DescriptorSource final : public ByteSource {
public:
    DescriptorSource(int fd, const ReadOptions& options) noexcept : fd_(fd), options_(options) {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override;

private:
    int fd_;
    const ReadOptions& options_;
};

// Reads two pieces of memory one after the other, as one stream of their
// bytes, without joining them. The memory is the caller's, and must stay as
// it is while the source is read.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view first, std::string_view second = {}) noexcept
        : pieces_{first, second} {}
    std::ptrdiff_t read(char* buffer, std::size_t size) override;

private:
    std::string_view pieces_[2];
    std::size_t next_ = 0;  // the piece being read
};

}  // namespace tarvel
