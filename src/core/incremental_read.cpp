#include "incremental_read.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "byte_source.hpp"
#include "line_reader.hpp"
#include "matrix_reader.hpp"
#include "plot_header.hpp"
#include "plot_layout.hpp"

namespace tarvel {

namespace {

// The bytes of `data` up to and including its last line feed.
std::size_t complete_lines(std::string_view data) noexcept {
    const void* lf = data.empty() ? nullptr : ::memrchr(data.data(), '\n', data.size());
    return lf == nullptr ? 0 : static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) + 1;
}

// Where the `lines` lines of `data` that start at `begin` end (the end of
// `data` when it holds fewer).
std::size_t end_of_lines(std::string_view data, std::size_t begin, std::uint64_t lines) noexcept {
    for (; lines > 0 && begin < data.size(); --lines) {
        const void* lf = std::memchr(data.data() + begin, '\n', data.size() - begin);
        if (lf == nullptr) return data.size();
        begin = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data()) + 1;
    }
    return begin;
}

// A copy of `columns`, sized with resize(): its check of the size throws
// length_error, known to the oldest C++ runtimes the module supports, where
// a copy's would throw bad_array_new_length.
std::vector<std::uint64_t> copy_of(const std::vector<std::uint64_t>& columns) {
    std::vector<std::uint64_t> copy;
    copy.resize(columns.size());
    std::copy(columns.begin(), columns.end(), copy.begin());
    return copy;
}

// The names of the kept `columns` of `names`.
std::vector<std::string> kept_names(const std::vector<std::string>& names, const std::vector<std::uint64_t>& columns) {
    std::vector<std::string> kept;
    kept.reserve(columns.size());
    for (const std::uint64_t p : columns) kept.push_back(names[p]);
    return kept;
}

}  // namespace

PrefixHeader read_prefix_header(std::string_view data, bool ended, const MatrixRequest& request,
                                const ReadOptions& options) {
    const std::string_view lines = ended ? data : data.substr(0, complete_lines(data));
    PrefixHeader header;
    header.n_digits = request.n_digits;
    MemorySource source(lines);
    LineReader reader(source, options);
    header.parameter_count = read_parameter_count(reader, ended);
    if (!header.parameter_count) return header;
    header.state = PrefixState::name_lines;
    const std::uint64_t count = *header.parameter_count;
    std::vector<std::string> names;
    if (read_names(reader, count, &names, ended) != count) return header;
    header.columns = chosen_columns(request, names);
    header.names = kept_names(names, header.columns);
    const std::uint64_t header_bytes = reader.bytes_read();
    header.header_bytes = header_bytes;
    header.header_lines = reader.line_count();
    header.state = PrefixState::first_block;

    // The first block alone, as far as the bytes hold it: a reader of its
    // lines that goes on where the header ended.
    const std::size_t begin = static_cast<std::size_t>(header_bytes);
    MemorySource block_source(lines.substr(begin, end_of_lines(lines, begin, lines_per_block(count)) - begin));
    LineReader block_reader(block_source, options);
    block_reader.resume_at(reader.line_count(), header_bytes);
    PlotMatrix first;
    first.parameter_count = count;
    first.columns = copy_of(header.columns);
    const BlockRun run = read_matrix_blocks(block_reader, first, request, 0, header.n_digits, !request.n_digits, false);
    if (run.failure) {
        // (Only the end of the bytes so far makes a block miss a data line.)
        if (!ended && run.failure->facts().kind == FailureKind::MissingDataLine) return header;
        throw *run.failure;
    }
    if (first.blocks_read == 1) header.state = PrefixState::complete;
    return header;
}

IncrementalRead::IncrementalRead(MatrixRequest request) : request_(std::move(request)), width_(request_.n_digits) {
    request_.block_start = 0;
    request_.block_stop = UINT64_MAX;
    request_.block_step = 1;
    request_.partial = true;
}

