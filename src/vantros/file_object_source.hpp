// Bytes from a Python binary file object (readinto or read), taken a chunk
// at a time with the interpreter lock held only for the call.
#pragma once

#include <memory>

#include "byte_source.hpp"
#include "released_lock.hpp"

namespace vantros {

class FileObjectSource final : public tarvel::ByteSource {
public:
    static constexpr std::size_t chunk_size = std::size_t{1} << 20;

    // `file` is borrowed; `use_readinto` chooses readinto() over read().
    FileObjectSource(PyObject* file, bool use_readinto, ReleasedLock& lock)
        : file_(file), use_readinto_(use_readinto), lock_(lock), chunk_(new char[chunk_size]) {}

    std::ptrdiff_t read(char* buffer, std::size_t size) override;

private:
    void refill();  // with the lock held

    PyObject* file_;
    bool use_readinto_;
    ReleasedLock& lock_;
    std::unique_ptr<char[]> chunk_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace vantros
