#include "parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <pthread.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include <linux/futex.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "block_range.hpp"
#include "line_reader.hpp"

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

// Bytes [begin, end) of an open file, read with pread(), which leaves the
// descriptor's offset alone, so that the threads share one descriptor. An
// interrupted read runs the options' check and is repeated.
class RangeSource final : public ByteSource {
public:
    RangeSource(int fd, std::uint64_t begin, std::uint64_t end, const ReadOptions& options) noexcept
        : fd_(fd), position_(begin), end_(end), options_(options) {}

    std::ptrdiff_t read(char* buffer, std::size_t size) override {
        if (position_ >= end_) return 0;
        size = static_cast<std::size_t>(std::min<std::uint64_t>(size, end_ - position_));
        for (;;) {
            const ssize_t n = ::pread(fd_, buffer, size, static_cast<off_t>(position_));
            if (n >= 0) {
                if (n == 0) ended_early_ = true;
                position_ += static_cast<std::uint64_t>(n);
                return n;
            }
            const int error = errno;
            if (error != EINTR) return -error;
            options_.on_interrupt();
        }
    }

    // The file ended before `end`: it was cut short since its size was taken.
    bool ended_early() const noexcept { return ended_early_; }

private:
    int fd_;
    std::uint64_t position_;
    std::uint64_t end_;
    const ReadOptions& options_;
    bool ended_early_ = false;
};

std::uint64_t count_line_feeds(const char* data, std::size_t size) noexcept {
    std::uint64_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    while (size - i >= 16) {
        // Up to 255 rounds of 16 bytes in byte counters, then summed.
        __m128i counters = _mm_setzero_si128();
        const std::size_t rounds = std::min<std::size_t>((size - i) / 16, 255);
        for (std::size_t k = 0; k < rounds; ++k, i += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
            counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(bytes, lf));
        }
        const __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
        count += static_cast<std::uint64_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::uint64_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    }
#endif
    for (; i < size; ++i) count += data[i] == '\n';
    return count;
}

// A thread's work is no longer wanted: an earlier stretch failed, or the
// read is being ended.
struct Abandoned {};

struct Shared {
    std::atomic<std::uint64_t> next{0};
    // The earliest stretch that failed so far.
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

// The interrupt check of one thread's work on stretch `index`: ends it when
// it is no longer wanted; on the calling thread, also the caller's own check,
// whose exception ends the whole read (run_on_threads passes it on).
struct StretchCheck {
    Shared* shared;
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
        const auto& self = *static_cast<const StretchCheck*>(context);
        self.abandon_if_unwanted();
        if (self.caller != nullptr) self.caller->on_interrupt();
    }
};

// How often a thread looks at the check while it reads, when the caller's
// options do not say.
constexpr std::uint64_t check_every_bytes = std::uint64_t{1} << 20;

// How often the calling thread runs the caller's check while it reads.
std::uint64_t caller_check_bytes(const ReadOptions& options) noexcept {
    return options.check_every_bytes != 0 ? options.check_every_bytes : check_every_bytes;
}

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

// Waits until the other threads have ended, running the caller's check
// every wait_check_nanoseconds meanwhile (its exception is thrown on).
void wait_for_others(Shared& shared, const ReadOptions& options) {
    for (;;) {
        const std::uint32_t running = shared.running.load(std::memory_order_acquire);
        if (running == 0) return;
        timespec pause{0, wait_check_nanoseconds};
        ::syscall(SYS_futex, futex_word(shared.running), FUTEX_WAIT_PRIVATE, running, &pause, nullptr, 0);
        options.on_interrupt();
    }
}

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

