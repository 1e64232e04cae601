#include "parallel_read.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "block_range.hpp"
#include "line_reader.hpp"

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
                position_ += static_cast<std::uint64_t>(n);
                return n;
            }
            const int error = errno;
            if (error != EINTR) return -error;
            options_.on_interrupt();
        }
    }

private:
    int fd_;
    std::uint64_t position_;
    std::uint64_t end_;
    const ReadOptions& options_;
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

    static void run(void* context) {
        const auto& self = *static_cast<const StretchCheck*>(context);
        if (self.shared->stopped.load(std::memory_order_relaxed) ||
            self.shared->first_failed.load(std::memory_order_relaxed) < self.index) {
            throw Abandoned{};
        }
        if (self.caller != nullptr) self.caller->on_interrupt();
    }
};

// How often a thread looks at the check while it reads, when the caller's
// options do not say.
constexpr std::uint64_t check_every_bytes = std::uint64_t{1} << 20;

// Runs work(i, check) for i = 0 .. count - 1, each index once, on `threads`
// threads (the calling one included) that take the next index in turn, until
// all are taken or the read is stopped. `work` throws Abandoned for work
// no longer wanted; any other exception on another thread stops the work and
// sets other_failed, and one on the calling thread (its check's, or memory)
// stops the work and is thrown on once the other threads have ended. (No
// std::exception_ptr: its copies need a newer C++ runtime than the module's
// oldest.) The caller's check also runs between two pieces of the calling
// thread's work once `caller_every` bytes (`bytes(i)`) are done.
template <class Work, class Bytes>
void run_on_threads(unsigned threads, std::uint64_t count, Shared& shared, const ReadOptions& options, Work&& work,
                    Bytes&& bytes) {
    shared.next.store(0);
    const std::uint64_t caller_every = options.check_every_bytes != 0 ? options.check_every_bytes : check_every_bytes;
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
    std::vector<std::thread> pool;
    const std::uint64_t others = std::min<std::uint64_t>(threads, count) - 1;
    try {
        for (std::uint64_t t = 0; t < others; ++t) pool.emplace_back(loop, false);
    } catch (...) {
        // (No thread, or no memory for one.) Fewer threads do the same work.
    }
    try {
        loop(true);
    } catch (...) {
        shared.stopped.store(true, std::memory_order_relaxed);
        for (std::thread& thread : pool) thread.join();
        throw;
    }
    for (std::thread& thread : pool) thread.join();
}

ReadOptions stretch_options(const StretchCheck& check, const ReadOptions& options) {
    ReadOptions stretch;
    stretch.reporting = Reporting::silent;
    stretch.on_interrupt = {&StretchCheck::run, const_cast<StretchCheck*>(&check)};
    stretch.check_every_bytes =
        check.caller != nullptr && options.check_every_bytes != 0 ? options.check_every_bytes : check_every_bytes;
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
// `from`; none when the file ends first.
std::optional<std::uint64_t> find_line_feed(int fd, std::uint64_t from, std::uint64_t wanted, std::uint64_t end,
                                           std::vector<char>& buffer) {
    std::uint64_t position = from;
    while (position < end) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position));
        const ssize_t n = ::pread(fd, buffer.data(), size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        const char* p = buffer.data();
        const char* const stop = p + n;
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(stop - p))) {
            const char* at = static_cast<const char*>(lf);
            if (--wanted == 0) return position + static_cast<std::uint64_t>(at - buffer.data());
            p = at + 1;
        }
        position += static_cast<std::uint64_t>(n);
    }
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
};

// Frees the matrix unless it is handed on.
struct FreeOnExit {
    float* data;
    ~FreeOnExit() { std::free(data); }
};

