// The pieces of the matrix read that a read split into stretches of the file
// runs on their own: the header, the field width, and a stretch of whole
// blocks read by the one block loop into a matrix that the caller owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "line_reader.hpp"
#include "plot_matrix.hpp"
#include "read_options.hpp"

namespace tarvel {

// Opens the plot file at `path` for reading; throws ReadFailure (Open) as the reads do.
int open_plot_file(std::string_view path, const ReadOptions& options);

// The size of the open file when it is a regular file, else 0.
std::uint64_t regular_file_size(int fd) noexcept;

// Reads the count line and the name lines into `result` (parameter_count,
// and the kept columns and their names, resolved as `request` chooses them).
// Throws ReadFailure or ColumnChoiceError as read_plot_matrix does.
void read_matrix_header(LineReader& reader, PlotMatrix& result, const MatrixRequest& request);

// The field width inferred from the first block, whose leading line the
// reader is about to read: none when the file ends before its first data
// line or that line fails in any way (the block loop itself then tells).
std::optional<std::uint64_t> infer_width(LineReader& reader, std::uint64_t parameter_count);

// Where a stretch of blocks goes: rows[p] is parameter p's row of the
// matrix (null when it is not kept), each of `capacity` kept blocks; the
// kept blocks are request's block_start, block_start + block_step, ...
// below block_stop. Shared by the stretches, which only read it.
struct BlockRangeTarget {
    std::vector<float*> rows;
    std::uint64_t capacity = 0;
    std::uint64_t block_start = 0;
    std::uint64_t block_stop = UINT64_MAX;
    std::uint64_t block_step = 1;
};

// The lines of one block: its leading line and ceil(parameter_count / 10) data lines.
std::uint64_t lines_per_block(std::uint64_t parameter_count) noexcept;

// How many of blocks 0 .. total-1 the request keeps.
std::uint64_t kept_blocks_below(const MatrixRequest& request, std::uint64_t total) noexcept;

// Thrown by read_block_range when the stretch holds a block at or beyond
// its `block_end`, or a kept block beyond the target's capacity: the lines
// counted before no longer fit the file, which changed meanwhile. Nothing
// is written for that block.
struct FileChanged {};

// Runs the block loop over the lines that `reader` yields, which start at
// the leading line of block `first_block` of the file, with fields of
// `n_digits` bytes, into `target`; the stretch holds blocks below
// `block_end` only (else FileChanged).
// `blocks` counts the complete blocks read. Fails as the whole read does,
// and with `partial` hands back a failure that the end of the file cut into
// a block.
std::optional<ReadFailure> read_block_range(LineReader& reader, std::uint64_t parameter_count, std::uint64_t n_digits,
                                            bool partial, const BlockRangeTarget& target, std::uint64_t first_block,
                                            std::uint64_t block_end, std::uint64_t& blocks);

}  // namespace tarvel
