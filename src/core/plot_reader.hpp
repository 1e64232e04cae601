// The VANTROS plot file reader.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarvel {

struct PlotData {
    // Parameter 0 of every block, in file order.
    std::vector<float> times;
    // parameter_count - 1 sequences; sequence j holds parameter j + 1 of every block.
    std::vector<std::vector<float>> columns;
};

// Reads the plot file at `file_path` (UTF-8, handed to open() unchanged) with
// fields of `n_digits` bytes, in one pass. Throws ReadFailure at the first
// deviation; the file is closed and every buffer released on every path.
PlotData read_plot_file(std::string_view file_path, std::uint64_t n_digits);

}  // namespace tarvel
