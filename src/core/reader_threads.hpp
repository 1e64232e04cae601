// The threads of a read split into pieces of work (parallel_read.cpp): the
// calling thread and reader threads on small stacks of their own take the
// pieces in turn; the calling thread runs the caller's interrupt check while
// it works and while it waits for the others, and a failed or ended piece
// ends the work that is no longer wanted.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "read_options.hpp"

namespace tarvel {

// A thread's work is no longer wanted: an earlier piece failed, or the read
// is being ended.
struct Abandoned {};

// What the threads of one read share.
struct SharedWork {
    std::atomic<std::uint64_t> next{0};
    // The earliest piece that failed so far.
    std::atomic<std::uint64_t> first_failed{UINT64_MAX};
    // Set when the calling thread's interrupt check threw: everything ends.
    std::atomic<bool> stopped{false};
    // Another thread's work ended with an exception other than ReadFailure
    // (memory ran out): the read by one thread tells.
    std::atomic<bool> other_failed{false};
    // The other threads still at work; a futex word, which the last one wakes.
    std::atomic<std::uint32_t> running{0};
    // Bytes the calling thread has done since its check last ran.
    std::uint64_t caller_bytes = 0;

    void failed(std::uint64_t index) noexcept {
        std::uint64_t seen = first_failed.load(std::memory_order_relaxed);
        while (index < seen && !first_failed.compare_exchange_weak(seen, index, std::memory_order_relaxed)) {
        }
    }
};

// The interrupt check of one thread's work on piece `index`: ends it when
// it is no longer wanted; on the calling thread, also the caller's own check,
// whose exception ends the whole read (run_on_threads passes it on).
struct WorkCheck {
    SharedWork* shared;
    std::uint64_t index;
    const ReadOptions* caller;  // null on the other threads

    // Throws Abandoned when the work is no longer wanted.
    void abandon_if_unwanted() const {
        if (shared->stopped.load(std::memory_order_relaxed) ||
            shared->first_failed.load(std::memory_order_relaxed) < index) {
            throw Abandoned{};
        }
    }

    static void run(void* context) {
        const auto& self = *static_cast<const WorkCheck*>(context);
        self.abandon_if_unwanted();
        if (self.caller != nullptr) self.caller->on_interrupt();
    }

    // The check as an InterruptCheck.
    InterruptCheck as_interrupt_check() const noexcept { return {&WorkCheck::run, const_cast<WorkCheck*>(this)}; }
};

// How often a thread looks at the check while it reads, when the caller's
// options do not say.
inline constexpr std::uint64_t check_every_bytes = std::uint64_t{1} << 20;

// How often the calling thread runs the caller's check while it reads.
inline std::uint64_t caller_check_bytes(const ReadOptions& options) noexcept {
    return options.check_every_bytes != 0 ? options.check_every_bytes : check_every_bytes;
}

// Waits until the other threads have ended, running the caller's check
// meanwhile, often enough that Ctrl-C or a cancellation ends the read within
// a moment (its exception is thrown on).
void wait_for_others(SharedWork& shared, const ReadOptions& options);

// Lowers the count of threads at work; the last one wakes the waiting caller.
void work_done(SharedWork& shared) noexcept;

struct ReaderThread;

// The reader threads of one run, each on a stack of its own, mapped for it
// and unmapped once it has ended.
class ReaderThreads {
public:
    ReaderThreads() noexcept;
    ReaderThreads(const ReaderThreads&) = delete;
    ReaderThreads& operator=(const ReaderThreads&) = delete;
    ~ReaderThreads();

    // Starts up to `count` threads that run entry(argument), counting each in
    // shared.running. (No thread, no memory for one, or no room for one under
    // an address-space limit: fewer threads, and the calling thread does their work.)
    void start(std::uint64_t count, void* (*entry)(void*), void* argument, SharedWork& shared) noexcept;

    // Waits for every thread started to end, and unmaps their stacks.
    void join() noexcept;

private:
    std::vector<ReaderThread> pool_;
};

template <class Loop>
struct ThreadStart {
    Loop* loop;
    SharedWork* shared;
};

// A reader thread: the loop, then the count of threads at work lowered.
template <class Loop>
void* reader_thread(void* argument) noexcept {
    const auto& start = *static_cast<const ThreadStart<Loop>*>(argument);
    (*start.loop)(false);
    work_done(*start.shared);
    return nullptr;
}

// Runs work(i, check) for i = 0 .. count - 1, each index once, on `threads`
// threads (the calling one included) that take the next index in turn, until
// all are taken or the read is stopped. `work` throws Abandoned for work
// no longer wanted; any other exception on another thread stops the work and
// sets other_failed, and one on the calling thread (its check's, or memory)
// stops the work and is thrown on once the other threads have ended. (No
// std::exception_ptr: its copies need a newer C++ runtime than the module's
// oldest.) The caller's check also runs between two pieces of the calling
// thread's work once `caller_every` bytes (`bytes(i)`) are done, and while
// the calling thread waits for the others once its own work is done.
template <class Work, class Bytes>
void run_on_threads(unsigned threads, std::uint64_t count, SharedWork& shared, const ReadOptions& options, Work&& work,
                    Bytes&& bytes) {
    shared.next.store(0);
    const std::uint64_t caller_every = caller_check_bytes(options);
    auto loop = [&](bool on_caller) {
        for (;;) {
            if (shared.stopped.load(std::memory_order_relaxed)) return;
            const std::uint64_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            WorkCheck check{&shared, i, on_caller ? &options : nullptr};
            try {
                if (on_caller && shared.caller_bytes >= caller_every) {
                    shared.caller_bytes = 0;
                    WorkCheck::run(&check);
                }
                work(i, check);
            } catch (const Abandoned&) {
            } catch (...) {
                if (on_caller) throw;
                shared.other_failed.store(true, std::memory_order_relaxed);
                shared.stopped.store(true, std::memory_order_relaxed);
                return;
            }
            if (on_caller) shared.caller_bytes += bytes(i);
        }
    };
    ThreadStart<decltype(loop)> start{&loop, &shared};
    ReaderThreads others;
    others.start(std::min<std::uint64_t>(threads, count) - 1, &reader_thread<decltype(loop)>, &start, shared);
    try {
        loop(true);
        wait_for_others(shared, options);
    } catch (...) {
        shared.stopped.store(true, std::memory_order_relaxed);
        others.join();
        throw;
    }
    others.join();
}

}  // namespace tarvel
