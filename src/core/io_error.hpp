// Descriptions of the I/O errors a read can meet.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

// An error the operating system reported: "<category>: <C library text> (os error <n>)",
// for example "not found: No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

// The C library's text for `error_number` (strerror_r), as valid UTF-8.
std::string os_error_text(int error_number);

// The two I/O errors with a fixed message.
inline constexpr std::string_view nul_in_path_description =
    "invalid input: file name contained an unexpected NUL byte";
inline constexpr std::string_view invalid_utf8_description =
    "invalid data: stream did not contain valid UTF-8";

}  // namespace tarvel
