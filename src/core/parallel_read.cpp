#include "parallel_read.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <unistd.h>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "line_reader.hpp"
#include "matrix_reader.hpp"
#include "plot_file.hpp"
#include "plot_header.hpp"
#include "plot_layout.hpp"
#include "reader_threads.hpp"

namespace tarvel {

namespace {

// Bytes [begin, end) of an open file, read with pread(), which leaves the
// descriptor's offset alone, so that the threads share one descriptor. An
// interrupted read runs the options' check and is repeated.
class PreadSource final : public ByteSource {
public:
    PreadSource(int fd, std::uint64_t begin, std::uint64_t end, const ReadOptions& options) noexcept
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

// The read by one thread must tell the outcome, for the reason given: thrown
// by the steps of the split read, caught by read_plot_matrix_parallel.
struct FallBack {
    ParallelFallback why;
};

// What the steps of the split read share: the open file, the caller's
// choices, and what the header told.
struct SplitRead {
    int fd;
    const ReadOptions& options;
    const MatrixRequest& request;
    const ParallelPlan& plan;
    std::uint64_t size;          // of the file, when it was opened
    std::uint64_t header_end;    // bytes of the header
    std::uint64_t header_lines;  // lines of the header
    std::uint64_t count;         // parameters
    std::uint64_t block_lines;   // lines per block
};

ReadOptions stretch_options(const WorkCheck& check, const ReadOptions& options) {
    ReadOptions stretch;
    stretch.on_interrupt = check.as_interrupt_check();
    stretch.check_every_bytes = check.caller != nullptr ? caller_check_bytes(options) : check_every_bytes;
    stretch.progress = options.progress;
    return stretch;
}

// The field width: the request's, or the one the first block gives.
std::uint64_t field_width(const SplitRead& split) {
    if (split.request.n_digits) return *split.request.n_digits;
    PreadSource source(split.fd, split.header_end, split.size, split.options);
    LineReader reader(source, split.options);
    reader.resume_at(split.header_lines, split.header_end);
    // A first block that does not give a width fails, or ends the read,
    // as the read by one thread tells.
    if (std::optional<std::uint64_t> width = infer_width(reader, split.count)) return *width;
    throw FallBack{ParallelFallback::no_width};
}

// The lines of the file after the header, counted by slices of
// slice_bytes bytes: feeds[s] line feeds in slice s, last[s] its last byte.
struct SliceCount {
    std::uint64_t slice_bytes = 0;
    std::vector<std::uint64_t> feeds;
    std::vector<char> last;

    std::uint64_t begin(const SplitRead& split, std::uint64_t s) const noexcept {
        return split.header_end + s * slice_bytes;
    }
    std::uint64_t bytes(const SplitRead& split, std::uint64_t s) const noexcept {
        return std::min(slice_bytes, split.size - begin(split, s));
    }
};

// The bytes of a slice: the plan's, else a quarter of a thread's share, at
// least 1 MiB.
std::uint64_t slice_bytes_of(const SplitRead& split) noexcept {
    if (split.plan.slice_bytes != 0) return split.plan.slice_bytes;
    return std::max<std::uint64_t>((split.size - split.header_end) / (std::uint64_t{split.plan.threads} * 4),
                                   std::uint64_t{1} << 20);
}

// How one slice's count ended.
enum class SliceEnd : std::uint8_t { counted, read_error, file_short };

// Counts the line feeds of bytes [position, end) into `feeds` and their last
// byte into `last`. Every thread ends work no longer wanted at once; the
// calling thread also runs the caller's check as a read by one thread does.
SliceEnd count_slice(int fd, std::uint64_t position, std::uint64_t end, const WorkCheck& check,
                     std::uint64_t caller_every, ReadProgress* progress, std::uint64_t& feeds, char& last) {
    char buffer[std::size_t{1} << 16];
    std::uint64_t since_check = 0;
    while (position < end) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, end - position));
        const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            WorkCheck::run(const_cast<WorkCheck*>(&check));
            continue;
        }
        if (n <= 0) return n == 0 ? SliceEnd::file_short : SliceEnd::read_error;
        feeds += count_line_feeds(buffer, static_cast<std::size_t>(n));
        if (progress != nullptr) progress->add(static_cast<std::uint64_t>(n));
        position += static_cast<std::uint64_t>(n);
        if (position == end) last = buffer[static_cast<std::size_t>(n) - 1];
        since_check += static_cast<std::uint64_t>(n);
        if (check.caller == nullptr) {
            check.abandon_if_unwanted();
        } else if (since_check >= caller_every) {
            since_check = 0;
            WorkCheck::run(const_cast<WorkCheck*>(&check));
        }
    }
    return SliceEnd::counted;
}

