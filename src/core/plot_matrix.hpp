// The reader's second output: every kept parameter's values in one float
// buffer, parameters x blocks, each parameter's series contiguous; with a
// choice of parameters and of blocks, the names, the field width found from
// the file, and a read that may end inside the last block.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "byte_source.hpp"
#include "failure.hpp"
#include "read_options.hpp"

namespace tarvel {

// One chosen parameter: by its name (the trimmed name line) or by its index,
// counted from 0 (the time); a negative index counts from the end.
struct ColumnChoice {
    bool by_name = false;
    std::string name;
    std::int64_t index = 0;
};

// A ColumnChoice that names no parameter of the file, or a name that two
// parameters have (what() is the name or the index as given).
class ColumnChoiceError : public std::runtime_error {
public:
    enum class Fault : std::uint8_t { unknown_name, index_out_of_range, repeated_name };

    ColumnChoiceError(const std::string& what, Fault fault, std::uint64_t first = 0, std::uint64_t second = 0)
        : std::runtime_error(what), fault_(fault), first_(first), second_(second) {}
    Fault fault() const noexcept { return fault_; }
    // repeated_name: the first two parameters of that name.
    std::uint64_t first() const noexcept { return first_; }
    std::uint64_t second() const noexcept { return second_; }

private:
    Fault fault_;
    std::uint64_t first_;
    std::uint64_t second_;
};

struct MatrixRequest {
    // The field width; none: found from the first data line, whose length
    // must be min(10, parameter_count) times the width.
    std::optional<std::uint64_t> n_digits;
    // The parameters to keep besides the time; empty: all of them.
    std::vector<ColumnChoice> columns;
    // Blocks kept: block_start, block_start + block_step, ... below
    // block_stop (block_step >= 1). Every block is read and checked.
    std::uint64_t block_start = 0;
    std::uint64_t block_stop = UINT64_MAX;
    std::uint64_t block_step = 1;
    // A file that ends inside a block gives the blocks before it.
    bool partial = false;
};

// A float buffer from malloc, released with free.
struct FreeDeleter {
    void operator()(float* p) const noexcept { std::free(p); }
};
using FloatBuffer = std::unique_ptr<float, FreeDeleter>;

struct PlotMatrix {
    std::uint64_t parameter_count = 0;
    // The kept parameters' indices, ascending, 0 first; their names (each
    // name line decoded as UTF-8, trimmed of White_Space).
    std::vector<std::uint64_t> columns;
    std::vector<std::string> names;
    // columns.size() x blocks values; row r holds parameter columns[r].
    FloatBuffer values;
    std::uint64_t blocks = 0;
    // The complete blocks of the file, kept or not.
    std::uint64_t blocks_read = 0;
    // The width used; none when the file holds no block to find it from.
    std::optional<std::uint64_t> n_digits;
    // A partial read that ended inside a block: the failure it met there.
    std::optional<ReadFailure> incomplete;
};

// Reads a plot file from `source` into a PlotMatrix. `size_hint` is the
// file's size if known (else 0): it lets the buffer be sized once, and is
// never relied on. Throws ReadFailure as read_plot_file does,
// ColumnChoiceError, or whatever the source or the options' hooks throw.
PlotMatrix read_plot_matrix(ByteSource& source, std::uint64_t size_hint, const ReadOptions& options,
                            const MatrixRequest& request);

// Opens the file at `path` (bytes handed to open() unchanged) and reads it so.
PlotMatrix read_plot_matrix_file(std::string_view path, const ReadOptions& options, const MatrixRequest& request);

}  // namespace tarvel
