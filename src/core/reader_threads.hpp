// The threads of a read split into pieces of work (parallel_read.cpp): the
// calling thread and the reader threads that the process's pool lends it
// take the pieces in turn; the calling thread runs the caller's interrupt
// check while it works and while it waits for the others, and a failed or
// ended piece ends the work that is no longer wanted.
//
// The pool is one per process, started lazily and shared by every read in
// it: together with the calling threads at work, its threads never
// outnumber the CPUs that the calling thread may run on, so that reads from
// many threads at once (or from read_many's workers) share the cores rather
// than each starting a thread per core. A read never waits for the pool:
// when its threads are busy, the calling thread does the work itself, and
// pool threads that come free later join in.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <sched.h>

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
// a moment (its exception is thrown on), and once they have: the check sees
// all the work done (a caller that shows the read's progress shows it),
// whichever thread ended last.
void wait_for_others(SharedWork& shared, const ReadOptions& options);

// One read's call for the pool's threads: up to `wanted` of them run
// entry(argument), each counted in shared.running while it does, on the
// CPUs the calling thread may run on.
struct PoolJob {
    void (*entry)(void*) = nullptr;
    void* argument = nullptr;
    SharedWork* shared = nullptr;
    std::uint64_t wanted = 0;
    // The CPUs the calling thread may run on, and how many: no more threads
    // than that are at work when one of the pool's joins.
    cpu_set_t cpus{};
    std::uint32_t cpu_count = 1;
    bool open = false;  // in the pool's list, its calling thread counted at work
};

// The pool's threads that help one run: asked for at construction, no more
// of them joining once closed, and all that joined ended once joined.
class PoolHelpers {
public:
    // Asks for up to `wanted` threads that run entry(argument) (fewer, or
    // none, when the pool has no more to lend: the calling thread does their
    // work; threads that come free while the job is open join it).
    PoolHelpers(std::uint64_t wanted, void (*entry)(void*), void* argument, SharedWork& shared) noexcept;
    PoolHelpers(const PoolHelpers&) = delete;
    PoolHelpers& operator=(const PoolHelpers&) = delete;
    ~PoolHelpers();

    // No more threads join the work: the calling thread has taken the last
    // piece, or the work is stopped.
    void close() noexcept;

    // close(), then waits for the threads that joined to end (without the
    // caller's check: they end at their next look at it once stopped).
    void join() noexcept;

private:
    PoolJob job_;
    bool asked_ = false;
};

// A pool thread's work: the loop of the other threads.
template <class Loop>
void pool_work(void* loop) noexcept {
    (*static_cast<Loop*>(loop))(false);
}

// Runs work(i, check) for i = 0 .. count - 1, each index once, on up to
// `threads` threads (the calling one included, the others lent by the pool
// as it can) that take the next index in turn, until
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
    const std::uint64_t helpers = std::max<std::uint64_t>(std::min<std::uint64_t>(threads, count), 1) - 1;
    PoolHelpers others(helpers, &pool_work<decltype(loop)>, &loop, shared);
    try {
        loop(true);
        others.close();
        wait_for_others(shared, options);
    } catch (...) {
        shared.stopped.store(true, std::memory_order_relaxed);
        others.join();
        throw;
    }
    others.join();
}

}  // namespace tarvel
