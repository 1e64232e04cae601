/*
 * Opens a plot file for reading, owns its descriptor and tells the size of a regular file.
 */
#include "plot_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.hpp"

namespace tarvel {

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int open_plot_file(std::string_view file_path, const ReadOptions& options, std::source_location site) {
    FailureFacts facts;
    facts.kind = FailureKind::Open;
    if (file_path.find('\0') != std::string_view::npos) {
        fail_read(options, std::move(facts), {}, site);
    }
    // open() needs a terminated string, which a string_view need not be; a NUL inside would have
    // cut the path short, hence the check above.
    std::string path(file_path);
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) options.on_interrupt();
    if (fd < 0) {
        // Saved at once, since later calls may change errno.
        int error = errno;
        facts.os_error = error;
        fail_read(options, std::move(facts), {}, site);
    }
    return fd;
}

// statx rather than fstat: glibc has it since 2.28, fstat as a symbol of its
// own only since 2.33.
std::uint64_t regular_file_size(int fd) noexcept {
    struct statx status;
    // AT_EMPTY_PATH makes statx report on `fd` itself; a failed call also gives 0.
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status) == 0 && S_ISREG(status.stx_mode)
               ? static_cast<std::uint64_t>(status.stx_size)
               : 0;
}

}  // namespace tarvel
