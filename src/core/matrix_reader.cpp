#include "matrix_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

#include "block_loop.hpp"
#include "byte_source.hpp"
#include "plot_file.hpp"
#include "plot_header.hpp"

namespace tarvel {

namespace {

std::size_t page_size() noexcept {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// Pages wholly inside [begin, end) are no longer needed.
void release(float* begin, float* end) noexcept {
    const std::uintptr_t page = page_size();
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
    if (last > first && last - first >= 16 * page) {
        ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

// The matrix while it is filled: row r (kept parameter columns[r]) of block
// b at data[r * capacity + b]. Blocks that are not kept are read into a
// scratch row. Its capacity is sized once from the file's size after the
// first block, when that can be had, and else grows; finish() hands it to
// finish_matrix. When the rest of the file is a whole number of blocks as
// long as the first (uniform_blocks) and the next few blocks are that long
// too, the rows are sized after those for exactly that many blocks, in fresh
// storage backed by huge pages: a file that holds them needs no move of its
// rows at the end, and its pages fault in 2 MiB at a time; a guess that falls
// short grows the rows by a little first. Memory no longer used is handed
// back to the system as the rows move, so that what is resident stays close
// to the values themselves. `Selects` as for BlockSink.
template <bool Selects>
class MatrixSink {
public:
    static constexpr bool selects = Selects;
    static constexpr std::uint64_t step_values = 1 << 16;

    // `result` holds the header already (read_matrix_header).
    MatrixSink(PlotMatrix& result, const MatrixRequest& request, std::uint64_t size_hint)
        : result_(result), request_(request), size_hint_(size_hint) {}

    // Sets up the rows of the kept columns.
    void start(const LineReader& reader) {
        const std::uint64_t count = result_.parameter_count;
        rows_ = result_.columns.size();
        out_.assign(count, nullptr);
        scratch_.assign(rows_, 0.0f);
        scratch_out_.assign(count, nullptr);
        for (std::size_t r = 0; r < rows_; ++r) scratch_out_[result_.columns[r]] = &scratch_[r];
        step_ = std::max<std::uint64_t>(1, step_values / rows_);
        next_kept_ = request_.block_start;
        first_block_start_ = reader.bytes_read();
    }

    BlockSlots begin_block() {
        kept_now_ = blocks_ == next_kept_ && blocks_ < request_.block_stop;
        if (!kept_now_) return {scratch_out_.data(), 0};
        if (kept_ == capacity_) {
            // Beyond an exact guess the file holds blocks of other lengths:
            // likely few more than guessed.
            grow(capacity_ + std::max(exact_guess_ ? capacity_ / 64 : capacity_ / 2, step_));
            exact_guess_ = false;
        }
        return {out_.data(), static_cast<std::size_t>(kept_)};
    }

    // (Kept inline in every block loop that calls it, once a block: its
    // common path is a few instructions.)
    [[gnu::always_inline]] void end_block(const LineReader& reader) {
        if (kept_now_) {
            ++kept_;
            next_kept_ = request_.block_step > UINT64_MAX - next_kept_ ? UINT64_MAX : next_kept_ + request_.block_step;
        }
        const std::uint64_t done = reader.bytes_read();
        if (++blocks_ == 1) {
            first_block_bytes_ = done - first_block_start_;
            const std::uint64_t left = size_hint_ > done ? size_hint_ - done : 0;
            guess_ = 1 + estimated_blocks(first_block_bytes_, left, result_.parameter_count, rows_);
            const std::optional<std::uint64_t> uniform = uniform_blocks(first_block_bytes_, left);
            if (uniform && 1 + *uniform < guess_) {  // (within the estimate's bounds)
                uniform_guess_ = 1 + *uniform;
            } else {
                size_rows(guess_);
            }
        }
        if (uniform_guess_ != 0 && blocks_ == uniform_check_blocks()) {
            // The first blocks are as long as the first one too: the guess
            // stands, for fresh storage of that many blocks.
            const std::uint64_t wanted = kept_blocks_below(request_, uniform_guess_);
            exact_guess_ = done - first_block_start_ == blocks_ * first_block_bytes_ && replace(wanted);
            if (!exact_guess_) size_rows(guess_);
            uniform_guess_ = 0;
        }
    }

    void finish(std::optional<std::uint64_t> width) {
        finish_matrix(result_, std::move(data_), capacity_, kept_, blocks_, width, request_);
    }

private:
    // Blocks read before a guess from uniform_blocks is taken: as many as
    // the first rows hold (step_ blocks, at least 1), up to 8.
    std::uint64_t uniform_check_blocks() const noexcept { return std::min<std::uint64_t>(step_, 8); }

    // Sizes the rows for the blocks of a file of `total` blocks that the
    // request keeps. A guess: when it cannot be had the rows grow instead.
    void size_rows(std::uint64_t total) noexcept {
        const std::uint64_t wanted = kept_blocks_below(request_, total);
        if (wanted > capacity_) try_resize(wanted);
    }

    // Moves the blocks kept so far (a few) into fresh storage of `capacity`
    // blocks per row, backed by huge pages.
    bool replace(std::uint64_t capacity) noexcept {
        if (capacity == 0 || kept_ > capacity || rows_ > SIZE_MAX / sizeof(float) / capacity) return false;
        FloatBuffer fresh = allocate_values(rows_ * capacity, true);
        if (!fresh) return false;
        for (std::size_t r = 0; r < rows_; ++r) {
            if (kept_ != 0) std::memcpy(fresh.get() + r * capacity, data_.get() + r * capacity_, kept_ * sizeof(float));
            out_[result_.columns[r]] = fresh.get() + r * capacity;
        }
        data_ = std::move(fresh);
        capacity_ = capacity;
        return true;
    }

    bool try_resize(std::uint64_t capacity) noexcept {
        if (capacity == 0 || rows_ > SIZE_MAX / sizeof(float) / capacity) return false;
        float* bigger = static_cast<float*>(std::realloc(data_.get(), rows_ * capacity * sizeof(float)));
        if (bigger == nullptr) return false;
        data_.release();
        data_.reset(bigger);
        // Rows move up, the last one first.
        for (std::size_t r = rows_; r-- > 1;) {
            std::memmove(bigger + r * capacity, bigger + r * capacity_, kept_ * sizeof(float));
            release(bigger + r * capacity_, bigger + std::min(r * capacity, r * capacity_ + kept_));
        }
        capacity_ = capacity;
        for (std::size_t r = 0; r < rows_; ++r) out_[result_.columns[r]] = bigger + r * capacity;
        return true;
    }

    void grow(std::uint64_t capacity) {
        if (!try_resize(capacity) && !try_resize(capacity_ + 1)) throw std::bad_alloc();
    }

    PlotMatrix& result_;
    const MatrixRequest& request_;
    std::uint64_t size_hint_;
    std::size_t rows_ = 0;
    FloatBuffer data_;
    std::uint64_t capacity_ = 0;  // blocks per row
    std::uint64_t kept_ = 0;      // blocks stored
    std::uint64_t blocks_ = 0;    // complete blocks read
    std::uint64_t next_kept_ = 0;
    bool kept_now_ = false;
    bool exact_guess_ = false;  // the capacity is uniform_blocks' count
    std::uint64_t first_block_bytes_ = 0;
    std::uint64_t guess_ = 0;          // blocks in all, estimated after the first
    std::uint64_t uniform_guess_ = 0;  // blocks in all if they are as long as the first; 0: none
    std::uint64_t step_ = 1;
    std::uint64_t first_block_start_ = 0;
    std::vector<float*> out_;
    std::vector<float> scratch_;
    std::vector<float*> scratch_out_;
};

// A sink that passes everything on to `Inner` and writes down where the
// reader stood after the last complete block.
template <class Inner>
class EndTracking {
public:
    static constexpr bool selects = Inner::selects;

    EndTracking(Inner& inner, BlockRun& run) noexcept : inner_(inner), run_(run) {}

    void start(const LineReader& reader) {
        inner_.start(reader);
        mark(reader);
    }
    BlockSlots begin_block() { return inner_.begin_block(); }
    void end_block(const LineReader& reader) {
        inner_.end_block(reader);
        mark(reader);
    }

private:
    void mark(const LineReader& reader) noexcept {
        run_.end_bytes = reader.bytes_read();
        run_.end_lines = reader.line_count();
    }

    Inner& inner_;
    BlockRun& run_;
};

// The blocks of one stretch of the file, written where the caller's matrix
// holds them: block b (counted in the file) at rows[p][(b - block_start) /
// block_step] when kept, else into a scratch row. A block at or beyond
// `block_end`, or one whose place lies beyond the rows' capacity, throws
// FileChanged before anything is written. `Selects` as for BlockSink.
template <bool Selects>
class StretchSink {
public:
    static constexpr bool selects = Selects;

    StretchSink(const StretchTarget& target, std::uint64_t first_block, std::uint64_t block_end)
        : target_(target),
          first_block_(first_block),
          block_end_(block_end),
          scratch_(target.rows.size(), 0.0f),
          scratch_out_(target.rows.size(), nullptr) {
        for (std::size_t p = 0; p < target.rows.size(); ++p) {
            if (target.rows[p] != nullptr) scratch_out_[p] = &scratch_[p];
        }
    }

    void start(const LineReader&) noexcept {}

    BlockSlots begin_block() {
        const std::uint64_t b = first_block_ + blocks_;
        if (b >= block_end_) throw FileChanged{};
        if (b >= target_.block_start && b < target_.block_stop && (b - target_.block_start) % target_.block_step == 0) {
            const std::uint64_t index = (b - target_.block_start) / target_.block_step;
            if (index >= target_.capacity) throw FileChanged{};
            return {target_.rows.data(), static_cast<std::size_t>(index)};
        }
        return {scratch_out_.data(), 0};
    }

    void end_block(const LineReader&) noexcept { ++blocks_; }

    std::uint64_t blocks() const noexcept { return blocks_; }

private:
    const StretchTarget& target_;
    std::uint64_t first_block_;
    std::uint64_t block_end_;
    std::uint64_t blocks_ = 0;
    std::vector<float> scratch_;
    std::vector<float*> scratch_out_;
};

}  // namespace

FloatBuffer allocate_values(std::size_t count, bool huge_pages) noexcept {
    constexpr std::size_t huge_page = std::size_t{1} << 21;
    if (count > SIZE_MAX / sizeof(float)) return nullptr;
    const std::size_t bytes = std::max<std::size_t>(count * sizeof(float), 1);
    if (huge_pages && bytes >= huge_page) {
        // The room before the boundary that this takes (up to 2 MiB of
        // address space) is never touched, so never resident.
        void* aligned = nullptr;
        if (::posix_memalign(&aligned, huge_page, bytes) == 0) {
            ::madvise(aligned, bytes & ~(page_size() - 1), MADV_HUGEPAGE);
            return FloatBuffer(static_cast<float*>(aligned));
        }
    }
    return FloatBuffer(static_cast<float*>(std::malloc(bytes)));
}

std::uint64_t kept_blocks_below(const MatrixRequest& request, std::uint64_t total) noexcept {
    const std::uint64_t end = std::min(total, request.block_stop);
    if (end <= request.block_start) return 0;
    return (end - request.block_start - 1) / request.block_step + 1;
}

void finish_matrix(PlotMatrix& result, FloatBuffer data, std::uint64_t capacity, std::uint64_t kept,
                   std::uint64_t blocks_read, std::optional<std::uint64_t> width, const MatrixRequest& request) {
    const std::size_t rows = result.columns.size();
    float* values = data.get();
    for (std::size_t r = 1; r < rows && kept != capacity; ++r) {
        std::memmove(values + r * kept, values + r * capacity, kept * sizeof(float));
        release(values + std::max(r * capacity, (r + 1) * kept), values + r * capacity + kept);
    }
    if (rows * kept == 0) {
        data.reset();
    } else if (kept != capacity) {
        // Shrinking keeps the data where it is, or moves it whole.
        if (float* smaller = static_cast<float*>(std::realloc(values, rows * kept * sizeof(float)))) {
            data.release();
            data.reset(smaller);
        }
    }
    result.values = std::move(data);
    result.blocks = kept;
    result.blocks_read = blocks_read;
    result.n_digits = blocks_read == 0 && !request.n_digits ? std::nullopt : width;
}

namespace {

// Calls `read_into` with the matrix sink that `request` needs: one that
// keeps every parameter, or one that selects.
template <class ReadInto>
void with_matrix_sink(PlotMatrix& result, const MatrixRequest& request, std::uint64_t size_hint,
                      ReadInto&& read_into) {
    if (request.columns.empty()) {
        MatrixSink<false> sink(result, request, size_hint);
        read_into(sink);
    } else {
        MatrixSink<true> sink(result, request, size_hint);
        read_into(sink);
    }
}

}  // namespace

PlotMatrix read_plot_matrix(ByteSource& source, std::uint64_t size_hint, const ReadOptions& options,
                            const MatrixRequest& request) {
    LineReader reader(source, options, LineReader::buffer_size_for(size_hint));
    PlotMatrix result;
    read_matrix_header(reader, result, request);
    with_matrix_sink(result, request, size_hint, [&](auto& sink) {
        std::optional<std::uint64_t> width = request.n_digits;
        result.incomplete =
            read_blocks(reader, result.parameter_count, width, !request.n_digits, request.partial, sink);
        sink.finish(width);
    });
    return result;
}

BlockRun read_matrix_blocks(LineReader& reader, PlotMatrix& result, const MatrixRequest& request,
                            std::uint64_t size_hint, std::optional<std::uint64_t>& width, bool inferred,
                            bool partial) {
    BlockRun run;
    with_matrix_sink(result, request, size_hint, [&](auto& sink) {
        EndTracking tracking(sink, run);
        try {
            run.failure = read_blocks(reader, result.parameter_count, width, inferred, partial, tracking);
            run.cut_off = run.failure.has_value();
        } catch (ReadFailure& failure) {
            run.failure = std::move(failure);
        }
        sink.finish(width);
    });
    return run;
}

PlotMatrix read_plot_matrix_file(std::string_view path, const ReadOptions& options, const MatrixRequest& request) {
    FileDescriptor file(open_plot_file(path, options));
    DescriptorSource source(file.get(), options);
    return read_plot_matrix(source, regular_file_size(file.get()), options, request);
}

std::optional<ReadFailure> read_block_stretch(LineReader& reader, std::uint64_t parameter_count,
                                              std::uint64_t n_digits, bool inferred, bool partial,
                                              const StretchTarget& target,
                                              std::uint64_t first_block, std::uint64_t block_end,
                                              std::uint64_t& blocks) {
    const auto read_into = [&](auto& sink) {
        std::optional<std::uint64_t> width = n_digits;
        struct Count {
            decltype(sink)& counted;
            std::uint64_t& blocks;
            ~Count() { blocks = counted.blocks(); }
        } count{sink, blocks};
        return read_blocks(reader, parameter_count, width, inferred, partial, sink);
    };
    if (std::find(target.rows.begin(), target.rows.end(), nullptr) == target.rows.end()) {
        StretchSink<false> sink(target, first_block, block_end);
        return read_into(sink);
    }
    StretchSink<true> sink(target, first_block, block_end);
    return read_into(sink);
}

}  // namespace tarvel