// How many of `wanted` further threads the process's address-space limit,
// if it has one, leaves room for.
std::uint64_t threads_with_room(std::uint64_t wanted) noexcept {
    rlimit limit{};
    if (wanted == 0 || ::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
    // The first field of statm: the pages mapped.
    std::uint64_t pages = 0;
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[64];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return 0;
    for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    const std::uint64_t mapped = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t cap = static_cast<std::uint64_t>(limit.rlim_cur);
    if (cap <= mapped || cap - mapped <= address_space_spare_bytes) return 0;
    return std::min(wanted, (cap - mapped - address_space_spare_bytes) / reader_thread_reserve_bytes);
}

template <class Loop>
struct ThreadStart {
    Loop* loop;
    Shared* shared;
};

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

struct ReaderThread {
    pthread_t thread;
    ThreadStack stack;
};

// A reader thread: the loop, then the count of threads at work lowered.
template <class Loop>
void* reader_thread(void* argument) noexcept {
    const auto& start = *static_cast<const ThreadStart<Loop>*>(argument);
    (*start.loop)(false);
    if (start.shared->running.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        ::syscall(SYS_futex, futex_word(start.shared->running), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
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
void run_on_threads(unsigned threads, std::uint64_t count, Shared& shared, const ReadOptions& options, Work&& work,
                    Bytes&& bytes) {
    shared.next.store(0);
    const std::uint64_t caller_every = caller_check_bytes(options);
    auto loop = [&](bool on_caller) {
        for (;;) {
            if (shared.stopped.load(std::memory_order_relaxed)) return;
            const std::uint64_t i = shared.next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            StretchCheck check{&shared, i, on_caller ? &options : nullptr};
            try {
                if (on_caller && shared.caller_bytes >= caller_every) {
                    shared.caller_bytes = 0;
                    StretchCheck::run(&check);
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
    // (No thread, or no memory for one: fewer threads do the same work.)
    std::vector<ReaderThread> pool;
    std::uint64_t others = threads_with_room(std::min<std::uint64_t>(threads, count) - 1);
    try {
        pool.reserve(others);
    } catch (const std::bad_alloc&) {
        others = 0;
    }
    ThreadStart<decltype(loop)> start{&loop, &shared};
    pthread_attr_t attributes;
    if (others != 0 && ::pthread_attr_init(&attributes) == 0) {
        for (std::uint64_t t = 0; t < others; ++t) {
            ThreadStack stack;
            if (stack.base() == nullptr || ::pthread_attr_setstack(&attributes, stack.base(), reader_stack_bytes) != 0) {
                break;
            }
            shared.running.fetch_add(1, std::memory_order_relaxed);
            pthread_t thread;
            if (::pthread_create(&thread, &attributes, &reader_thread<decltype(loop)>, &start) != 0) {
                shared.running.fetch_sub(1, std::memory_order_relaxed);
                break;
            }
            pool.push_back({thread, std::move(stack)});
        }
        ::pthread_attr_destroy(&attributes);
    }
    // (The stacks are unmapped with the pool, after the joins.)
    auto join = [&] {
        for (ReaderThread& reader : pool) ::pthread_join(reader.thread, nullptr);
    };
    try {
        loop(true);
        wait_for_others(shared, options);
    } catch (...) {
        shared.stopped.store(true, std::memory_order_relaxed);
        join();
        throw;
    }
    join();
}

ReadOptions stretch_options(const StretchCheck& check, const ReadOptions& options) {
    ReadOptions stretch;
    stretch.reporting = Reporting::silent;
    stretch.on_interrupt = {&StretchCheck::run, const_cast<StretchCheck*>(&check)};
    stretch.check_every_bytes = check.caller != nullptr ? caller_check_bytes(options) : check_every_bytes;
    return stretch;
}

// The lines of the file after the header, counted by stretches of
// range_bytes bytes: feeds[r] line feeds in stretch r, last[r] its last byte.
struct LineCount {
    std::vector<std::uint64_t> feeds;
    std::vector<char> last;
    bool failed = false;
};

// Where newline `wanted` (counted from 1, from `from` on) lies: scans from
// `from`, running the caller's check as a read by one thread does; none
// when the file ends first (it changed since its lines were counted) or a
// read fails (`why` tells which).
std::optional<std::uint64_t> find_line_feed(int fd, std::uint64_t from, std::uint64_t wanted, std::uint64_t end,
                                           std::vector<char>& buffer, const ReadOptions& options,
                                           ParallelFallback& why) {
    std::uint64_t position = from;
    std::uint64_t since_check = 0;
    while (position < end) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position));
        const ssize_t n = ::pread(fd, buffer.data(), size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            options.on_interrupt();
            continue;
        }
        if (n <= 0) {
            why = n == 0 ? ParallelFallback::file_changed : ParallelFallback::read_error;
            return std::nullopt;
        }
        since_check += static_cast<std::uint64_t>(n);
        if (since_check >= caller_check_bytes(options)) {
            since_check = 0;
            options.on_interrupt();
        }
        const char* p = buffer.data();
        const char* const stop = p + n;
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(stop - p))) {
            const char* at = static_cast<const char*>(lf);
            if (--wanted == 0) return position + static_cast<std::uint64_t>(at - buffer.data());
            p = at + 1;
        }
        position += static_cast<std::uint64_t>(n);
    }
    why = ParallelFallback::file_changed;
    return std::nullopt;
}

// A stretch of whole blocks: bytes [begin, end), its first block's index.
struct Stretch {
    std::uint64_t first_block;
    std::uint64_t begin;
    std::uint64_t end;
};

struct StretchOutcome {
    std::uint64_t blocks = 0;
    bool done = false;
    std::optional<ReadFailure> failure;
    bool cut_off = false;  // the failure was handed back by a partial read
    bool changed = false;  // the bytes disagree with the counted lines
};

// True when the byte before `begin` is a line feed, as the counted lines
// said it is where a stretch begins (else the file changed, or the read failed).
bool line_starts_at(int fd, std::uint64_t begin, const ReadOptions& options) {
    char before = 0;
    RangeSource source(fd, begin - 1, begin, options);
    return source.read(&before, 1) == 1 && before == '\n';
}

// Frees the matrix unless it is handed on.
struct FreeOnExit {
    float* data;
    ~FreeOnExit() { std::free(data); }
};

// The read after the header (which ends after `header_lines` lines,
// `header_end` bytes into the file) by the plan's threads; none where the
// read by one thread must tell the outcome (`stats` says why).
std::optional<PlotMatrix> read_stretches(int fd, std::string_view path, const ReadOptions& options,
                                         const MatrixRequest& request, const ParallelPlan& plan, std::uint64_t size,
                                         PlotMatrix& result, std::uint64_t header_end, std::uint64_t header_lines,
                                         ParallelStats& stats) {
    auto by_one_thread = [&stats](ParallelFallback why) -> std::optional<PlotMatrix> {
        stats.fallback = why;
        return std::nullopt;
    };
    const std::uint64_t count = result.parameter_count;
    const std::uint64_t block_lines = lines_per_block(count);
    std::optional<std::uint64_t> width = request.n_digits;
    if (!width) {
        RangeSource source(fd, header_end, size, options);
        LineReader reader(source, path, options);
        reader.resume_at(header_lines, header_end);
        width = infer_width(reader, count);
        // A first block that does not give a width fails, or ends the read,
        // as the read by one thread tells.
        if (!width) return by_one_thread(ParallelFallback::no_width);
    }
    if (header_end >= size) return by_one_thread(ParallelFallback::one_stretch);

    // The line feeds after the header, by stretches of range_bytes.
    const std::uint64_t body = size - header_end;
    const std::uint64_t range_bytes =
        plan.range_bytes != 0 ? plan.range_bytes
                              : std::max<std::uint64_t>(body / (std::uint64_t{plan.threads} * 4), std::uint64_t{1} << 20);
    const std::uint64_t ranges = (body + range_bytes - 1) / range_bytes;
    LineCount lines;
    // (Sized with resize(): its check of the size throws length_error, known
    // to the oldest C++ runtimes the module supports, where a sized
    // constructor's would throw bad_array_new_length.)
    lines.feeds.resize(ranges);
    lines.last.resize(ranges);
    Shared shared;
    auto range_begin = [&](std::uint64_t r) { return header_end + r * range_bytes; };
    auto range_size = [&](std::uint64_t r) { return std::min(range_bytes, size - range_begin(r)); };
    std::atomic<bool> count_failed{false};
    std::atomic<bool> count_short{false};
    const std::uint64_t caller_every = caller_check_bytes(options);
    run_on_threads(
        plan.threads, ranges, shared, options,
        [&](std::uint64_t r, const StretchCheck& check) {
            char buffer[std::size_t{1} << 16];
            std::uint64_t position = range_begin(r);
            const std::uint64_t end = position + range_size(r);
            std::uint64_t feeds = 0;
            std::uint64_t since_check = 0;
            while (position < end) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - position));
                const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(position));
                if (n < 0 && errno == EINTR) {
                    StretchCheck::run(const_cast<StretchCheck*>(&check));
                    continue;
                }
                if (n <= 0) {
                    (n == 0 ? count_short : count_failed).store(true, std::memory_order_relaxed);
                    return;
                }
                feeds += count_line_feeds(buffer, static_cast<std::size_t>(n));
                position += static_cast<std::uint64_t>(n);
                if (position == end) lines.last[r] = buffer[static_cast<std::size_t>(n) - 1];
                // Every thread ends work no longer wanted at once; the calling
                // thread also runs the caller's check as a read by one thread does.
                since_check += static_cast<std::uint64_t>(n);
                if (check.caller == nullptr) {
                    check.abandon_if_unwanted();
                } else if (since_check >= caller_every) {
                    since_check = 0;
                    StretchCheck::run(const_cast<StretchCheck*>(&check));
                }
            }
            lines.feeds[r] = feeds;
        },
        range_size);
    // A read error, a file cut short, no memory: the read by one thread tells.
    if (count_failed.load()) return by_one_thread(ParallelFallback::read_error);
    if (count_short.load()) return by_one_thread(ParallelFallback::file_changed);
    if (shared.other_failed.load()) return by_one_thread(ParallelFallback::memory);

    // Each range's first block start: the block b whose leading line starts
    // at or after the range's first byte, after line feed b * block_lines.
    std::vector<std::uint64_t> before;  // line feeds before each range
    before.resize(ranges + 1);
    for (std::uint64_t r = 0; r < ranges; ++r) before[r + 1] = before[r] + lines.feeds[r];
    const std::uint64_t feeds = before[ranges];
    std::vector<Stretch> stretches{{0, header_end, size}};
    std::vector<char> scan_buffer;
    scan_buffer.resize(std::size_t{1} << 16);
    for (std::uint64_t r = 1; r < ranges; ++r) {
        // Line feeds before the range's first byte's predecessor.
        const std::uint64_t earlier = before[r] - (lines.last[r - 1] == '\n' ? 1 : 0);
        const std::uint64_t block = earlier / block_lines + 1;
        if (block <= stretches.back().first_block) continue;
        if (block > feeds / block_lines) break;
        ParallelFallback why = ParallelFallback::none;
        const std::optional<std::uint64_t> lf =
            find_line_feed(fd, range_begin(r) - 1, block * block_lines - earlier, size, scan_buffer, options, why);
        if (!lf) return by_one_thread(why);
        if (*lf + 1 >= size) break;
        stretches.back().end = *lf + 1;
        stretches.push_back({block, *lf + 1, size});
    }
    stats.stretches = stretches.size();
    if (stretches.size() < 2) return by_one_thread(ParallelFallback::one_stretch);

    // The matrix, sized for every block that starts in the file.
    const std::uint64_t line_total = feeds + (lines.last[ranges - 1] != '\n' ? 1 : 0);
    const std::uint64_t block_starts = line_total / block_lines + (line_total % block_lines != 0 ? 1 : 0);
    const std::uint64_t capacity = kept_blocks_below(request, block_starts);
    const std::size_t rows = result.columns.size();
    if (capacity != 0 && rows > SIZE_MAX / sizeof(float) / capacity) throw std::bad_alloc();
    FreeOnExit matrix{nullptr};
    if (capacity != 0) {
        matrix.data = static_cast<float*>(std::malloc(rows * static_cast<std::size_t>(capacity) * sizeof(float)));
        if (matrix.data == nullptr) throw std::bad_alloc();
    }
    BlockRangeTarget target;
    target.rows.assign(count, nullptr);
    // A kept parameter's row is never null, also when no block is kept (then
    // it is never written): null would mean that its fields are not read.
    float no_block_kept = 0.0f;
    for (std::size_t r = 0; r < rows; ++r) {
        target.rows[result.columns[r]] =
            capacity != 0 ? matrix.data + r * static_cast<std::size_t>(capacity) : &no_block_kept;
    }
    target.capacity = capacity;
    target.block_start = request.block_start;
    target.block_stop = request.block_stop;
    target.block_step = request.block_step;
    // Stretch i holds blocks first_block .. block_end(i) - 1 by the count.
    auto block_end = [&](std::size_t i) {
        return i + 1 < stretches.size() ? stretches[i + 1].first_block : block_starts;
    };

    plan.between_passes();

    // The stretches, in parallel, each into its own blocks of the matrix.
    // Each checks that it starts after a line feed and holds no block beyond
    // its own; what it read is compared with the count below.
    std::vector<StretchOutcome> outcomes;
    outcomes.resize(stretches.size());
    run_on_threads(
        plan.threads, stretches.size(), shared, options,
        [&](std::uint64_t i, const StretchCheck& check) {
            const Stretch& stretch = stretches[i];
            StretchOutcome& outcome = outcomes[i];
            const ReadOptions stretch_read = stretch_options(check, options);
            RangeSource source(fd, stretch.begin, stretch.end, stretch_read);
            try {
                if (i != 0 && !line_starts_at(fd, stretch.begin, stretch_read)) throw FileChanged{};
                LineReader reader(source, path, stretch_read);
                reader.resume_at(header_lines + stretch.first_block * block_lines, stretch.begin);
                std::optional<ReadFailure> cut = read_block_range(reader, count, *width, request.partial, target,
                                                                  stretch.first_block, block_end(i), outcome.blocks);
                if (cut) {
                    outcome.failure = std::move(cut);
                    outcome.cut_off = true;
                }
                outcome.done = true;
            } catch (ReadFailure& failure) {
                outcome.failure = std::move(failure);
            } catch (const FileChanged&) {
                outcome.changed = true;
            }
            if (source.ended_early()) outcome.changed = true;
            if (outcome.failure || outcome.changed) shared.failed(i);
        },
        [&](std::uint64_t i) { return stretches[i].end - stretches[i].begin; });
    if (shared.other_failed.load()) return by_one_thread(ParallelFallback::memory);

    // The outcome in file order: the first stretch that failed decides, once
    // every stretch before it held the blocks that the count gave it.
    std::uint64_t blocks = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        StretchOutcome& outcome = outcomes[i];
        const bool last = i + 1 == stretches.size();
        const std::uint64_t counted = block_end(i) - stretches[i].first_block;
        if (outcome.changed) return by_one_thread(ParallelFallback::file_changed);
        if (outcome.failure && !outcome.cut_off) {
            // (A read error is told by the read by one thread, which meets it in its place.)
            if (outcome.failure->facts().kind == FailureKind::Read) return by_one_thread(ParallelFallback::read_error);
            // The end of the stretch cut into a block: only the last block of
            // the file can be so, and the count saw it start.
            if (outcome.failure->facts().cut_off && (!last || outcome.blocks + 1 != counted)) {
                return by_one_thread(ParallelFallback::file_changed);
            }
            throw std::move(*outcome.failure);
        }
        // Every stretch holds the blocks counted in it (the last one of a
        // partial read may end inside the last of them).
        if (!outcome.done || (!last && outcome.cut_off) ||
            outcome.blocks + (outcome.cut_off ? 1 : 0) != counted) {
            return by_one_thread(ParallelFallback::file_changed);
        }
        blocks += outcome.blocks;
        if (outcome.cut_off) result.incomplete = std::move(outcome.failure);
    }

    // A block cut off at the end was given room: the rows move together.
    const std::uint64_t kept = kept_blocks_below(request, blocks);
    if (kept > capacity) return by_one_thread(ParallelFallback::file_changed);
    if (kept != capacity) {
        for (std::size_t r = 1; r < rows; ++r) {
            std::memmove(matrix.data + r * kept, matrix.data + r * capacity, kept * sizeof(float));
        }
    }
    if (rows * kept != 0) {
        result.values.reset(matrix.data);
        matrix.data = nullptr;
    }
    result.blocks = kept;
    result.blocks_read = blocks;
    result.n_digits = width;
    if (blocks == 0 && !request.n_digits) result.n_digits.reset();
    return std::move(result);
}

}  // namespace

