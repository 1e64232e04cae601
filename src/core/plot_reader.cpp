// tarvel's output: the values as one sequence per parameter.
#include "plot_reader.hpp"

#include <algorithm>
#include <new>
#include <optional>

#include "block_loop.hpp"
#include "byte_source.hpp"
#include "plot_file.hpp"
#include "plot_header.hpp"

namespace tarvel {

namespace {

// The sequences of tarvel's result while they are filled: parameter p of
// block r goes to out()[p][r]. They hold the first block alone until it has
// been read and the blocks to come can be estimated from its length (a
// small file then costs no more than its blocks); after it, their sizes run
// ahead of the blocks read in steps of about `step_values` values in all, so
// that no more than a step's worth of memory is touched ahead of the data;
// finish() cuts off what was not used.
class Sequences {
public:
    static constexpr bool selects = false;
    static constexpr std::uint64_t step_values = 1 << 16;

    Sequences(PlotData& data, std::uint64_t parameter_count, std::uint64_t file_size)
        : data_(data),
          out_(parameter_count),
          step_(std::max<std::uint64_t>(1, step_values / parameter_count)),
          file_size_(file_size) {}

    void start(const LineReader& reader) { first_block_start_ = reader.bytes_read(); }

    BlockSlots begin_block() {
        if (blocks_ == room_) make_room(blocks_);
        return {out_.data(), static_cast<std::size_t>(blocks_)};
    }

    void end_block(const LineReader& reader) {
        if (++blocks_ == 1) {
            // (The file may have changed size since it was opened.)
            const std::uint64_t done = reader.bytes_read();
            reserve(1 + estimated_blocks(done - first_block_start_, file_size_ > done ? file_size_ - done : 0,
                                         out_.size(), out_.size()));
        }
    }

    // The file held its blocks. Capacity far beyond them, reserved for a
    // file that held much less than its size promised, is given back.
    void finish() {
        for (std::size_t p = 0; p < out_.size(); ++p) {
            std::vector<float>& values = sequence(p);
            values.resize(blocks_);
            if (values.capacity() / 2 > blocks_) values.shrink_to_fit();
        }
    }

private:
    // Gives every sequence room for at least one more block than `blocks`:
    // for the first block alone, else a step beyond `blocks` or up to the
    // capacity reserved, if less. (Every sequence goes through the same resizes and reservations, so all
    // have the size of the first and, unless a reservation failed part way,
    // its capacity; a resize beyond a sequence's capacity only grows it.)
    void make_room(std::uint64_t blocks) {
        const std::uint64_t capacity = data_.times.capacity();
        const std::uint64_t size = blocks == 0          ? 1
                                   : blocks < capacity ? std::min(blocks + step_, capacity)
                                                       : blocks + step_;
        for (std::size_t p = 0; p < out_.size(); ++p) {
            std::vector<float>& values = sequence(p);
            values.resize(size);
            out_[p] = values.data();
        }
        room_ = size;
    }

    // Capacity for `blocks` blocks in every sequence, touching none of it.
    // Only an optimisation: when the memory cannot be had, the sequences
    // grow with the data instead.
    void reserve(std::uint64_t blocks) {
        try {
            for (std::size_t p = 0; p < out_.size(); ++p) {
                std::vector<float>& values = sequence(p);
                values.reserve(blocks);
                out_[p] = values.data();
            }
        } catch (const std::bad_alloc&) {
            // The sequences reserved so far keep their capacity, the others
            // grow as make_room() resizes them; every pointer stays valid,
            // as a failed reserve changes nothing.
        }
    }

    std::vector<float>& sequence(std::size_t p) noexcept { return p == 0 ? data_.times : data_.columns[p - 1]; }

    PlotData& data_;
    std::vector<float*> out_;
    std::uint64_t step_;
    std::uint64_t file_size_;
    std::uint64_t first_block_start_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t room_ = 0;
};

// tarvel's reader; `reported_size`, when given, stands in for the file size
// that the file system reports.
PlotData read_plot(std::string_view file_path, std::uint64_t n_digits, std::optional<std::uint64_t> reported_size,
                   const ReadOptions& options) {
    FileDescriptor file(open_plot_file(file_path, options));
    const std::uint64_t file_size = reported_size ? *reported_size : regular_file_size(file.get());
    DescriptorSource source(file.get(), options);
    LineReader reader(source, options);

    const std::uint64_t parameter_count = *read_parameter_count(reader);

    // The names never reach the result, so they are only counted off.
    read_names(reader, parameter_count, nullptr);

    // parameter_count - 1 is at most the number of name lines just read, so
    // this is bounded by the file's size.
    PlotData data;
    data.columns.resize(parameter_count - 1);
    Sequences sequences(data, parameter_count, file_size);

    std::optional<std::uint64_t> width = n_digits;
    read_blocks(reader, parameter_count, width, false, false, sequences);
    sequences.finish();
    return data;
}

}  // namespace

PlotData read_plot_file(std::string_view file_path, std::uint64_t n_digits, const ReadOptions& options) {
    return read_plot(file_path, n_digits, std::nullopt, options);
}

PlotData read_plot_file_reporting_size(std::string_view file_path, std::uint64_t n_digits, std::uint64_t file_size,
                                       const ReadOptions& options) {
    return read_plot(file_path, n_digits, file_size, options);
}

}  // namespace tarvel
