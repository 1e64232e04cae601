// One plot file read by several threads: the file split into stretches of
// whole blocks, each read by the one block loop into its own part of the
// matrix, with the outcome of the read by one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "interrupt_check.hpp"
#include "plot_matrix.hpp"
#include "read_options.hpp"

namespace tarvel {

struct ParallelPlan {
    // Threads in all, the calling one included; 1 reads on the calling thread alone.
    unsigned threads = 1;
    // The bytes of the file that one thread counts the lines of at a time (a
    // slice; the blocks that start in it make a stretch, which one thread
    // reads; a read in one pass splits the file at the same slices); 0:
    // chosen from the file's size, and a file below
    // parallel_min_bytes is read by one thread. Any size gives the same
    // outcome (the tests use tiny ones).
    std::uint64_t slice_bytes = 0;
    // Runs on the calling thread once the stretches are planned (from the
    // first block's length, or from the counted lines) and before they are
    // read: a seam for tests that change the file between the plan and the
    // read. It runs twice when the stretches planned from the first block's
    // length do not hold the blocks so planned and the lines are counted.
    // It may throw to end the read.
    InterruptCheck between_passes = {};
};

// Why the read by one thread gave the outcome of a read_plot_matrix_parallel.
enum class ParallelFallback : std::uint8_t {
    none,           // the split read gave it (its header, or its stretches)
    one_thread,     // one thread asked for, or a read with a failure hook
    not_regular,    // not a regular file, or an empty one
    small_file,     // below parallel_min_bytes, no slice_bytes given
    huge_file,      // above parallel_max_bytes
    no_width,       // the first block gives no field width
    one_stretch,    // too few blocks for two stretches
    memory,         // memory or a thread's work ran out
    read_error,     // a read of the file failed
    file_changed,   // the second pass disagrees with the counted lines
};

// How a read_plot_matrix_parallel was done, for tests and for the curious.
struct ParallelStats {
    // The stretches the file was split into; 0 when it was not split.
    std::uint64_t stretches = 0;
    // How often the split read went over the bytes after the header: 1 when
    // the stretches planned from the first block's length held the blocks so
    // planned (every block as long as the first), 2 when the lines were
    // counted first, 3 when the blocks lay elsewhere and the lines were then
    // counted; 0 when the file was not split.
    std::uint64_t passes = 0;
    ParallelFallback fallback = ParallelFallback::none;
};

// Below this size a file is read by one thread unless slice_bytes is given:
// starting the threads and counting the lines first cost about what the
// threads win back (on 16 cores, a 2 MB file reads in 1.8 ms either way; a
// 4 MB file in 3.4 ms by one thread, 1.8 ms by 16).
inline constexpr std::uint64_t parallel_min_bytes = std::uint64_t{4} << 20;

// Above this size (a sparse file: nothing VANTROS writes comes near it) a
// file is read by one thread, which ends it as soon as memory runs out,
// rather than counting the lines of all of it first.
inline constexpr std::uint64_t parallel_max_bytes = std::uint64_t{1} << 40;

// read_plot_matrix_file with the work shared by `plan.threads` threads when
// the file is a regular file (and the read has no failure hook): the same result,
// bit for bit, and the same failure, at the same line: the first in file
// order. The calling thread takes part and runs the options' interrupt
// check as a read by one thread does; the other threads end their work at
// the check's next turn when it throws; while it waits for them it keeps
// running the check. A file that changes between the two passes (the lines
// counted, then the stretches read) is read by one thread when the stretches
// disagree with the count; no stretch ever writes outside its own blocks. A
// file whose blocks are all as long as the first, as VANTROS writes them, is
// read in one pass instead: the stretches planned from that length, each
// stretch checked to hold the blocks so planned (else the lines are counted,
// and the file is read in two passes).
// `stats`, when given, tells how the read was done.
PlotMatrix read_plot_matrix_parallel(std::string_view path, const ReadOptions& options, const MatrixRequest& request,
                                     const ParallelPlan& plan, ParallelStats* stats = nullptr);

}  // namespace tarvel
