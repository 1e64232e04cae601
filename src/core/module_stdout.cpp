/*
 * Writes text to descriptor 1 through one process-wide buffer that holds an unfinished line until
 * its line feed comes or space runs out. A call passes its pieces in order under one lock, so
 * pieces of concurrent calls do not mix. Whole lines go out at once, and a failed write throws
 * ReadFailure.
 */
#include "module_stdout.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "failure.hpp"
#include "io_error.hpp"
#include "message_texts.hpp"

namespace tarvel {

namespace {

class StdoutWriter {
public:
    void write(std::initializer_list<std::string_view> pieces) {
        std::lock_guard<std::mutex> guard(lock_);
        for (std::string_view piece : pieces) add(piece);
    }

private:
    static constexpr std::size_t capacity = 1024;

    void add(std::string_view piece) {
        std::size_t last_lf = piece.rfind('\n');
        if (last_lf != std::string_view::npos) {
            // Everything up to the last line feed goes out now, with what the
            // buffer held before it.
            std::string_view head = piece.substr(0, last_lf + 1);
            // Joined in the buffer, old text and new lines go out in one write: with 1000 bytes
            // held, a head of 24 fits, while one of 25 is emitted after a flush.
            if (used_ + head.size() <= capacity) {
                buffer(head);
                flush();
            } else {
                flush();
                emit(head);
            }
            piece.remove_prefix(last_lf + 1);
        }
        if (piece.empty()) return;
        if (used_ + piece.size() > capacity) flush();
        // Such a piece also met the condition above, so the buffer is already empty and order is
        // kept.
        if (piece.size() > capacity) {
            emit(piece);
        } else {
            buffer(piece);
        }
    }

    // The caller must have checked that the text fits, as nothing here does.
    void buffer(std::string_view text) noexcept {
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    void flush() {
        std::size_t n = used_;
        // Reset before emit, which may throw: text that failed is then not sent again by the next
        // flush.
        used_ = 0;
        emit(std::string_view(buffer_, n));
    }

    static void emit(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(1, text.data(), text.size());
            if (n >= 0) {
                // A write may take only part of the text; the loop sends the rest.
                text.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            int error = errno;
            if (error == EINTR) continue;
            if (error == EBADF) return;  // standard output closed: dropped
            throw ReadFailure(failure_message(texts::stdout_failed, os_error_text_and_number(error)));
        }
    }

    std::mutex lock_;
    char buffer_[capacity];
    std::size_t used_ = 0;
};

}  // namespace

void module_stdout(std::initializer_list<std::string_view> pieces) {
    // Created on first use and kept for the life of the process.
    static StdoutWriter* writer = new StdoutWriter();
    writer->write(pieces);
}

}  // namespace tarvel