// The first pass: the line feeds after the header, slice by slice, by the
// plan's threads. A read error, a file cut short, no memory: the read by one
// thread tells.
SliceCount count_slices(const SplitRead& split, SharedWork& shared) {
    const std::uint64_t body = split.size - split.header_end;
    SliceCount slices;
    slices.slice_bytes = slice_bytes_of(split);
    const std::uint64_t count = (body + slices.slice_bytes - 1) / slices.slice_bytes;
    // (Sized with resize(): its check of the size throws length_error, known
    // to the oldest C++ runtimes the module supports, where a sized
    // constructor's would throw bad_array_new_length.)
    slices.feeds.resize(count);
    slices.last.resize(count);
    std::atomic<bool> failed{false};
    std::atomic<bool> cut_short{false};
    const std::uint64_t caller_every = caller_check_bytes(split.options);
    run_on_threads(
        split.plan.threads, count, shared, split.options,
        [&](std::uint64_t s, const WorkCheck& check) {
            std::uint64_t feeds = 0;
            const std::uint64_t begin = slices.begin(split, s);
            const SliceEnd end = count_slice(split.fd, begin, begin + slices.bytes(split, s), check, caller_every,
                                             split.options.progress, feeds, slices.last[s]);
            if (end == SliceEnd::counted) slices.feeds[s] = feeds;
            if (end != SliceEnd::counted) (end == SliceEnd::file_short ? cut_short : failed).store(true);
        },
        [&](std::uint64_t s) { return slices.bytes(split, s); });
    if (failed.load()) throw FallBack{ParallelFallback::read_error};
    if (cut_short.load()) throw FallBack{ParallelFallback::file_changed};
    if (shared.other_failed.load()) throw FallBack{ParallelFallback::memory};
    return slices;
}

// Where newline `wanted` (counted from 1, from `from` on) lies: scans from
// `from`, running the caller's check as a read by one thread does. The file
// ending first (it changed since its lines were counted) or a read failing
// falls back.
std::uint64_t find_line_feed(int fd, std::uint64_t from, std::uint64_t wanted, std::uint64_t end,
                             std::vector<char>& buffer, const ReadOptions& options) {
    std::uint64_t position = from;
    std::uint64_t since_check = 0;
    while (position < end) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - position));
        const ssize_t n = ::pread(fd, buffer.data(), size, static_cast<off_t>(position));
        if (n < 0 && errno == EINTR) {
            options.on_interrupt();
            continue;
        }
        if (n <= 0) throw FallBack{n == 0 ? ParallelFallback::file_changed : ParallelFallback::read_error};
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
    throw FallBack{ParallelFallback::file_changed};
}

// True when the byte before `begin` is a line feed, as it is where a stretch
// begins (else the file changed, the read failed, or the blocks are not as planned).
bool line_starts_at(int fd, std::uint64_t begin, const ReadOptions& options) {
    char before = 0;
    PreadSource source(fd, begin - 1, begin, options);
    return source.read(&before, 1) == 1 && before == '\n';
}

// A stretch of whole blocks: bytes [begin, end), blocks first_block ..
// block_end - 1 by the count.
struct Stretch {
    std::uint64_t first_block;
    std::uint64_t begin;
    std::uint64_t end;
    std::uint64_t block_end = 0;
};

