#include "byte_source.hpp"

#include <cerrno>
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

}  // namespace tarvel
