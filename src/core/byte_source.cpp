/*
 * Fills a caller's buffer from a descriptor or from two pieces of memory, where one read may give
 * fewer bytes than asked.
 */
#include "byte_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tarvel {

std::ptrdiff_t DescriptorSource::read(char* buffer, std::size_t size) {
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n >= 0) return n;
        const int error = errno;
        if (error != EINTR) return -error;
        options_.on_interrupt();
    }
}

std::ptrdiff_t MemorySource::read(char* buffer, std::size_t size) {
    while (next_ < 2 && pieces_[next_].empty()) ++next_;
    if (next_ == 2) return 0;
    std::string_view& piece = pieces_[next_];
    const std::size_t n = std::min(size, piece.size());
    std::memcpy(buffer, piece.data(), n);
    // Pieces of 3 and 5 bytes read with size 4 give 3, 4, 1, then 0.
    piece.remove_prefix(n);
    return static_cast<std::ptrdiff_t>(n);
}

}  // namespace tarvel
