#include "reader_threads.hpp"

#include <algorithm>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <optional>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <linux/futex.h>

#if defined(__SANITIZE_ADDRESS__)
#define TARVEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEL_ADDRESS_SANITIZER 1
#endif
#endif

// The pool's threads are started with pthread_create, which alone can give
// them stacks of a chosen size, and named by their starter (so that they
// show their name from their start). Built on a newer glibc (2.34 moved these
// functions into libc under a new version), the references are bound to the
// versions that every x86-64 glibc has, as a manylinux_2_28 wheel needs.
// (Not in a sanitized build, which is never a wheel and whose runtime
// intercepts them.)
#if defined(__GLIBC__) && defined(__x86_64__) && !defined(TARVEL_ADDRESS_SANITIZER)
__asm__(".symver pthread_create,pthread_create@GLIBC_2.2.5");
__asm__(".symver pthread_attr_setstack,pthread_attr_setstack@GLIBC_2.2.5");
__asm__(".symver pthread_setname_np,pthread_setname_np@GLIBC_2.12");
#endif

namespace tarvel {

namespace {

// The pool threads' stacks: what their work needs (a 64 KiB count buffer,
// a line reader with its 8 KiB buffer, the unwinder's frames) with room to
// spare, rather than the 8 MiB of a default thread, whose address space
// counts against a memory limit. They are mapped here, once per thread, and
// stay with it for the life of the process. (A sanitizer's frames are larger.)
#if defined(TARVEL_ADDRESS_SANITIZER)
constexpr std::size_t reader_stack_bytes = std::size_t{4} << 20;
#else
constexpr std::size_t reader_stack_bytes = std::size_t{512} << 10;
#endif

// The address space that a pool thread may take beyond its stack: the
// malloc arena glibc reserves for a thread's first allocation (64 MiB on
// 64-bit systems, counted by an address-space limit although untouched) and
// its buffers. Once the address space is gone, a thread's first use of the
// thread-local storage of a library loaded at run time aborts the process
// inside glibc, so threads are started only while the limit leaves room.
constexpr std::uint64_t reader_thread_reserve_bytes = (std::uint64_t{65} << 20) + reader_stack_bytes;

// What a read keeps free of the address space for the rest of its work (the
// result, the read by one thread it may fall back to) when it starts a pool
// thread.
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

// A stack for a pool thread, with a guard page at its low end; null when
// none can be mapped.
void* map_stack() noexcept {
    void* base = ::mmap(nullptr, reader_stack_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                        -1, 0);
    if (base == MAP_FAILED) return nullptr;
    if (::mprotect(base, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_NONE) != 0) {
        ::munmap(base, reader_stack_bytes);
        return nullptr;
    }
    return base;
}

void futex_wake(std::atomic<std::uint32_t>& word, int count) noexcept {
    ::syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The process's reader threads. Every count is kept under `lock`; the
// threads wait for a job on the futex word `wakes`, which a new job (or a
// place come free) raises. Never destroyed: at the interpreter's exit, reads
// of daemon threads may still be at work on it.
struct Pool {
    std::mutex lock;
    // The jobs that still want threads, oldest first.
    std::vector<PoolJob*> open;
    std::uint32_t threads = 0;  // started (and never ended)
    std::uint32_t working = 0;  // of them at a job
    std::uint32_t callers = 0;  // calling threads at the work of an open job
    std::atomic<std::uint32_t> wakes{0};

    // The threads at work with one more, within the job's CPUs.
    bool has_place(const PoolJob& job) const noexcept { return callers + working < job.cpu_count; }

    // The first job that wants a thread and has a place for one, taken by
    // the calling pool thread, counted in its shared.running; null for none.
    PoolJob* claim() noexcept {
        for (auto it = open.begin(); it != open.end(); ++it) {
            PoolJob* job = *it;
            if (!has_place(*job)) continue;
            if (--job->wanted == 0) open.erase(it);
            ++working;
            job->shared->running.fetch_add(1, std::memory_order_relaxed);
            return job;
        }
        return nullptr;
    }

    // Wakes up to `count` of the threads waiting for a job.
    void wake(std::uint32_t count) noexcept {
        const std::uint32_t idle = threads - working;
        if (count == 0 || idle == 0) return;
        wakes.fetch_add(1, std::memory_order_release);
        futex_wake(wakes, static_cast<int>(std::min<std::uint32_t>(count, std::min<std::uint32_t>(idle, INT_MAX))));
    }

    // Starts up to `count` more threads (no stack, no thread, no room under
    // an address-space limit: fewer).
    void start(std::uint32_t count) noexcept;
};

Pool* the_pool = nullptr;

// A fork copies the pool's counts but none of its threads: the child starts
// with an empty pool (the lock held across the fork keeps the counts whole).
void before_fork() noexcept {
    if (the_pool != nullptr) the_pool->lock.lock();
}
void after_fork_in_parent() noexcept {
    if (the_pool != nullptr) the_pool->lock.unlock();
}
void after_fork_in_child() noexcept {
    if (the_pool == nullptr) return;
    the_pool->open.clear();
    the_pool->threads = the_pool->working = the_pool->callers = 0;
    the_pool->wakes.store(0, std::memory_order_relaxed);
    the_pool->lock.unlock();
}

// The pool, started at the first call; null when it cannot be had.
Pool* pool() noexcept {
    static Pool* const started = [] {
        Pool* made = new (std::nothrow) Pool;
        if (made == nullptr) return made;
        try {
            made->open.reserve(64);
        } catch (const std::bad_alloc&) {
            delete made;
            return static_cast<Pool*>(nullptr);
        }
        the_pool = made;
        ::pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
        return made;
    }();
    return started;
}

// The name a pool thread shows in /proc/PID/task/TID/comm, ps and top.
constexpr char pool_thread_name[] = "tarvel-reader";

// A pool thread: takes the jobs in turn, running each on the CPUs of its
// calling thread, and waits for the next one while there is none.
void* pool_thread(void*) noexcept {
    Pool& pool = *the_pool;
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) CPU_ZERO(&cpus);
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        PoolJob* job = pool.claim();
        if (job == nullptr) {
            const std::uint32_t seen = pool.wakes.load(std::memory_order_acquire);
            held.unlock();
            ::syscall(SYS_futex, futex_word(pool.wakes), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
            held.lock();
            continue;
        }
        void (*const entry)(void*) = job->entry;
        void* const argument = job->argument;
        SharedWork& shared = *job->shared;
        const cpu_set_t wanted = job->cpus;
        held.unlock();
        if (!CPU_EQUAL(&cpus, &wanted) && ::sched_setaffinity(0, sizeof wanted, &wanted) == 0) cpus = wanted;
        entry(argument);
        held.lock();
        --pool.working;
        // (Under the lock: the calling thread takes it before its shared
        // work goes, so the wake never reaches memory that is gone.)
        if (shared.running.fetch_sub(1, std::memory_order_acq_rel) == 1) futex_wake(shared.running, 1);
    }
}

void Pool::start(std::uint32_t count) noexcept {
    count = static_cast<std::uint32_t>(threads_with_room(count));
    pthread_attr_t attributes;
    if (count == 0 || ::pthread_attr_init(&attributes) != 0) return;
    if (::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) {
        // The pool's threads take no signals sent to the process (they start
        // with them blocked): those go to the threads that handle them. (A
        // fault's signal stays open to a sanitizer's report.)
        sigset_t blocked, kept;
        ::sigfillset(&blocked);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
            ::sigdelset(&blocked, fault);
        }
        ::sigprocmask(SIG_BLOCK, &blocked, &kept);
        for (std::uint32_t t = 0; t < count; ++t) {
            void* stack = map_stack();
            if (stack == nullptr) break;
            pthread_t thread;
            if (::pthread_attr_setstack(&attributes, stack, reader_stack_bytes) != 0 ||
                ::pthread_create(&thread, &attributes, &pool_thread, nullptr) != 0) {
                ::munmap(stack, reader_stack_bytes);
                break;
            }
            ::pthread_setname_np(thread, pool_thread_name);
            ++threads;
        }
        ::sigprocmask(SIG_SETMASK, &kept, nullptr);
    }
    ::pthread_attr_destroy(&attributes);
}

}  // namespace

