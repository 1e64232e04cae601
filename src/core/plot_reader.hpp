// tarvel's read of a plot file: the values as one sequence per parameter.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "read_options.hpp"

namespace tarvel {

struct PlotData {
    // Parameter 0 of every block, in file order.
    std::vector<float> times;
    // parameter_count - 1 sequences; sequence j holds parameter j + 1 of every block.
    std::vector<std::vector<float>> columns;
};

// Reads the plot file at `file_path` (UTF-8, handed to open() unchanged) with
// fields of `n_digits` bytes, in one pass. Throws ReadFailure at the first
// deviation, after the options' failure hook has run; the file is closed and
// every buffer released on every path. A system call interrupted by a signal
// runs the options' interrupt check, which may throw to end the read
// (interrupt_check.hpp).
PlotData read_plot_file(std::string_view file_path, std::uint64_t n_digits, const ReadOptions& options = {});

// read_plot_file with `file_size` standing in for the size that fstat()
// reports, from which the reader plans its storage. No size may change a
// read's outcome; the fuzz target checks this with sizes far from the truth.
PlotData read_plot_file_reporting_size(std::string_view file_path, std::uint64_t n_digits, std::uint64_t file_size,
                                       const ReadOptions& options = {});

}  // namespace tarvel
