/*
 * Turns an errno value into the words that failure messages carry. describe_os_error puts a fixed
 * category in front of the C library's text and the number, which os_error_text_and_number also
 * gives alone.
 */
#include "io_error.hpp"

#include <cerrno>
#include <cstring>

#include "utf8_lossy.hpp"

namespace tarvel {

namespace {

std::string_view error_category(int error_number) noexcept {
    switch (error_number) {
        // Some numbers share a category, such as EMFILE and ENFILE. EAGAIN covers EWOULDBLOCK too,
        // which has the same value on Linux and could not have a label of its own.
        case ENOENT: return "not found";
        case EACCES:
        case EPERM: return "permission denied";
        case EISDIR: return "is a directory";
        case ENOTDIR: return "not a directory";
        case ELOOP: return "filesystem loop";
        case ENAMETOOLONG: return "invalid filename";
        case EINVAL: return "invalid input";
        case EINTR: return "interrupted";
        case ENOMEM: return "out of memory";
        case EMFILE:
        case ENFILE: return "too many open files";
        case EIO: return "input/output error";
        case ETXTBSY: return "executable file busy";
        case EBUSY: return "resource busy";
        case EAGAIN: return "would block";
        case ESTALE: return "stale network file handle";
        case EFBIG: return "file too large";
        case EOVERFLOW: return "value too large";
        case ENXIO: return "no such device or address";
        case ENODEV: return "no such device";
        case EROFS: return "read-only filesystem";
        case ETIMEDOUT: return "timed out";
        // The C library's text and the number still tell such an error apart.
        default: return "uncategorized";
    }
}

}  // namespace

std::string os_error_text_and_number(int error_number) {
    // The C library's text follows the locale, so it need not be UTF-8 until utf8_lossy has run.
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be `buffer`.
    std::string text = utf8_lossy(::strerror_r(error_number, buffer, sizeof buffer));
    text.append(" (os error ").append(std::to_string(error_number)).push_back(')');
    return text;
}

std::string describe_os_error(int error_number) {
    std::string description(error_category(error_number));
    description.append(": ").append(os_error_text_and_number(error_number));
    return description;
}

}  // namespace tarvel