void wait_for_others(SharedWork& shared, const ReadOptions& options) {
    for (;;) {
        const std::uint32_t running = shared.running.load(std::memory_order_acquire);
        options.on_interrupt();
        if (running == 0) return;
        timespec pause{0, wait_check_nanoseconds};
        ::syscall(SYS_futex, futex_word(shared.running), FUTEX_WAIT_PRIVATE, running, &pause, nullptr, 0);
    }
}

PoolHelpers::PoolHelpers(std::uint64_t wanted, void (*entry)(void*), void* argument, SharedWork& shared) noexcept {
    if (wanted == 0) return;
    if (::sched_getaffinity(0, sizeof job_.cpus, &job_.cpus) != 0) return;
    const int cpu_count = CPU_COUNT(&job_.cpus);
    if (cpu_count <= 1) return;
    Pool* const shared_pool = pool();
    if (shared_pool == nullptr) return;
    Pool& pool = *shared_pool;
    job_.entry = entry;
    job_.argument = argument;
    job_.shared = &shared;
    job_.cpu_count = static_cast<std::uint32_t>(cpu_count);
    job_.wanted = std::min<std::uint64_t>(wanted, job_.cpu_count - 1);
    const std::lock_guard<std::mutex> held(pool.lock);
    try {
        pool.open.push_back(&job_);
    } catch (const std::bad_alloc&) {
        return;
    }
    asked_ = job_.open = true;
    ++pool.callers;
    // The threads that may join now: those waiting, and new ones while the
    // pool has fewer than the job's CPUs less one (the calling thread's).
    const std::uint32_t busy = pool.callers + pool.working;
    // (job_.wanted is below job_.cpu_count.)
    const auto wanted_now = static_cast<std::uint32_t>(job_.wanted);
    const std::uint32_t places = busy < job_.cpu_count ? std::min(wanted_now, job_.cpu_count - busy) : 0;
    const std::uint32_t idle = pool.threads - pool.working;
    if (places > idle && pool.threads + 1 < job_.cpu_count) {
        pool.start(std::min(places - idle, job_.cpu_count - 1 - pool.threads));
    }
    pool.wake(places);
}

PoolHelpers::~PoolHelpers() { join(); }

void PoolHelpers::close() noexcept {
    if (!job_.open) return;
    Pool& pool = *the_pool;
    const std::lock_guard<std::mutex> held(pool.lock);
    job_.open = false;
    const auto listed = std::find(pool.open.begin(), pool.open.end(), &job_);
    if (listed != pool.open.end()) pool.open.erase(listed);
    --pool.callers;
    // The calling thread's place has come free for another job's thread.
    if (!pool.open.empty()) pool.wake(1);
}

void PoolHelpers::join() noexcept {
    if (!asked_) return;
    close();
    SharedWork& shared = *job_.shared;
    for (;;) {
        const std::uint32_t running = shared.running.load(std::memory_order_acquire);
        if (running == 0) break;
        ::syscall(SYS_futex, futex_word(shared.running), FUTEX_WAIT_PRIVATE, running, nullptr, nullptr, 0);
    }
    // The last thread woke this one under the lock: once it is had, that
    // thread is done with the shared work.
    const std::lock_guard<std::mutex> held(the_pool->lock);
    asked_ = false;
}

}  // namespace tarvel
