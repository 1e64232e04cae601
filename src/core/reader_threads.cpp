#include "reader_threads.hpp"

#include <algorithm>
#include <fcntl.h>
#include <new>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

// The address space that a reader thread may take beyond its stack: the
// malloc arena glibc reserves for a thread's first allocation (64 MiB on
// 64-bit systems, counted by an address-space limit although untouched) and
// its buffers. Once the address space is gone, a thread's first use of the
// thread-local storage of a library loaded at run time aborts the process
// inside glibc, so threads are started only while the limit leaves room.
constexpr std::uint64_t reader_thread_reserve_bytes = (std::uint64_t{65} << 20) + reader_stack_bytes;

// What a read keeps free of the address space for the rest of its work (the
// result, the read by one thread it may fall back to) when it starts threads.
constexpr std::uint64_t address_space_spare_bytes = std::uint64_t{256} << 20;

// The bytes this process has mapped (the first field of /proc/self/statm,
// in pages); none when it cannot be read.
std::optional<std::uint64_t> mapped_bytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::uint64_t pages = 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// How many of `wanted` threads the process's address-space limit, if it has
// one, leaves room for.
std::uint64_t threads_with_room(std::uint64_t wanted) noexcept {
    rlimit limit{};
    if (wanted == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    const std::optional<std::uint64_t> mapped = mapped_bytes();
    const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
    if (!mapped || cap <= *mapped || cap - *mapped <= address_space_spare_bytes) return 0;
    return std::min(wanted, (cap - *mapped - address_space_spare_bytes) / reader_thread_reserve_bytes);
}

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
    count = threads_with_room(count);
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
