/*
 * Takes the count line and the name lines from a LineReader, turns the request's column choices
 * into parameter indices, and derives a field width from a data line. The order of calls matters,
 * since each one moves the same reader forward: the count says how many names follow, and the
 * choices can be resolved only once the names are read. With `ended` false, running out of lines
 * is reported by the return value instead of a failure.
 */
#include "plot_header.hpp"

#include <algorithm>

#include "failure.hpp"
#include "field_number.hpp"
#include "plot_layout.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

FailureFacts facts_of(FailureKind kind) {
    FailureFacts facts;
    facts.kind = kind;
    return facts;
}

// The parameter that `choice` names in a file with `names`.
std::uint64_t resolve(const ColumnChoice& choice, const std::vector<std::string>& names) {
    const std::uint64_t count = names.size();
    if (choice.by_name) {
        const auto named = [&](const std::string& name) { return name == choice.name; };
        const auto first = std::find_if(names.begin(), names.end(), named);
        if (first == names.end()) throw ColumnChoiceError(choice.name, ColumnChoiceError::Fault::unknown_name);
        // A name that occurs twice is refused rather than resolved to its first place; the error
        // carries both positions.
        const auto second = std::find_if(first + 1, names.end(), named);
        if (second != names.end()) {
            throw ColumnChoiceError(choice.name, ColumnChoiceError::Fault::repeated_name,
                                    static_cast<std::uint64_t>(first - names.begin()),
                                    static_cast<std::uint64_t>(second - names.begin()));
        }
        return static_cast<std::uint64_t>(first - names.begin());
    }
    const std::int64_t index = choice.index;
    if (index >= 0 && static_cast<std::uint64_t>(index) < count) return static_cast<std::uint64_t>(index);
    // Negative indices count from the end: of 5 names, -1 gives 4 and -5 gives 0, while -6 is
    // refused. Adding 1 before negating keeps the smallest int64 from overflowing.
    if (index < 0 && static_cast<std::uint64_t>(-(index + 1)) < count) {
        return count - static_cast<std::uint64_t>(-(index + 1)) - 1;
    }
    throw ColumnChoiceError(std::to_string(index), ColumnChoiceError::Fault::index_out_of_range);
}

}  // namespace

std::optional<std::uint64_t> read_parameter_count(LineReader& reader, bool ended) {
    std::string_view line;
    if (!reader.next_line(line)) {
        if (!ended) return std::nullopt;
        reader.fail(facts_of(FailureKind::EmptyFile));
    }
    std::string_view token = last_token(line);
    std::uint64_t count = 0;
    // Without a token the count stays 0 and fails below as NoParameters, not as InvalidCount.
    if (!token.empty()) {
        std::optional<std::uint64_t> parsed = parse_count(token);
        if (!parsed) {
            FailureFacts facts = facts_of(FailureKind::InvalidCount);
            facts.text.assign(token);
            reader.fail(std::move(facts), line);
        }
        count = *parsed;
    }
    if (count == 0) reader.fail(facts_of(FailureKind::NoParameters));
    return count;
}

std::uint64_t read_names(LineReader& reader, std::uint64_t wanted, std::vector<std::string>* names, bool ended) {
    std::string_view line;
    for (std::uint64_t i = 0; i < wanted; ++i) {
        if (!reader.next_line(line)) {
            // Only the lines read by this call are counted, so a caller that resumes asks for the
            // rest; `names` is appended to.
            if (!ended) return i;
            reader.fail(facts_of(FailureKind::MissingNameLine));
        }
        if (names != nullptr) names->emplace_back(trim_whitespace(line));
    }
    return wanted;
}

std::vector<std::uint64_t> chosen_columns(const MatrixRequest& request, const std::vector<std::string>& names) {
    // Flags make the result ascending and free of duplicates: choices 3, 1, 3 give 0, 1, 3.
    // `names` must not be empty, as entry 0 is set unconditionally.
    std::vector<bool> keep(names.size(), request.columns.empty());
    keep[0] = true;
    for (const ColumnChoice& choice : request.columns) keep[resolve(choice, names)] = true;
    std::vector<std::uint64_t> columns;
    for (std::uint64_t p = 0; p < names.size(); ++p) {
        if (keep[p]) columns.push_back(p);
    }
    return columns;
}

void read_matrix_header(LineReader& reader, PlotMatrix& result, const MatrixRequest& request) {
    result.parameter_count = *read_parameter_count(reader);
    std::vector<std::string> names;
    read_names(reader, result.parameter_count, &names);
    result.columns = chosen_columns(request, names);
    // Moving is sound because `columns` holds each index once and the choices are already
    // resolved.
    for (const std::uint64_t p : result.columns) result.names.push_back(std::move(names[p]));
}

std::uint64_t inferred_width(std::string_view line, std::uint64_t fields, const LineReader& reader) {
    // An empty line is tested separately, since 0 divides evenly and would give width 0. With 5
    // fields, 60 bytes give 12 and 62 fail.
    if (line.empty() || line.size() % fields != 0) {
        FailureFacts facts = facts_of(FailureKind::WidthNotInferable);
        facts.parameter = fields;
        facts.line_length = line.size();
        facts.cut_off = reader.last_line_unterminated();
        reader.fail(std::move(facts));
    }
    return line.size() / fields;
}

std::optional<std::uint64_t> infer_width(LineReader& reader, std::uint64_t parameter_count) {
    std::string_view line;
    try {
        // The first call passes over the block's leading line, the second gets the data line.
        if (!reader.next_line(line) || !reader.next_line(line)) return std::nullopt;
        return inferred_width(line, std::min(fields_per_line, parameter_count), reader);
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

}  // namespace tarvel
