#include "reader_threads.hpp"

#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/futex.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEL_ADDRESS_SANITIZER 1
#endif
#endif

// The reader threads are started with pthread_create, which alone can give
// them stacks of a chosen size. Built on a newer glibc (2.34 moved these
// functions into libc under a new version), the references are bound to the
// versions that every x86-64 glibc has, as a manylinux_2_28 wheel needs.
// (Not in a sanitized build, which is never a wheel and whose runtime
// intercepts them.)
#if defined(__GLIBC__) && defined(__x86_64__) && !defined(TARVEL_ADDRESS_SANITIZER)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_join,pthread_join@GLIBC_2.2.5");
__asm__(".symver pthread_attr_setstack,pthread_attr_setstack@GLIBC_2.2.5");
#endif

namespace tarvel {

namespace {

// The reader threads' stacks: what their work needs (a 64 KiB count buffer,
// a line reader with its 8 KiB buffer, the unwinder's frames) with room to
// spare, rather than the 8 MiB of a default thread, whose address space
// counts against a memory limit. They are mapped here and unmapped once
// their thread has ended (glibc keeps the stacks it maps in a cache), so
// that the read by one thread that may follow finds the room that it finds
// without threads. (A sanitizer's frames are larger.)
#if defined(TARVEL_ADDRESS_SANITIZER)
constexpr std::size_t reader_stack_bytes = std::size_t{4} << 20;
#else
constexpr std::size_t reader_stack_bytes = std::size_t{512} << 10;
#endif

// How long the calling thread waits for the other threads between two runs
// of the caller's check: Ctrl-C or a cancellation ends the read within it.
constexpr long wait_check_nanoseconds = 20'000'000;

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) noexcept {
    return reinterpret_cast<std::uint32_t*>(&word);
}

// A reader thread's stack, with a guard page at its low end; unmapped when
// it goes (after its thread has ended).
class ThreadStack {
public:
    ThreadStack() noexcept
        : base_(::mmap(nullptr, reader_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0)) {
        if (base_ != MAP_FAILED && ::mprotect(base_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
            ::munmap(base_, reader_stack_bytes);
            base_ = MAP_FAILED;
        }
    }
    ThreadStack(ThreadStack&& other) noexcept : base_(other.base_) { other.base_ = MAP_FAILED; }
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;
    ThreadStack& operator=(ThreadStack&&) = delete;
    ~ThreadStack() {
        if (base_ != MAP_FAILED) ::munmap(base_, reader_stack_bytes);
    }

    void* base() const noexcept { return base_ != MAP_FAILED ? base_ : nullptr; }

private:
    void* base_;
};

}  // namespace

struct ReaderThread {
    pthread_t thread;
    ThreadStack stack;
};

void wait_for_others(SharedWork& shared, const ReadOptions& options) {
    for (;;) {
        const std::uint32_t running = shared.running.load(std::memory_order_acquire);
        if (running == 0) return;
        timespec pause{0, wait_check_nanoseconds};
        ::syscall(SYS_futex, futex_word(shared.running), FUTEX_WAIT_PRIVATE, running, &pause, nullptr, 0);
        options.on_interrupt();
    }
}

void work_done(SharedWork& shared) noexcept {
    if (shared.running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ::syscall(SYS_futex, futex_word(shared.running), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
}

ReaderThreads::ReaderThreads() noexcept = default;

ReaderThreads::~ReaderThreads() { join(); }

void ReaderThreads::start(std::uint64_t count, void* (*entry)(void*), void* argument, SharedWork& shared) noexcept {
    try {
        pool_.reserve(count);
    } catch (const std::bad_alloc&) {
        return;
    }
    pthread_attr_t attributes;
    if (count == 0 || ::pthread_attr_init(&attributes) != 0) return;
    for (std::uint64_t t = 0; t < count; ++t) {
        ThreadStack stack;
        if (stack.base() == nullptr || ::pthread_attr_setstack(&attributes, stack.base(), reader_stack_bytes) != 0) {
            break;
        }
        shared.running.fetch_add(1, std::memory_order_relaxed);
        pthread_t thread;
        if (::pthread_create(&thread, &attributes, entry, argument) != 0) {
            shared.running.fetch_sub(1, std::memory_order_relaxed);
            break;
        }
        pool_.push_back({thread, std::move(stack)});
    }
    ::pthread_attr_destroy(&attributes);
}

void ReaderThreads::join() noexcept {
    for (ReaderThread& reader : pool_) ::pthread_join(reader.thread, nullptr);
    // (The stacks are unmapped after the joins.)
    pool_.clear();
}

}  // namespace tarvel
