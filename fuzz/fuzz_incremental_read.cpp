// Fuzz target: arbitrary bytes as a plot file fed to IncrementalRead in
// pieces cut at points drawn from the input, against the partial read of the
// whole file (read_plot_matrix with partial): the blocks handed out joined
// must be its values bit for bit, a failure must be its failure with every
// fact (kind, line, parameter, byte range, text), after the complete blocks
// before the failing line; a final feed's incomplete block the same. A feed
// ended by the interrupt check midway changes nothing: the same piece fed
// again goes on as if it had not been. read_prefix_header of the file cut at
// each point raises only what the whole read raises, and tells the first
// block complete only once the bytes hold its lines.
//
// Input layout:
//   byte 0   the field width: 0xFF infers it, any other value is the width
//   byte 1   the cuts: the low 3 bits how many (0 to 7), bit 3 keeps the
//            time and the last parameter only, bit 4 tells the end of the
//            file by a feed of no bytes (else with the last piece), bits 5-7
//            the feed and interrupt check that throws (0: none)
//   byte 2   the seed of the cut points
//   the rest the file
//
// A crash, a leak, undefined behaviour, an exception other than the
// expected ones, or a disagreement is a finding.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "byte_source.hpp"
#include "failure.hpp"
#include "fuzz_support.hpp"
#include "incremental_read.hpp"
#include "plot_layout.hpp"
#include "plot_matrix.hpp"

namespace {

// The interrupt check's exception, thrown on its `throw_at`-th run.
struct Interrupted {};

struct Countdown {
    unsigned left = 0;
    static void check(void* context) {
        auto& self = *static_cast<Countdown*>(context);
        if (self.left != 0 && --self.left == 0) throw Interrupted{};
    }
};

bool same_facts(const tarvel::FailureFacts& a, const tarvel::FailureFacts& b) {
    return a.kind == b.kind && a.line == b.line && a.parameter == b.parameter && a.field_start == b.field_start &&
           a.field_end == b.field_end && a.char_start == b.char_start && a.char_end == b.char_end &&
           a.line_length == b.line_length && a.line_width == b.line_width && a.os_error == b.os_error &&
           a.empty_field == b.empty_field && a.cut_off == b.cut_off && a.text == b.text;
}

std::string describe(const tarvel::FailureFacts& facts) {
    return std::string(tarvel::failure_kind_name(facts.kind)) + " at line " + std::to_string(facts.line) +
           ", parameter " + std::to_string(facts.parameter) + ", text \"" + fuzz::escaped(facts.text) + "\"";
}

// What a read or a series of feeds shows: the values' bits, row by row
// (rows x blocks), the failure, and a partial read's end.
struct Outcome {
    bool column_error = false;
    std::uint64_t rows = 0;
    std::vector<std::vector<std::uint32_t>> bits;  // one row each
    std::optional<tarvel::FailureFacts> failure;
    std::optional<tarvel::FailureFacts> incomplete;

