#include "module_stdout.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "failure_words.hpp"
#include "fd_write.hpp"
#include "module_failure.hpp"

namespace tarvel {

namespace {

class StdoutWriter {
public:
    void write(std::initializer_list<std::string_view> pieces, const InterruptCheck& on_interrupt) {
        std::unique_lock<std::mutex> lock(lock_);
        // The caller's check runs with the writer's lock let go, so that a
        // signal handler that lets another thread write does not wait on it.
        Unlocked unlocked{&lock, &on_interrupt};
        const InterruptCheck check{on_interrupt.check != nullptr ? &Unlocked::run : nullptr, &unlocked};
        for (std::string_view piece : pieces) add(piece, check);
    }

private:
    static constexpr std::size_t capacity = 1024;

    struct Unlocked {
        std::unique_lock<std::mutex>* lock;
        const InterruptCheck* check;

        static void run(void* context) {
            auto* unlocked = static_cast<Unlocked*>(context);
            unlocked->lock->unlock();
            (*unlocked->check)();  // a throw leaves the lock let go
            unlocked->lock->lock();
        }
    };

    void add(std::string_view piece, const InterruptCheck& check) {
        std::size_t last_lf = piece.rfind('\n');
        if (last_lf != std::string_view::npos) {
            // Everything up to the last line feed goes out now, with what the
            // buffer held before it.
            std::string_view head = piece.substr(0, last_lf + 1);
            if (used_ + head.size() <= capacity) {
                buffer(head);
                flush(check);
            } else {
                flush(check);
                emit(head, check);
            }
            piece.remove_prefix(last_lf + 1);
        }
        if (piece.empty()) return;
        if (used_ + piece.size() > capacity) flush(check);
        if (piece.size() > capacity) {
            emit(piece, check);
        } else {
            buffer(piece);
        }
    }

    void buffer(std::string_view text) noexcept {
        std::memcpy(buffer_ + used_, text.data(), text.size());
        used_ += text.size();
    }

    // Writes out what the buffer holds, from a copy: while the check runs,
    // another thread may use the buffer.
    void flush(const InterruptCheck& check) {
        char pending[capacity];
        const std::size_t n = used_;
        std::memcpy(pending, buffer_, n);
        used_ = 0;
        emit(std::string_view(pending, n), check);
    }

    static void emit(std::string_view text, const InterruptCheck& check) {
        const int error = write_fully(1, text, check);
        if (error == 0 || error == EBADF) return;  // EBADF: standard output closed, dropped
        FailureFacts facts;
        facts.kind = FailureKind::NoticeFailed;
        facts.os_error = error;
        throw ModuleFailure(failure_message(facts, {}));
    }

    std::mutex lock_;
    char buffer_[capacity];
    std::size_t used_ = 0;
};

}  // namespace

void module_stdout(std::initializer_list<std::string_view> pieces, const InterruptCheck& on_interrupt) {
    // Created on first use and kept for the life of the process.
    static StdoutWriter* writer = new StdoutWriter();
    writer->write(pieces, on_interrupt);
}

}  // namespace tarvel