// The stretches, from the counted lines: each slice's first block start
// (the block b whose leading line starts at or after the slice's first byte,
// after line feed b * block_lines) begins a stretch, the first one after the
// header; each block_end is the next one's first block, the last one's the
// blocks that start in the file, `block_starts`.
std::vector<Stretch> plan_stretches(const SplitRead& split, const SliceCount& slices, std::uint64_t& block_starts) {
    const std::uint64_t count = slices.feeds.size();
    std::vector<std::uint64_t> before;  // line feeds before each slice
    before.resize(count + 1);
    for (std::uint64_t s = 0; s < count; ++s) before[s + 1] = before[s] + slices.feeds[s];
    const std::uint64_t feeds = before[count];
    std::vector<Stretch> stretches{{0, split.header_end, split.size}};
    std::vector<char> scan_buffer;
    scan_buffer.resize(std::size_t{1} << 16);
    for (std::uint64_t s = 1; s < count; ++s) {
        // Line feeds before the slice's first byte's predecessor.
        const std::uint64_t earlier = before[s] - (slices.last[s - 1] == '\n' ? 1 : 0);
        const std::uint64_t block = earlier / split.block_lines + 1;
        if (block <= stretches.back().first_block) continue;
        if (block > feeds / split.block_lines) break;
        const std::uint64_t lf = find_line_feed(split.fd, slices.begin(split, s) - 1,
                                                block * split.block_lines - earlier, split.size, scan_buffer,
                                                split.options);
        if (lf + 1 >= split.size) break;
        stretches.back().end = lf + 1;
        stretches.push_back({block, lf + 1, split.size});
    }
    const std::uint64_t lines = feeds + (slices.last[count - 1] != '\n' ? 1 : 0);
    block_starts = lines / split.block_lines + (lines % split.block_lines != 0 ? 1 : 0);
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        stretches[i].block_end = i + 1 < stretches.size() ? stretches[i + 1].first_block : block_starts;
    }
    return stretches;
}

// How far after the header the end of the first block is looked for: far
// beyond the longest block VANTROS writes (10,000 parameters of 15 bytes).
inline constexpr std::uint64_t layout_scan_bytes = std::uint64_t{4} << 20;

// The bytes of the first block, found within the first layout_scan_bytes
// after the header; none when they are not.
std::optional<std::uint64_t> first_block_bytes(const SplitRead& split) {
    const std::uint64_t end = std::min(split.size, split.header_end + layout_scan_bytes);
    std::vector<char> scan_buffer;
    scan_buffer.resize(std::size_t{1} << 16);
    try {
        return find_line_feed(split.fd, split.header_end, split.block_lines, end, scan_buffer, split.options) + 1 -
               split.header_end;
    } catch (const FallBack& fallback) {
        if (fallback.why != ParallelFallback::file_changed) throw;
        return std::nullopt;
    }
}

// The stretches as the blocks lie when every one is `block_bytes` long, as
// VANTROS writes them: each slice's first block start begins a stretch, the
// first one after the header; `block_starts` is the blocks that start in the
// file so. No line is counted: the stretches, when read, tell whether they
// hold the blocks planned (else the lines are counted). Empty when a
// stretch's first byte does not follow a line feed: the blocks are not so.
std::vector<Stretch> plan_by_layout(const SplitRead& split, std::uint64_t block_bytes, std::uint64_t& block_starts) {
    const std::uint64_t body = split.size - split.header_end;
    block_starts = body / block_bytes + (body % block_bytes != 0 ? 1 : 0);
    const std::uint64_t slice_bytes = slice_bytes_of(split);
    std::vector<Stretch> stretches{{0, split.header_end, split.size}};
    for (std::uint64_t at = slice_bytes; at < body; at += slice_bytes) {
        const std::uint64_t block = at / block_bytes + (at % block_bytes != 0 ? 1 : 0);
        if (block >= block_starts) break;
        if (block <= stretches.back().first_block) continue;
        const std::uint64_t begin = split.header_end + block * block_bytes;
        if (!line_starts_at(split.fd, begin, split.options)) return {};
        stretches.back().end = begin;
        stretches.push_back({block, begin, split.size});
    }
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        stretches[i].block_end = i + 1 < stretches.size() ? stretches[i + 1].first_block : block_starts;
    }
    return stretches;
}

// From this size on, malloc maps fresh storage for every allocation (the
// most that glibc's threshold for it rises to on a 64-bit system).
inline constexpr std::size_t fresh_mapping_bytes = std::size_t{32} << 20;

