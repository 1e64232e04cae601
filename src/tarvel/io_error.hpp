// Descriptions of the I/O errors a read can meet.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

// An error the operating system reported: "<category>: <C library text> (os error <n>)",
// for example "not found: No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

// The C library's text for `error_number` (strerror_r), as valid UTF-8, and
// the number: "<C library text> (os error <n>)".
std::string os_error_text_and_number(int error_number);

}  // namespace tarvel