// The read after the header (which ends after `header_lines` lines,
// `header_end` bytes into the file) by the plan's threads; none where the
// read by one thread must tell the outcome.
std::optional<PlotMatrix> read_stretches(int fd, std::string_view path, const ReadOptions& options,
                                         const MatrixRequest& request, const ParallelPlan& plan, std::uint64_t size,
                                         PlotMatrix& result, std::uint64_t header_end, std::uint64_t header_lines) {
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
        if (!width) return std::nullopt;
    }
    if (header_end >= size) return std::nullopt;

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
    run_on_threads(
        plan.threads, ranges, shared, options,
        [&](std::uint64_t r, const StretchCheck& check) {
            char buffer[std::size_t{1} << 16];
            std::uint64_t position = range_begin(r);
            const std::uint64_t end = position + range_size(r);
            std::uint64_t feeds = 0;
            while (position < end) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - position));
                const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(position));
                if (n < 0 && errno == EINTR) {
                    StretchCheck::run(const_cast<StretchCheck*>(&check));
                    continue;
                }
                if (n <= 0) {
                    count_failed.store(true, std::memory_order_relaxed);
                    return;
                }
                feeds += count_line_feeds(buffer, static_cast<std::size_t>(n));
                position += static_cast<std::uint64_t>(n);
                if (position == end) lines.last[r] = buffer[static_cast<std::size_t>(n) - 1];
                if (check.caller == nullptr) StretchCheck::run(const_cast<StretchCheck*>(&check));
            }
            lines.feeds[r] = feeds;
        },
        range_size);
    // A read error, a file that changed, no memory: the read by one thread tells.
    if (count_failed.load() || shared.other_failed.load()) return std::nullopt;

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
        const std::optional<std::uint64_t> lf =
            find_line_feed(fd, range_begin(r) - 1, block * block_lines - earlier, size, scan_buffer);
        if (!lf) return std::nullopt;
        if (*lf + 1 >= size) break;
        stretches.back().end = *lf + 1;
        stretches.push_back({block, *lf + 1, size});
    }
    if (stretches.size() < 2) return std::nullopt;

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
    target.block_start = request.block_start;
    target.block_stop = request.block_stop;
    target.block_step = request.block_step;

    // The stretches, in parallel, each into its own blocks of the matrix.
    std::vector<StretchOutcome> outcomes;
    outcomes.resize(stretches.size());
    run_on_threads(
        plan.threads, stretches.size(), shared, options,
        [&](std::uint64_t i, const StretchCheck& check) {
            const Stretch& stretch = stretches[i];
            StretchOutcome& outcome = outcomes[i];
            const ReadOptions stretch_read = stretch_options(check, options);
            try {
                RangeSource source(fd, stretch.begin, stretch.end, stretch_read);
                LineReader reader(source, path, stretch_read);
                reader.resume_at(header_lines + stretch.first_block * block_lines, stretch.begin);
                std::optional<ReadFailure> cut = read_block_range(reader, count, *width, request.partial, target,
                                                                  stretch.first_block, outcome.blocks);
                if (cut) {
                    outcome.failure = std::move(cut);
                    outcome.cut_off = true;
                    shared.failed(i);
                }
                outcome.done = true;
            } catch (ReadFailure& failure) {
                outcome.failure = std::move(failure);
                shared.failed(i);
            }
        },
        [&](std::uint64_t i) { return stretches[i].end - stretches[i].begin; });
    if (shared.other_failed.load()) return std::nullopt;

    // The outcome in file order: the first stretch that failed decides.
    std::uint64_t blocks = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        StretchOutcome& outcome = outcomes[i];
        const bool last = i + 1 == stretches.size();
        if (outcome.failure && !outcome.cut_off) {
            // (A read error is told by the read by one thread, which meets it in its place.)
            if (outcome.failure->facts().kind == FailureKind::Read) return std::nullopt;
            throw std::move(*outcome.failure);
        }
        // Every stretch before the last ends where the next block starts.
        if (!outcome.done || (!last && (outcome.cut_off ||
                                        outcome.blocks != stretches[i + 1].first_block - stretches[i].first_block))) {
            return std::nullopt;
        }
        blocks += outcome.blocks;
        if (outcome.cut_off) result.incomplete = std::move(outcome.failure);
    }

    // A block cut off at the end was given room: the rows move together.
    const std::uint64_t kept = kept_blocks_below(request, blocks);
    if (kept > capacity) return std::nullopt;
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
                                     const ParallelPlan& plan) {
    FileDescriptor file(open_plot_file(path, options));
    const int fd = file.get();
    const std::uint64_t size = regular_file_size(fd);
    // The read by one thread, from the start (the descriptor's offset is
    // still 0: the stretches are read with pread).
    auto by_one_thread = [&] {
        DescriptorSource source(fd, options);
        return read_plot_matrix(source, path, size, options, request);
    };
    if (plan.threads <= 1 || options.reports() || size == 0 || size > parallel_max_bytes ||
        (plan.range_bytes == 0 && size < parallel_min_bytes)) {
        return by_one_thread();
    }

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
                                                            header_lines)) {
            return std::move(*read);
        }
    } catch (const std::bad_alloc&) {
        // Memory that the threads held at once (their buffers, a long line each)
        // may not be had while one thread's would: the read by one thread tells.
    } catch (const std::length_error&) {
    }
    return by_one_thread();
}

}  // namespace tarvel