// The matrix, sized for `capacity` kept blocks of every kept column, and the
// target that points the stretches at it. A kept parameter's row is never
// null, also when no block is kept (then it points at `no_block_kept` and is
// never written): null would mean that its fields are not read.
FloatBuffer allocate_matrix(const PlotMatrix& result, const MatrixRequest& request, std::uint64_t capacity,
                            StretchTarget& target, float& no_block_kept) {
    const std::size_t rows = result.columns.size();
    if (capacity != 0 && rows > SIZE_MAX / sizeof(float) / capacity) throw std::bad_alloc();
    FloatBuffer matrix;
    if (capacity != 0) {
        // The stretches fill it whole (a plan from the first block's length
        // that the blocks do not follow fills part of it, and gives it back).
        // malloc maps storage this large afresh for every read: backed by
        // huge pages, it then takes few page faults in every thread. Smaller
        // storage, which malloc reuses from read to read, stays as it is.
        const std::size_t count = rows * static_cast<std::size_t>(capacity);
        matrix = allocate_values(count, count * sizeof(float) >= fresh_mapping_bytes);
        if (!matrix) throw std::bad_alloc();
    }
    target.rows.assign(result.parameter_count, nullptr);
    for (std::size_t r = 0; r < rows; ++r) {
        target.rows[result.columns[r]] =
            capacity != 0 ? matrix.get() + r * static_cast<std::size_t>(capacity) : &no_block_kept;
    }
    target.capacity = capacity;
    target.block_start = request.block_start;
    target.block_stop = request.block_stop;
    target.block_step = request.block_step;
    return matrix;
}

struct StretchOutcome {
    std::uint64_t blocks = 0;
    bool done = false;
    std::optional<ReadFailure> failure;
    bool cut_off = false;  // the failure was handed back by a partial read
    bool changed = false;  // the bytes disagree with the counted lines
    bool unplanned = false;  // the blocks are not where the layout put them
};

// How a stretch was planned: from the counted lines, or from the first
// block's length alone.
enum class Planned : std::uint8_t { by_count, by_layout };

// Stretch `i` into its own blocks of the target. It checks that it starts
// after a line feed and holds no block beyond its own; what it read is
// compared with the plan in file order. A stretch planned by the layout
// that does not end with whole blocks where the next one begins (a line or
// a block running on beyond it) is `unplanned`; planned by the count, it
// tells that the file changed.
void read_stretch(const SplitRead& split, const Stretch& stretch, std::uint64_t i, bool last, Planned planned,
                  std::uint64_t width, const StretchTarget& target, const WorkCheck& check, StretchOutcome& outcome) {
    const ReadOptions stretch_read = stretch_options(check, split.options);
    PreadSource source(split.fd, stretch.begin, stretch.end, stretch_read);
    LineReader reader(source, stretch_read,
                      LineReader::buffer_size_for(split.size - split.header_end, split.plan.threads));
    reader.resume_at(split.header_lines + stretch.first_block * split.block_lines, stretch.begin);
    bool unplanned = false;
    try {
        if (i != 0 && !line_starts_at(split.fd, stretch.begin, stretch_read)) throw FileChanged{};
        std::optional<ReadFailure> cut =
            read_block_stretch(reader, split.count, width, !split.request.n_digits, split.request.partial, target,
                               stretch.first_block, stretch.block_end, outcome.blocks);
        if (cut) {
            outcome.failure = std::move(cut);
            outcome.cut_off = true;
        }
        outcome.done = true;
    } catch (ReadFailure& failure) {
        outcome.failure = std::move(failure);
    } catch (const FileChanged&) {
        unplanned = true;
    }
    if (planned == Planned::by_layout && !last &&
        (reader.last_line_unterminated() || (outcome.failure && outcome.failure->facts().cut_off))) {
        unplanned = true;
    }
    (planned == Planned::by_layout ? outcome.unplanned : outcome.changed) = unplanned;
    if (source.ended_early()) outcome.changed = true;
    if (outcome.failure || outcome.changed || outcome.unplanned) check.shared->failed(i);
}

// The second pass: the stretches, by the plan's threads.
std::vector<StretchOutcome> read_stretches(const SplitRead& split, const std::vector<Stretch>& stretches,
                                           Planned planned, std::uint64_t width, const StretchTarget& target,
                                           SharedWork& shared) {
    std::vector<StretchOutcome> outcomes;
    outcomes.resize(stretches.size());
    run_on_threads(
        split.plan.threads, stretches.size(), shared, split.options,
        [&](std::uint64_t i, const WorkCheck& check) {
            read_stretch(split, stretches[i], i, i + 1 == stretches.size(), planned, width, target, check,
                         outcomes[i]);
        },
        [&](std::uint64_t i) { return stretches[i].end - stretches[i].begin; });
    if (shared.other_failed.load()) throw FallBack{ParallelFallback::memory};
    // The caller's check once every stretch is read: a caller that shows the
    // read's progress sees the pass done (the calling thread's part of it
    // may have been too short for its checks to run in it).
    split.options.on_interrupt();
    return outcomes;
}