std::string IncrementalRead::rest_from(std::string_view data, std::uint64_t offset) const {
    const std::uint64_t skip = offset - bytes_;
    if (skip < tail_.size()) {
        std::string rest(tail_, static_cast<std::size_t>(skip));
        rest.append(data);
        return rest;
    }
    return std::string(data.substr(static_cast<std::size_t>(skip - tail_.size())));
}

FeedOutcome IncrementalRead::feed(std::string_view data, bool final, const ReadOptions& options) {
    FeedOutcome outcome;
    // The lines to read: the tail's and those that end in `data` (all of
    // them when the file ends).
    const std::size_t lines_end = final ? data.size() : complete_lines(data);
    if (lines_end == 0 && !final) {  // no line ends in `data`: nothing more to read yet
        tail_.append(data);
        fed_ += data.size();
        return outcome;
    }
    MemorySource source(tail_, data.substr(0, lines_end));
    LineReader reader(source, options);
    reader.resume_at(lines_, bytes_);

    // Every change waits for the end of the feed, but for the name lines,
    // which are appended as they are read and dropped again if the feed
    // ends early.
    struct NamesBack {
        std::vector<std::string>& names;
        std::size_t size;
        bool keep = false;
        ~NamesBack() {
            if (!keep) names.resize(size);
        }
    } names_back{all_names_, all_names_.size()};

    std::optional<std::uint64_t> count = count_;
    std::vector<std::uint64_t> columns;  // (when the header is read now)
    std::vector<std::string> names;
    std::uint64_t header_bytes = header_bytes_;
    std::uint64_t header_lines = header_lines_;
    if (!header_read_) {
        try {
            if (!count) count = read_parameter_count(reader, final);
            const std::uint64_t wanted = count ? *count - names_back.size : 0;
            if (!count || read_names(reader, wanted, &all_names_, final) != wanted) {
                // The header goes on in the bytes to come: every line so far was taken.
                std::string rest = rest_from(data, reader.bytes_read());
                count_ = count;
                bytes_ = reader.bytes_read();
                lines_ = reader.line_count();
                tail_ = std::move(rest);
                fed_ += data.size();
                names_back.keep = true;
                return outcome;
            }
        } catch (ReadFailure& failure) {
            count_ = count;
            over_ = true;
            outcome.failure = std::move(failure);
            return outcome;
        }
        try {
            columns = chosen_columns(request_, all_names_);
        } catch (const ColumnChoiceError&) {
            count_ = count;
            over_ = true;
            throw;
        }
        names = kept_names(all_names_, columns);
        header_bytes = reader.bytes_read();
        header_lines = reader.line_count();
    }

    PlotMatrix part;
    part.parameter_count = *count;
    part.columns = copy_of(header_read_ ? columns_ : columns);
    std::optional<std::uint64_t> width = width_;
    BlockRun run = read_matrix_blocks(reader, part, request_, bytes_ + tail_.size() + lines_end, width,
                                            !request_.n_digits, true);
    const bool deviation = run.failure && !run.cut_off;
    const bool over = final || deviation;
    std::string rest = over ? std::string() : rest_from(data, run.end_bytes);

    // What the feed read, taken.
    if (!header_read_) {
        header_read_ = true;
        count_ = count;
        columns_ = std::move(columns);
        names_ = std::move(names);
        header_bytes_ = header_bytes;
        header_lines_ = header_lines;
        std::vector<std::string>().swap(all_names_);
    }
    names_back.keep = true;
    width_ = width;
    bytes_ = run.end_bytes;
    lines_ = run.end_lines;
    fed_ += data.size();
    tail_ = std::move(rest);
    blocks_ += part.blocks_read;
    over_ = over;
    outcome.values = std::move(part.values);
    outcome.blocks = part.blocks_read;
    if (deviation) {
        outcome.failure = std::move(run.failure);
    } else if (final && run.failure) {  // (else the block goes on in the bytes to come)
        outcome.incomplete = std::move(run.failure);
    }
    return outcome;
}

}  // namespace tarvel
