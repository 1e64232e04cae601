// Opening a plot file: the descriptor, its owner and the file's size.
#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>

#include "read_options.hpp"

namespace tarvel {

// An open file descriptor, closed when the owner goes away.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens the plot file at `path` (bytes handed to open() unchanged) for
// reading. An open() interrupted by a signal runs the options' interrupt
// check and is repeated. Throws ReadFailure (Open; os_error 0: the path holds
// a NUL byte), started at `site`: where the read opens its file.
int open_plot_file(std::string_view path, const ReadOptions& options,
                   std::source_location site = std::source_location::current());

// The size of the open file when it is a regular file, else 0.
std::uint64_t regular_file_size(int fd) noexcept;

}  // namespace tarvel