// The outcome in file order: the first stretch that failed decides, once
// every stretch before it held the blocks that the count gave it. Returns
// the complete blocks read; a partial read's cut-off failure goes to `result`.
std::uint64_t reduce_in_file_order(std::vector<StretchOutcome>& outcomes, const std::vector<Stretch>& stretches,
                                   PlotMatrix& result) {
    std::uint64_t blocks = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        StretchOutcome& outcome = outcomes[i];
        const bool last = i + 1 == stretches.size();
        const std::uint64_t counted = stretches[i].block_end - stretches[i].first_block;
        if (outcome.changed) throw FallBack{ParallelFallback::file_changed};
        if (outcome.failure && !outcome.cut_off) {
            // (A read error is told by the read by one thread, which meets it in its place.)
            if (outcome.failure->facts().kind == FailureKind::Read) throw FallBack{ParallelFallback::read_error};
            // The end of the stretch cut into a block: only the last block of
            // the file can be so, and the count saw it start.
            if (outcome.failure->facts().cut_off && (!last || outcome.blocks + 1 != counted)) {
                throw FallBack{ParallelFallback::file_changed};
            }
            throw std::move(*outcome.failure);
        }
        // Every stretch holds the blocks counted in it (the last one of a
        // partial read may end inside the last of them).
        if (!outcome.done || (!last && outcome.cut_off) || outcome.blocks + (outcome.cut_off ? 1 : 0) != counted) {
            throw FallBack{ParallelFallback::file_changed};
        }
        blocks += outcome.blocks;
        if (outcome.cut_off) result.incomplete = std::move(outcome.failure);
    }
    return blocks;
}

// The outcome of stretches planned by the layout, in file order, as
// reduce_in_file_order takes it; none when a stretch before the first
// failure, or the last one, does not hold the blocks planned for it: the
// lines are counted then.
std::optional<std::uint64_t> reduce_laid_out(std::vector<StretchOutcome>& outcomes,
                                              const std::vector<Stretch>& stretches, PlotMatrix& result) {
    std::uint64_t blocks = 0;
    for (std::size_t i = 0; i < stretches.size(); ++i) {
        StretchOutcome& outcome = outcomes[i];
        const bool last = i + 1 == stretches.size();
        if (outcome.changed) throw FallBack{ParallelFallback::file_changed};
        if (outcome.unplanned) return std::nullopt;
        if (outcome.failure && !outcome.cut_off) {
            if (outcome.failure->facts().kind == FailureKind::Read) throw FallBack{ParallelFallback::read_error};
            // Every block before it lies where the layout put it, the stretch
            // begins after a line feed and its lines are the file's up to
            // there: the read by one thread fails there too.
            throw std::move(*outcome.failure);
        }
        if (!outcome.done || (!last && outcome.blocks != stretches[i].block_end - stretches[i].first_block)) {
            return std::nullopt;
        }
        blocks += outcome.blocks;
        if (outcome.cut_off) result.incomplete = std::move(outcome.failure);
    }
    return blocks;
}

// The read after the header in one pass, when every block is as long as the
// first (as VANTROS writes them): the stretches planned from that length
// alone, each read once, and the matrix sized from it. False (and `result`
// as it was) when the stretches do not hold the blocks so planned.
bool read_by_layout(const SplitRead& split, std::uint64_t width, PlotMatrix& result, ParallelStats& stats) {
    const std::optional<std::uint64_t> block_bytes = first_block_bytes(split);
    if (!block_bytes) return false;
    std::uint64_t block_starts = 0;
    const std::vector<Stretch> stretches = plan_by_layout(split, *block_bytes, block_starts);
    if (stretches.size() < 2) return false;

    const std::uint64_t capacity = kept_blocks_below(split.request, block_starts);
    StretchTarget target;
    float no_block_kept = 0.0f;
    FloatBuffer matrix;
    try {
        matrix = allocate_matrix(result, split.request, capacity, target, no_block_kept);
    } catch (const std::bad_alloc&) {
        // (Blocks much longer than the first, each planned stretch beginning
        // after a line feed all the same: the count sizes the matrix.)
        return false;
    }
    stats.stretches = stretches.size();
    stats.passes = 1;

    split.plan.between_passes();
    // The caller's check before the one pass: the calling thread may read
    // less than the bytes between two of its checks, which a read asked to
    // end already would then not end at.
    split.options.on_interrupt();
    // The rest of the file once.
    if (split.options.progress != nullptr) split.options.progress->expect(split.size - split.header_end);

    SharedWork shared;
    std::vector<StretchOutcome> outcomes = read_stretches(split, stretches, Planned::by_layout, width, target, shared);
    const std::optional<std::uint64_t> blocks = reduce_laid_out(outcomes, stretches, result);
    if (!blocks) {
        stats.stretches = 0;
        return false;
    }
    // The sink kept every kept block within the capacity.
    finish_matrix(result, std::move(matrix), capacity, kept_blocks_below(split.request, *blocks), *blocks, width,
                  split.request);
    return true;
}

