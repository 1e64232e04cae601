// The shape of a plot file's data: blocks of a leading line and the
// parameters' fields, ten to a data line.
#pragma once

#include <cstdint>

namespace tarvel {

// Parameters per data line.
inline constexpr std::uint64_t fields_per_line = 10;

// The lines of one block: its leading line and ceil(parameter_count / 10)
// data lines (for any count: a count line may announce up to 2^64 - 1).
constexpr std::uint64_t lines_per_block(std::uint64_t parameter_count) noexcept {
    return 1 + parameter_count / fields_per_line + (parameter_count % fields_per_line != 0 ? 1 : 0);
}

}  // namespace tarvel