PlotMatrix read_plot_matrix_parallel(std::string_view path, const ReadOptions& options, const MatrixRequest& request,
                                     const ParallelPlan& plan, ParallelStats* stats_out) {
    ParallelStats unused;
    ParallelStats& stats = stats_out != nullptr ? *stats_out : unused;
    stats = {};
    FileDescriptor file(open_plot_file(path, options));
    const int fd = file.get();
    const std::uint64_t size = regular_file_size(fd);
    // The read by one thread, from the start (the descriptor's offset is
    // still 0: the stretches are read with pread).
    auto by_one_thread = [&](ParallelFallback why) {
        stats.fallback = why;
        DescriptorSource source(fd, options);
        return read_plot_matrix(source, path, size, options, request);
    };
    if (plan.threads <= 1 || options.reports()) return by_one_thread(ParallelFallback::one_thread);
    if (size == 0) return by_one_thread(ParallelFallback::not_regular);
    if (size > parallel_max_bytes) return by_one_thread(ParallelFallback::huge_file);
    if (plan.range_bytes == 0 && size < parallel_min_bytes) return by_one_thread(ParallelFallback::small_file);

    // The header, by this thread: its failures are the first of the file.
    PlotMatrix result;
    std::uint64_t header_end = 0;
    std::uint64_t header_lines = 0;
    {
        RangeSource source(fd, 0, size, options);
        LineReader reader(source, path, options);
        read_matrix_header(reader, result, request);
        header_end = reader.bytes_read();
        header_lines = reader.line_count();
    }
    try {
        if (std::optional<PlotMatrix> read = read_stretches(fd, path, options, request, plan, size, result, header_end,
                                                            header_lines, stats)) {
            return std::move(*read);
        }
    } catch (const std::bad_alloc&) {
        // Memory that the threads held at once (their buffers, a long line each)
        // may not be had while one thread's would: the read by one thread tells.
        stats.fallback = ParallelFallback::memory;
    } catch (const std::length_error&) {
        stats.fallback = ParallelFallback::memory;
    }
    return by_one_thread(stats.fallback);
}

}  // namespace tarvel