// The read after the header in two passes: the lines counted, the
// stretches planned from them and read, their outcomes taken in file order.
PlotMatrix read_by_count(const SplitRead& split, std::uint64_t width, PlotMatrix result, ParallelStats& stats) {
    SharedWork shared;
    stats.passes += 2;
    // The rest of the file twice: its lines counted, then its blocks read.
    if (split.options.progress != nullptr) split.options.progress->expect(2 * (split.size - split.header_end));
    const SliceCount slices = count_slices(split, shared);
    // The caller's check once every line is counted, as the read by one
    // thread runs it now and then: a caller that shows the read's progress
    // sees the first pass done.
    split.options.on_interrupt();
    std::uint64_t block_starts = 0;
    const std::vector<Stretch> stretches = plan_stretches(split, slices, block_starts);
    stats.stretches = stretches.size();
    if (stretches.size() < 2) throw FallBack{ParallelFallback::one_stretch};

    // The matrix, sized for every block that starts in the file.
    const std::uint64_t capacity = kept_blocks_below(split.request, block_starts);
    StretchTarget target;
    float no_block_kept = 0.0f;
    FloatBuffer matrix = allocate_matrix(result, split.request, capacity, target, no_block_kept);

    split.plan.between_passes();

    std::vector<StretchOutcome> outcomes = read_stretches(split, stretches, Planned::by_count, width, target, shared);
    const std::uint64_t blocks = reduce_in_file_order(outcomes, stretches, result);
    // A block cut off at the end was given room; one beyond the count was not.
    const std::uint64_t kept = kept_blocks_below(split.request, blocks);
    if (kept > capacity) throw FallBack{ParallelFallback::file_changed};
    finish_matrix(result, std::move(matrix), capacity, kept, blocks, width, split.request);
    return result;
}

// The read after the header by the plan's threads: in one pass when the
// blocks lie as the first one's length says, else in two. Throws FallBack
// where the read by one thread must tell the outcome.
PlotMatrix read_split(const SplitRead& split, PlotMatrix result, ParallelStats& stats) {
    const std::uint64_t width = field_width(split);
    if (split.header_end >= split.size) throw FallBack{ParallelFallback::one_stretch};
    if (read_by_layout(split, width, result, stats)) return result;
    return read_by_count(split, width, std::move(result), stats);
}

// Why the read by one thread reads a file that is not read in parts at all,
// if it is so.
std::optional<ParallelFallback> unsplit(const ReadOptions& options, const ParallelPlan& plan, std::uint64_t size) {
    if (plan.threads <= 1 || options.on_failure) return ParallelFallback::one_thread;
    if (size == 0) return ParallelFallback::not_regular;
    if (size > parallel_max_bytes) return ParallelFallback::huge_file;
    if (plan.slice_bytes == 0 && size < parallel_min_bytes) return ParallelFallback::small_file;
    return std::nullopt;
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
        if (options.progress != nullptr) options.progress->expect(size);
        DescriptorSource source(fd, options);
        return read_plot_matrix(source, size, options, request);
    };
    if (const std::optional<ParallelFallback> why = unsplit(options, plan, size)) return by_one_thread(*why);

    // The header, by this thread: its failures are the first of the file.
    PlotMatrix result;
    const SplitRead split = [&] {
        PreadSource source(fd, 0, size, options);
        LineReader reader(source, options);
        read_matrix_header(reader, result, request);
        return SplitRead{fd,   options, request, plan, size, reader.bytes_read(), reader.line_count(),
                         result.parameter_count, lines_per_block(result.parameter_count)};
    }();
    try {
        return read_split(split, std::move(result), stats);
    } catch (const FallBack& fallback) {
        stats.fallback = fallback.why;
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