    void add(const float* values, std::uint64_t row_count, std::uint64_t blocks) {
        if (bits.empty()) bits.resize(row_count);
        rows = row_count;
        for (std::uint64_t r = 0; r < row_count && r < bits.size(); ++r) {
            for (std::uint64_t b = 0; b < blocks; ++b) bits[r].push_back(std::bit_cast<std::uint32_t>(values[r * blocks + b]));
        }
    }
    std::uint64_t blocks() const { return bits.empty() ? 0 : bits[0].size(); }
};

tarvel::MatrixRequest request_of(std::optional<std::uint64_t> n_digits, bool select) {
    tarvel::MatrixRequest request;
    request.n_digits = n_digits;
    request.partial = true;
    if (select) request.columns.push_back(tarvel::ColumnChoice{false, {}, -1});
    return request;
}

// The partial read of `file` whole; a failure gives the blocks before its line.
Outcome whole_read(std::string_view file, const tarvel::MatrixRequest& request) {
    const tarvel::ReadOptions options;
    Outcome outcome;
    const auto read = [&](std::string_view bytes) {
        tarvel::MemorySource source(bytes);
        return tarvel::read_plot_matrix(source, bytes.size(), options, request);
    };
    try {
        const tarvel::PlotMatrix matrix = read(file);
        outcome.add(matrix.values.get(), matrix.columns.size(), matrix.blocks);
        if (matrix.incomplete) outcome.incomplete = matrix.incomplete->facts();
    } catch (const tarvel::ReadFailure& failure) {
        outcome.failure = failure.facts();
        // The lines before the failing one read without failure: their complete blocks.
        std::size_t end = 0;
        for (std::uint64_t line = 1; line < failure.facts().line; ++line) end = file.find('\n', end) + 1;
        try {
            const tarvel::PlotMatrix before = read(file.substr(0, end));
            outcome.add(before.values.get(), before.columns.size(), before.blocks);
        } catch (const tarvel::ReadFailure&) {
            // (the header fails there: no blocks)
        }
    } catch (const tarvel::ColumnChoiceError&) {
        outcome.column_error = true;
    }
    return outcome;
}

// The file fed in `pieces`; the feed numbered `interrupted_feed` (from 1) is
// first ended by the interrupt check at its `check`-th run, then fed again.
Outcome fed(const std::vector<std::string_view>& pieces, bool final_alone, const tarvel::MatrixRequest& request,
            unsigned interrupted_feed, unsigned check, std::string_view input) {
    tarvel::IncrementalRead read(request);
    Outcome outcome;
    std::vector<std::string_view> feeds = pieces;
    if (final_alone) feeds.emplace_back();
    try {
        for (std::size_t k = 0; k < feeds.size(); ++k) {
            const bool final = k + 1 == feeds.size();
            if (k + 1 == interrupted_feed) {
                Countdown countdown{check};
                tarvel::ReadOptions options;
                options.on_interrupt = {&Countdown::check, &countdown};
                options.check_every_bytes = 1;  // (a check at every refill of the line reader)
                const std::uint64_t lines = read.lines(), blocks = read.blocks(), pending = read.pending_bytes();
                try {
                    read.feed(feeds[k], final, options);
                    // (fewer checks than the countdown: the feed ran whole; start again from a fresh reader)
                    return fed(pieces, final_alone, request, 0, 0, input);
                } catch (const Interrupted&) {
                }
                if (read.over() || read.lines() != lines || read.blocks() != blocks ||
                    read.pending_bytes() != pending) {
                    fuzz::finding("a feed ended by the interrupt check changed the reader", "", input);
                }
            }
            tarvel::FeedOutcome got = read.feed(feeds[k], final, tarvel::ReadOptions{});
            const std::uint64_t rows = read.header_read() ? read.columns().size() : 0;
            if (got.blocks != 0) outcome.add(got.values.get(), rows, got.blocks);
            if (got.incomplete) outcome.incomplete = got.incomplete->facts();
            if (got.failure) {
                outcome.failure = got.failure->facts();
                if (!read.over()) fuzz::finding("a failure did not end the read", "", input);
                break;
            }
            if (final != read.over()) fuzz::finding("the read is over before the final feed, or not after it", "", input);
        }
    } catch (const tarvel::ColumnChoiceError&) {
        if (!read.over()) fuzz::finding("a column error did not end the read", "", input);
        outcome.column_error = true;
    }
    return outcome;
}

void compare(const Outcome& got, const Outcome& whole, std::string_view what, std::string_view input) {
    const std::string context = std::string(what) + ": ";
    if (got.column_error != whole.column_error) fuzz::finding(context + "a column error on one side only", "", input);
    if (got.blocks() != whole.blocks()) {
        fuzz::finding(context + "another number of blocks",
                      std::to_string(got.blocks()) + " fed, " + std::to_string(whole.blocks()) + " whole", input);
    }
    if (got.blocks() != 0 && got.bits != whole.bits) fuzz::finding(context + "other values", "", input);
    for (const auto& [mine, theirs, name] : {std::tuple{&got.failure, &whole.failure, "failure"},
                                             std::tuple{&got.incomplete, &whole.incomplete, "incomplete block"}}) {
        if (mine->has_value() != theirs->has_value()) {
            fuzz::finding(context + "a " + name + " on one side only",
                          mine->has_value() ? describe(**mine) : describe(**theirs), input);
        }
        if (mine->has_value() && !same_facts(**mine, **theirs)) {
            fuzz::finding(context + "another " + name, describe(**mine) + " fed, " + describe(**theirs) + " whole",
                          input);
        }
    }
}

// read_prefix_header of the first `cut` bytes raises only the whole read's
// failure (`failure`, a read without partial), and is complete only once the
// bytes hold the header's and the first block's lines.
void check_prefix(std::string_view file, std::size_t cut, const tarvel::MatrixRequest& request,
                  const std::optional<tarvel::FailureFacts>& failure, std::string_view input) {
    const bool ended = cut == file.size();
    const std::string_view prefix = file.substr(0, cut);
    try {
        const tarvel::PrefixHeader header = tarvel::read_prefix_header(prefix, ended, request, tarvel::ReadOptions{});
        if (!header.header_lines) {
            if (ended || header.state == tarvel::PrefixState::first_block ||
                header.state == tarvel::PrefixState::complete) {
                fuzz::finding("a header read without the header's end tells a later state", "", input);
            }
            return;
        }
        std::uint64_t lines = static_cast<std::uint64_t>(std::count(prefix.begin(), prefix.end(), '\n'));
        if (ended && !prefix.empty() && prefix.back() != '\n') ++lines;
        const std::uint64_t block_end = *header.header_lines + tarvel::lines_per_block(*header.parameter_count);
        if ((header.state == tarvel::PrefixState::complete) != (lines >= block_end)) {
            fuzz::finding("the header read tells the first block complete wrongly",
                          "cut " + std::to_string(cut) + ", state " + std::string(prefix_state_name(header.state)),
                          input);
        }
        if (ended && failure && failure->line <= block_end) {
            fuzz::finding("the header read of the whole file misses its failure", describe(*failure), input);
        }
    } catch (const tarvel::ReadFailure& raised) {
        if (!failure || !same_facts(raised.facts(), *failure)) {
            fuzz::finding("the header read raises what the whole read does not",
                          "cut " + std::to_string(cut) + ": " + describe(raised.facts()), input);
        }
    } catch (const tarvel::ColumnChoiceError&) {
        // (the whole read raises it too: checked by the feeds)
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::quiet_reader_output(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view file = input.substr(3);
    const std::optional<std::uint64_t> n_digits =
        data[0] == 0xFF ? std::nullopt : std::optional<std::uint64_t>(data[0]);
    const unsigned cut_count = data[1] & 7u;
    const bool select = (data[1] & 8u) != 0;
    const bool final_alone = (data[1] & 16u) != 0;
    const unsigned interrupted = data[1] >> 5;

    // The cut points: a small linear congruential sequence from the seed.
    std::vector<std::size_t> cuts;
    std::uint32_t state = 0x9E3779B9u ^ data[2];
    for (unsigned k = 0; k < cut_count; ++k) {
        state = state * 1664525u + 1013904223u;
        cuts.push_back(file.empty() ? 0 : state % (file.size() + 1));
    }
    std::sort(cuts.begin(), cuts.end());
    std::vector<std::string_view> pieces;
    std::size_t at = 0;
    for (const std::size_t cut : cuts) {
        pieces.push_back(file.substr(at, cut - at));
        at = cut;
    }
    pieces.push_back(file.substr(at));

    const tarvel::MatrixRequest request = request_of(n_digits, select);
    const Outcome whole = whole_read(file, request);
    compare(fed(pieces, final_alone, request, 0, 0, input), whole, "fed", input);
    if (interrupted != 0) {
        const unsigned feeds = static_cast<unsigned>(pieces.size()) + (final_alone ? 1 : 0);
        compare(fed(pieces, final_alone, request, 1 + (interrupted - 1) % feeds, 1 + interrupted % 3, input),
                whole, "fed with an interrupted feed", input);
    }

    tarvel::MatrixRequest strict = request;
    strict.partial = false;
    std::optional<tarvel::FailureFacts> failure;
    try {
        tarvel::MemorySource source(file);
        (void)tarvel::read_plot_matrix(source, file.size(), tarvel::ReadOptions{}, strict);
    } catch (const tarvel::ReadFailure& raised) {
        failure = raised.facts();
    } catch (const tarvel::ColumnChoiceError&) {
        return 0;
    }
    for (const std::size_t cut : cuts) check_prefix(file, cut, strict, failure, input);
    check_prefix(file, file.size(), strict, failure, input);
    return 0;
}
