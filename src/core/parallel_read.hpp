// One plot file read by several threads: the file split into stretches of
// whole blocks, each read by the one block loop into its own part of the
// matrix, with the outcome of the read by one thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "plot_matrix.hpp"
#include "read_options.hpp"

namespace tarvel {

struct ParallelPlan {
    // Threads in all, the calling one included; 1 reads on the calling thread alone.
    unsigned threads = 1;
    // The bytes of the file that one thread counts the lines of at a time;
    // 0: chosen from the file's size, and a file below parallel_min_bytes is
    // read by one thread. Any size gives the same outcome (the tests use tiny ones).
    std::uint64_t range_bytes = 0;
};

// Below this size a file is read by one thread unless range_bytes is given:
// starting the threads and counting the lines first cost about what the
// threads win back (on 16 cores, a 2 MB file reads in 1.8 ms either way; a
// 4 MB file in 3.4 ms by one thread, 1.8 ms by 16).
inline constexpr std::uint64_t parallel_min_bytes = std::uint64_t{4} << 20;

// Above this size (a sparse file: nothing VANTROS writes comes near it) a
// file is read by one thread, which ends it as soon as memory runs out,
// rather than counting the lines of all of it first.
inline constexpr std::uint64_t parallel_max_bytes = std::uint64_t{1} << 40;

// read_plot_matrix_file with the work shared by `plan.threads` threads when
// the file is a regular file (and the read is silent): the same result,
// bit for bit, and the same failure, at the same line: the first in file
// order. The calling thread takes part and runs the options' interrupt
// check as a read by one thread does; the other threads end their work at
// the check's next turn when it throws.
PlotMatrix read_plot_matrix_parallel(std::string_view path, const ReadOptions& options, const MatrixRequest& request,
                                     const ParallelPlan& plan);

}  // namespace tarvel
