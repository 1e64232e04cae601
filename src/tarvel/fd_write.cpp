/*
 * Hands the text to write() until nothing is left, dropping the accepted bytes from its front each
 * time; an empty text returns 0 without a call.
 */
#include "fd_write.hpp"

#include <cerrno>
#include <unistd.h>

namespace tarvel {

int write_fully(int fd, std::string_view text, const InterruptCheck& on_interrupt) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int error = errno;
        if (error != EINTR) return error;
        on_interrupt();
    }
    return 0;
}

}  // namespace tarvel
