// The header of a plot file: the count line, the name lines and the
// parameters a read keeps; and the field width inferred from the first
// data line, for a read that is not given one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_reader.hpp"
#include "plot_matrix.hpp"

namespace tarvel {

// Reads the count line and returns the parameter count (at least 1). A count
// line whose last token is not a count fails (InvalidCount) with the line for
// the failure hook. A reader without a line fails (EmptyFile) when the file
// has `ended` there, and else gives none: the line is still to come.
std::optional<std::uint64_t> read_parameter_count(LineReader& reader, bool ended = true);

// Reads up to `wanted` name lines: into `names` (each trimmed of White_Space)
// when given, else only counted off. Returns how many were read: `wanted`,
// or fewer when the reader runs out of lines before the file has `ended`
// (the rest are still to come); a file that has ended there fails
// (MissingNameLine).
std::uint64_t read_names(LineReader& reader, std::uint64_t wanted, std::vector<std::string>* names,
                         bool ended = true);

// The parameters that `request` keeps of a file with `names`, ascending, 0
// (the time) first. Throws ColumnChoiceError for a choice that names none.
std::vector<std::uint64_t> chosen_columns(const MatrixRequest& request, const std::vector<std::string>& names);

// Reads the count line and the name lines into `result` (parameter_count,
// and the kept columns and their names, resolved as `request` chooses them).
// Throws ReadFailure or ColumnChoiceError as read_plot_matrix does.
void read_matrix_header(LineReader& reader, PlotMatrix& result, const MatrixRequest& request);

// The width of a file read without one, from the data line `line` that holds
// `fields` fields and nothing else (its length a multiple of them). Throws
// ReadFailure (WidthNotInferable) otherwise.
std::uint64_t inferred_width(std::string_view line, std::uint64_t fields, const LineReader& reader);

// The field width inferred from the first block, whose leading line the
// reader is about to read: none when the file ends before its first data
// line or that line fails in any way (the block loop itself then tells).
std::optional<std::uint64_t> infer_width(LineReader& reader, std::uint64_t parameter_count);

}  // namespace tarvel
