// The pieces of the matrix read (plot_matrix.hpp) that a read split into
// stretches of the file (parallel_read.cpp) runs too: a stretch of whole
// blocks read by the block loop into a matrix that the caller owns, and the
// one finishing step of every matrix read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "failure.hpp"
#include "line_reader.hpp"
#include "plot_matrix.hpp"

namespace tarvel {

// Storage for `count` floats that free() releases, or null when it cannot
// be had. With `huge_pages`, a large buffer starts on a huge-page boundary and
// asks the system to back it with huge pages (madvise; a hint that a system
// without them ignores): far fewer page faults and TLB misses as it is
// filled. Only for storage that is filled whole, as every page touched is
// then a huge one.
FloatBuffer allocate_values(std::size_t count, bool huge_pages) noexcept;

// How many of blocks 0 .. total-1 the request keeps.
std::uint64_t kept_blocks_below(const MatrixRequest& request, std::uint64_t total) noexcept;

// Where a stretch of blocks goes: rows[p] is parameter p's row of the
// matrix (null when it is not kept), each of `capacity` kept blocks; the
// kept blocks are request's block_start, block_start + block_step, ...
// below block_stop. Shared by the stretches, which only read it.
struct StretchTarget {
    std::vector<float*> rows;
    std::uint64_t capacity = 0;
    std::uint64_t block_start = 0;
    std::uint64_t block_stop = UINT64_MAX;
    std::uint64_t block_step = 1;
};

// Thrown by read_block_stretch when the stretch holds a block at or beyond
// its `block_end`, or a kept block beyond the target's capacity: the lines
// counted before no longer fit the file, which changed meanwhile. Nothing
// is written for that block.
struct FileChanged {};

// Runs the block loop over the lines that `reader` yields, which start at
// the leading line of block `first_block` of the file, with fields of
// `n_digits` bytes (`inferred`: a width inferred from the first data line,
// which every data line must fit, as read_blocks says), into `target`; the
// stretch holds blocks below
// `block_end` only (else FileChanged).
// `blocks` counts the complete blocks read. Fails as the whole read does,
// and with `partial` hands back a failure that the end of the file cut into
// a block.
std::optional<ReadFailure> read_block_stretch(LineReader& reader, std::uint64_t parameter_count,
                                              std::uint64_t n_digits, bool inferred, bool partial,
                                              const StretchTarget& target,
                                              std::uint64_t first_block, std::uint64_t block_end,
                                              std::uint64_t& blocks);

// How the block loop of read_matrix_blocks ended.
struct BlockRun {
    // None: the lines ran out between two blocks. Else the failure that
    // ended the loop: one that the end of the lines cut into a block
    // (`cut_off`, handed back by a partial loop), or a deviation.
    std::optional<ReadFailure> failure;
    bool cut_off = false;
    // The reader's bytes_read() and line_count() after the last complete
    // block (where the loop began, when it completed none).
    std::uint64_t end_bytes = 0;
    std::uint64_t end_lines = 0;
};

// The block loop of read_plot_matrix over the lines that `reader` yields,
// from a block's leading line on (a reader resumed there, or one that read
// the header), into `result`, whose parameter_count and columns are set:
// `result` takes the values of the complete blocks read (kept as `request`
// keeps them), however the loop ends, a deviation included. `size_hint`: the
// reader's bytes_read() at the end of its lines, if known, else 0. `width`,
// `inferred` and `partial` as read_blocks takes them (`width` is set when
// the loop infers it). Throws what the reader's source and options' hooks
// throw, and bad_alloc.
BlockRun read_matrix_blocks(LineReader& reader, PlotMatrix& result, const MatrixRequest& request,
                            std::uint64_t size_hint, std::optional<std::uint64_t>& width, bool inferred, bool partial);

// The finishing step of every matrix read. `data` holds the matrix's rows
// (one per kept column of `result`), `capacity` blocks apart, each with its
// `kept` blocks first: the rows are moved together, the pages left behind
// handed back to the system, and the buffer shrunk to fit. `result` takes the
// values, the blocks kept, the `blocks_read`, and the field width `width`
// used, which is none when the request gave none and no block was read.
void finish_matrix(PlotMatrix& result, FloatBuffer data, std::uint64_t capacity, std::uint64_t kept,
                   std::uint64_t blocks_read, std::optional<std::uint64_t> width, const MatrixRequest& request);

}  // namespace tarvel
