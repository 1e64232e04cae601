// Bytes from a Python binary file object (readinto or read), taken a chunk
// at a time with the interpreter lock held only for the call.
#pragma once

#include "byte_source.hpp"
#include "released_lock.hpp"

namespace vantros {

class FileObjectSource final : public tarvel::ByteSource {
public:
    static constexpr std::size_t chunk_size = std::size_t{1} << 20;

    // `file` is borrowed; `use_readinto` chooses readinto() over read().
    FileObjectSource(PyObject* file, bool use_readinto, ReleasedLock& lock)
        : file_(file), use_readinto_(use_readinto), lock_(lock) {}
    FileObjectSource(const FileObjectSource&) = delete;
    FileObjectSource& operator=(const FileObjectSource&) = delete;
    // Touches no Python object: it may run without the lock (a daemon thread
    // ended at exit unwinds through it). Call close() with the lock held
    // first; a buffer still held here at that exit is left to the process.
    ~FileObjectSource() override = default;

    std::ptrdiff_t read(char* buffer, std::size_t size) override;

    // With the lock held: lets go of the buffer.
    void close() noexcept { Py_CLEAR(buffer_); }

private:
    void refill();  // with the lock held
    void refill_by_readinto();
    void take_readinto_chunk(Py_ssize_t n);
    void refill_by_read();

    PyObject* file_;
    bool use_readinto_;
    ReleasedLock& lock_;
    // The chunk: a bytearray of chunk_size bytes that no other object holds
    // or views while it is parsed without the lock, so Python can neither
    // write into it nor resize it meanwhile.
    PyObject* buffer_ = nullptr;
    const char* data_ = nullptr;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool ended_ = false;
};

}  // namespace vantros
