// A plot file that comes in parts: what the first bytes of a file tell of its
// header (and whether they hold its first block), and the blocks of a file
// read as its bytes come, with the outcome of a read of the whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure.hpp"
#include "plot_matrix.hpp"
#include "read_options.hpp"

namespace tarvel {

// Where the first bytes of a file end, as far as a read goes: within the
// count line, within the name lines, within the first block (or before it),
// or after the first block.
enum class PrefixState : std::uint8_t { count_line, name_lines, first_block, complete };

// Every state, in order, and its name outside C++ (vantros's HeaderFacts.state).
inline constexpr PrefixState prefix_states[] = {PrefixState::count_line, PrefixState::name_lines,
                                                PrefixState::first_block, PrefixState::complete};
constexpr std::string_view prefix_state_name(PrefixState state) noexcept {
    constexpr std::string_view names[] = {"count_line", "name_lines", "first_block", "complete"};
    return names[static_cast<std::size_t>(state)];
}

// What the first bytes of a file tell of its header.
struct PrefixHeader {
    PrefixState state = PrefixState::count_line;
    // From the count line on.
    std::optional<std::uint64_t> parameter_count;
    // From the last name line on: the kept parameters and their names, as
    // read_matrix_header resolves them, and the bytes and lines of the count
    // and name lines.
    std::vector<std::uint64_t> columns;
    std::vector<std::string> names;
    std::optional<std::uint64_t> header_bytes;
    std::optional<std::uint64_t> header_lines;
    // The request's width, or the one that the first data line gives.
    std::optional<std::uint64_t> n_digits;
};

// Reads the header of a file whose first bytes are `data` (`ended`: they are
// the whole file) and the first block after it, checked as the read of the
// whole file checks them (the request's n_digits and columns), as far as the
// bytes go: with `ended` false, a line without its line end is not taken,
// and a read that only runs out of lines tells where it stopped (the state).
// Throws the ReadFailure that the read of the whole file meets there (with
// `ended`, also one that the end of the file makes), or ColumnChoiceError.
// Time and memory go with the bytes, not with the count the file announces.
PrefixHeader read_prefix_header(std::string_view data, bool ended, const MatrixRequest& request,
                                const ReadOptions& options);

// What one IncrementalRead::feed gives.
struct FeedOutcome {
    // The values of the blocks that the feed completed: `blocks` of them,
    // one row for each kept column (PlotMatrix's layout).
    FloatBuffer values;
    std::uint64_t blocks = 0;
    // A deviation, with the file's own line: the read is over, and `values`
    // holds every complete block before it.
    std::optional<ReadFailure> failure;
    // A final feed of a file that ends inside a block: the failure that the
    // end of the file cut it short with (a partial read's).
    std::optional<ReadFailure> incomplete;
};

// The blocks of a plot file read as its bytes come, in any pieces: the
// values handed out joined, and the failure, are those of a partial read of
// the whole file (read_plot_matrix with `partial`). It keeps the header's
// facts, the width (the request's, or the one the first data line gives,
// which every later data line is then checked against), the line count,
// and its own copy of the bytes not yet part of a complete block; a feed
// reads only those and the new bytes.
class IncrementalRead {
public:
    // The request's n_digits and columns are used, its blocks and partial not.
    explicit IncrementalRead(MatrixRequest request);

    // Takes the file's next bytes, `data`, and hands back the blocks that
    // they complete. A line is read once its line end has come, but with
    // `final`: the file ends after `data`, and is taken as a partial read
    // takes it. A failure, a final feed, or a ColumnChoiceError (once the
    // name lines are all in) ends the read: a feed after that is a logic
    // error. Throws ColumnChoiceError, and what the options' hooks throw and
    // bad_alloc: then nothing changed, and the same bytes may be fed again.
    FeedOutcome feed(std::string_view data, bool final, const ReadOptions& options);

    // The read is over: a feed gave a failure, a ColumnChoiceError or a final outcome.
    bool over() const noexcept { return over_; }

    // The header's facts, once the bytes hold them (none before).
    std::optional<std::uint64_t> parameter_count() const noexcept { return count_; }
    bool header_read() const noexcept { return header_read_; }
    // Once header_read(): the kept parameters, their names, the bytes and
    // lines of the count and name lines.
    const std::vector<std::uint64_t>& columns() const noexcept { return columns_; }
    const std::vector<std::string>& names() const noexcept { return names_; }
    std::uint64_t header_bytes() const noexcept { return header_bytes_; }
    std::uint64_t header_lines() const noexcept { return header_lines_; }
    // The width: the request's, or the one the first data line gave.
    std::optional<std::uint64_t> n_digits() const noexcept { return width_; }

    // The file's lines in the header and the complete blocks (0 until the
    // header is read), the complete blocks handed out, and the bytes taken
    // that are in neither.
    std::uint64_t lines() const noexcept { return header_read_ ? lines_ : 0; }
    std::uint64_t blocks() const noexcept { return blocks_; }
    std::uint64_t pending_bytes() const noexcept { return fed_ - (header_read_ ? bytes_ : 0); }

private:
    // The bytes of tail_ and then `data` from the file's byte `offset` on.
    std::string rest_from(std::string_view data, std::uint64_t offset) const;

    MatrixRequest request_;
    std::optional<std::uint64_t> count_;
    std::vector<std::string> all_names_;  // the name lines read so far
    // Once the header is read:
    bool header_read_ = false;
    std::vector<std::uint64_t> columns_;
    std::vector<std::string> names_;
    std::uint64_t header_bytes_ = 0, header_lines_ = 0;

    std::optional<std::uint64_t> width_;
    std::uint64_t bytes_ = 0;  // the file's bytes before tail_
    std::uint64_t lines_ = 0;  // the file's lines before tail_
    std::uint64_t fed_ = 0;    // the file's bytes fed
    std::uint64_t blocks_ = 0;
    // The bytes from the end of the last complete line of the header, or of
    // the last complete block, on.
    std::string tail_;
    bool over_ = false;
};

}  // namespace tarvel
