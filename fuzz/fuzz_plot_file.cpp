// Fuzz target: arbitrary bytes as a plot file, read with read_plot_file, and
// again as the vantros package reads it (silently, into one matrix, with and
// without partial reads, and keeping two parameters): both must agree; and
// the matrix read by several threads in stretches of a few bytes must agree
// with the read by one.
//
// Input layout: the first byte chooses the field width n_digits, the rest is
// the file.
//   0x00..0xEF  n_digits is the byte's value (0 to 239)
//   0xF0..0xFE  n_digits from the table of huge widths below (near 2^64,
//               2^63, 2^32, the buffer size, ...), where end offsets wrap in
//               64-bit arithmetic
//   0xFF        n_digits is the next 8 bytes, little endian; the file follows
// The file is written to a memfd and read through /proc/self/fd/N.
// FUZZ_REPORTED_FILE_SIZE=N in the environment has every read plan its storage
// from a file size of N bytes instead of the memfd's true size (scripts/fuzz.sh
// runs the target once so with 2^63 - 1, the largest size a file can have):
// the outcome must not change.
//
// A ReadFailure is an accepted outcome; a crash, a leak, undefined behaviour
// or any other exception is a finding. Beyond that the outcome is compared
// with a small independent reading of the file layout (lines, the count, name
// lines, blocks, field offsets; field texts are read with parse_field, whose
// own checks are the field-number target's job): success or failure must
// agree, the failure message must be the expected one, a result must hold
// the expected values bit for bit, with times.size() equal to every column's
// size and parameter_count - 1 columns. No file descriptor may stay open.

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "failure.hpp"
#include "field_number.hpp"
#include "fuzz_support.hpp"
#include "failure_words.hpp"
#include "message_texts.hpp"
#include "parallel_read.hpp"
#include "plot_matrix.hpp"
#include "plot_reader.hpp"
#include "read_reports.hpp"

namespace {

int memfd = -1;
std::string memfd_path;
std::optional<std::uint64_t> reported_file_size;

constexpr std::uint64_t huge_widths[15] = {
    UINT64_MAX,                    // 0xF0
    UINT64_MAX - 1,                // 0xF1
    std::uint64_t{1} << 63,        // 0xF2: two fields wrap to 0
    (std::uint64_t{1} << 63) + 1,  // 0xF3
    (std::uint64_t{1} << 63) - 1,  // 0xF4
    std::uint64_t{1} << 32,        // 0xF5
    (std::uint64_t{1} << 32) + 1,  // 0xF6
    (std::uint64_t{1} << 32) - 1,  // 0xF7
    std::uint64_t{1} << 31,        // 0xF8
    8191,                          // 0xF9: around the read buffer's size
    8192,                          // 0xFA
    8193,                          // 0xFB
    65536,                         // 0xFC
    UINT64_MAX / 10 + 1,           // 0xFD: ten fields wrap
    std::uint64_t{1} << 62,        // 0xFE: four fields wrap to 0
};

std::string decimal(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// ------------------------------------------------------------ the expected outcome

struct Expected {
    bool ok = false;
    // A failure: the message; for a field end inside a character, its
    // beginning and end (how the character itself is shown is not checked).
    std::string message;
    bool inside_character = false;
    std::string message_end;
    // A success.
    std::uint64_t parameter_count = 0;
    std::vector<float> times;
    std::vector<std::vector<float>> columns;
};

Expected failure(std::string message) {
    Expected e;
    e.message = std::move(message);
    return e;
}

const char* const utf8_message = "Failed to read line!: invalid data: stream did not contain valid UTF-8";

// The lines of the file: the bytes up to and including each line feed, and a
// last line without one. The text drops the line feed and one carriage
// return before it.
class Lines {
public:
    enum Result { line, end_of_file, invalid_utf8 };

    explicit Lines(std::string_view file) : file_(file) {}

    Result next(std::string_view& text) {
        if (pos_ == file_.size()) return end_of_file;
        const std::size_t lf = file_.find('\n', pos_);
        const std::size_t end = lf == std::string_view::npos ? file_.size() : lf + 1;
        std::string_view raw = file_.substr(pos_, end - pos_);
        pos_ = end;
        if (!reference::valid_utf8(raw)) return invalid_utf8;
        if (!raw.empty() && raw.back() == '\n') {
            raw.remove_suffix(1);
            if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
        }
        text = raw;
        return line;
    }

private:
    std::string_view file_;
    std::size_t pos_ = 0;
};

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

Expected expected_outcome(std::string_view file, std::uint64_t n_digits) {
    Lines lines(file);
    std::string_view line;

    switch (lines.next(line)) {
        case Lines::end_of_file: return failure("Failed ot read line!");
        case Lines::invalid_utf8: return failure(utf8_message);
        case Lines::line: break;
    }
    std::uint64_t count = 0;
    if (std::optional<std::string_view> token = reference::last_token(line)) {
        std::optional<std::uint64_t> parsed = reference::parse_count(*token);
        if (!parsed) {
            return failure("The first line should end with the number of parameters:\n'" + std::string(line) + "'");
        }
        count = *parsed;
    }
    if (count == 0) return failure(std::string(tarvel::texts::no_parameters));

    for (std::uint64_t i = 0; i < count; ++i) {
        switch (lines.next(line)) {
            case Lines::end_of_file: return failure("Failed to read line!");
            case Lines::invalid_utf8: return failure(utf8_message);
            case Lines::line: break;
        }
    }

    Expected e;
    e.ok = true;
    e.parameter_count = count;
    e.columns.resize(count - 1);  // count name lines were read: bounded by the input
    for (;;) {
        switch (lines.next(line)) {  // the block-leading line
            case Lines::end_of_file: return e;
            case Lines::invalid_utf8: return failure(utf8_message);
            case Lines::line: break;
        }
        for (std::uint64_t parameter = 0; parameter < count; ++parameter) {
            const std::uint64_t k = parameter % 10;
            if (k == 0) {
                switch (lines.next(line)) {
                    case Lines::end_of_file: return failure("Error reading line");
                    case Lines::invalid_utf8: return failure(utf8_message);
                    case Lines::line: break;
                }
            }
            const unsigned __int128 start = static_cast<unsigned __int128>(n_digits) * k;
            const unsigned __int128 end = start + n_digits;
            if (end > line.size()) {
                return failure("end byte index " + decimal(end) + " is out of bounds for string of length " +
                               std::to_string(line.size()));
            }
            const std::size_t field_end = static_cast<std::size_t>(end);
            if (field_end < line.size() && is_continuation(line[field_end])) {
                std::size_t first = field_end;
                while (is_continuation(line[first])) --first;
                char32_t cp;
                std::size_t length;
                reference::decode_utf8(line, first, cp, length);
                Expected f = failure("end byte index " + std::to_string(field_end) +
                                     " is not a char boundary; it is inside '");
                f.inside_character = true;
                f.message_end = "' (bytes " + std::to_string(first) + ".." + std::to_string(first + length) +
                                " of string)";
                return f;
            }
            const std::size_t field_start = static_cast<std::size_t>(start);
            const tarvel::FieldNumber number = tarvel::parse_field(line.substr(field_start, field_end - field_start));
            if (!number.ok) {
                return failure("Could not parse line: " + std::string(tarvel::number_error_name(number.error)));
            }
            (parameter == 0 ? e.times : e.columns[parameter - 1]).push_back(number.value);
        }
    }
}

// ------------------------------------------------------------ checks

void check_result(const tarvel::PlotData& data, const Expected& e, std::string_view input) {
    if (!e.ok) fuzz::finding("the read succeeded, a failure was expected", "expected: " + fuzz::escaped(e.message), input);
    if (data.columns.size() != e.parameter_count - 1) {
        fuzz::finding("columns.size() is not parameter_count - 1",
                      "columns: " + std::to_string(data.columns.size()) +
                          ", parameter_count: " + std::to_string(e.parameter_count),
                      input);
    }
    for (std::size_t j = 0; j < data.columns.size(); ++j) {
        if (data.columns[j].size() != data.times.size()) {
            fuzz::finding("a column's size differs from times.size()",
                          "column " + std::to_string(j) + ": " + std::to_string(data.columns[j].size()) +
                              ", times: " + std::to_string(data.times.size()),
                          input);
        }
    }
    if (data.times.size() != e.times.size()) {
        fuzz::finding("wrong number of blocks",
                      "read: " + std::to_string(data.times.size()) + ", expected: " + std::to_string(e.times.size()),
                      input);
    }
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (bits(a[i]) != bits(b[i])) return false;
        }
        return true;
    };
    if (!same(data.times, e.times)) fuzz::finding("wrong times", "", input);
    for (std::size_t j = 0; j < data.columns.size(); ++j) {
        if (!same(data.columns[j], e.columns[j])) fuzz::finding("wrong values in column " + std::to_string(j), "", input);
    }
}

void check_failure(const std::string& message, const Expected& e, std::string_view input) {
    if (!reference::valid_utf8(message)) fuzz::finding("failure message is not valid UTF-8", fuzz::escaped(message), input);
    if (e.ok) fuzz::finding("the read failed, a result was expected", "message: " + fuzz::escaped(message), input);
    const bool matches = e.inside_character
                             ? message.size() > e.message.size() + e.message_end.size() &&
                                   message.compare(0, e.message.size(), e.message) == 0 &&
                                   message.compare(message.size() - e.message_end.size(), std::string::npos,
                                                   e.message_end) == 0
                             : message == e.message;
    if (!matches) {
        fuzz::finding("wrong failure message",
                      "message:  \"" + fuzz::escaped(message) + "\"\nexpected: \"" + fuzz::escaped(e.message) +
                          (e.inside_character ? "...\" + \"" + fuzz::escaped(e.message_end) : std::string()) + "\"",
                      input);
    }
}

// The lowest free descriptor number: what the next open would return.
int lowest_free_fd() {
    const int probe = fcntl(0, F_DUPFD_CLOEXEC, 0);
    if (probe >= 0) ::close(probe);
    return probe;
}

void write_file(std::string_view file, std::string_view input) {
    if (::ftruncate(memfd, 0) != 0) fuzz::finding("ftruncate of the memfd failed", std::strerror(errno), input);
    std::size_t done = 0;
    while (done < file.size()) {
        const ssize_t n = ::pwrite(memfd, file.data() + done, file.size() - done, static_cast<off_t>(done));
        if (n <= 0) fuzz::finding("writing the memfd failed", std::strerror(errno), input);
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz::quiet_reader_output(argc, argv);
    memfd = ::memfd_create("plot", MFD_CLOEXEC);
    if (memfd < 0) {
        fuzz::write_report("memfd_create failed\n");
        __builtin_trap();
    }
    memfd_path = "/proc/self/fd/" + std::to_string(memfd);
    const char* size = std::getenv("FUZZ_REPORTED_FILE_SIZE");  // empty: the true size
    if (size != nullptr && *size != 0) reported_file_size = std::strtoull(size, nullptr, 10);
    return 0;
}

// ------------------------------------------------------------ the silent matrix read

// The words of a failure's facts, as tarvel words them (but for the count
// line of an InvalidCount, which only a failure hook is given): what two
// reads that failed alike must agree on.
std::string words(const tarvel::ReadFailure& failure) { return tarvel::failure_message(failure.facts(), {}); }

// The same file read as the vantros package reads it (silently, into one
// matrix, and once more with partial reads allowed) must give tarvel's
// outcome: the same values bit for bit, or the same failure at the same line.
void check_matrix_read(const std::optional<tarvel::PlotData>& vectors, const std::optional<tarvel::ReadFailure>& failed,
                       std::uint64_t n_digits, std::string_view input) {
    const tarvel::ReadOptions options;
    for (bool partial : {false, true}) {
        tarvel::MatrixRequest request;
        request.n_digits = n_digits;
        request.partial = partial;
        try {
            const tarvel::PlotMatrix matrix = tarvel::read_plot_matrix_file(memfd_path, options, request);
            if (matrix.incomplete) {
                if (!failed || !partial || !failed->facts().cut_off ||
                    words(*matrix.incomplete) != words(*failed) ||
                    matrix.incomplete->facts().line != failed->facts().line) {
                    fuzz::finding("a partial read ended where tarvel's read did not fail so", "", input);
                }
                continue;
            }
            if (!vectors) {
                fuzz::finding("the matrix read succeeds where tarvel's fails", words(*failed), input);
                continue;
            }
            const std::uint64_t blocks = vectors->times.size();
            if (matrix.blocks != blocks || matrix.blocks_read != blocks ||
                matrix.columns.size() != vectors->columns.size() + 1 || matrix.names.size() != matrix.columns.size()) {
                fuzz::finding("the matrix read has another shape than tarvel's result", "", input);
                continue;
            }
            const float* values = matrix.values.get();
            for (std::size_t r = 0; r < matrix.columns.size(); ++r) {
                const std::vector<float>& row = r == 0 ? vectors->times : vectors->columns[r - 1];
                for (std::uint64_t b = 0; b < blocks; ++b) {
                    if (bits(values[r * blocks + b]) != bits(row[b])) {
                        fuzz::finding("the matrix read differs from tarvel's result", "row " + std::to_string(r), input);
                        return;
                    }
                }
            }
        } catch (const tarvel::ReadFailure& failure) {
            if (!failed) {
                fuzz::finding("the matrix read fails where tarvel's succeeds", words(failure), input);
            } else if (words(failure) != words(*failed) || failure.facts().line != failed->facts().line ||
                       failure.facts().kind != failed->facts().kind) {
                fuzz::finding("the matrix read fails otherwise than tarvel's",
                              words(failure) + " against " + words(*failed), input);
            }
        } catch (const std::exception& error) {
            fuzz::finding("an exception other than ReadFailure from the matrix read", error.what(), input);
        }
    }
}

// The same file read keeping only the time and the last parameter: where
// tarvel's read succeeds, it gives those two rows; it may succeed where
// tarvel's fails only at a field of a parameter not kept that is not a number
// (fields not kept are checked for position, not read).
void check_selected_read(const std::optional<tarvel::PlotData>& vectors, const std::optional<tarvel::ReadFailure>& failed,
                         std::uint64_t n_digits, std::string_view input) {
    const tarvel::ReadOptions options;
    tarvel::MatrixRequest request;
    request.n_digits = n_digits;
    request.columns.push_back(tarvel::ColumnChoice{false, {}, -1});
    try {
        const tarvel::PlotMatrix matrix = tarvel::read_plot_matrix_file(memfd_path, options, request);
        if (!vectors) {
            const tarvel::FailureFacts& facts = failed->facts();
            if (facts.kind != tarvel::FailureKind::FieldNotNumber || facts.parameter == 0 ||
                facts.parameter == matrix.parameter_count - 1) {
                fuzz::finding("a read of chosen parameters succeeds where tarvel's fails otherwise", words(*failed),
                              input);
            }
            return;
        }
        const std::uint64_t blocks = vectors->times.size();
        const std::uint64_t last = matrix.parameter_count - 1;
        if (matrix.blocks != blocks || matrix.columns.size() != (last == 0 ? 1u : 2u)) {
            fuzz::finding("a read of chosen parameters has another shape", "", input);
            return;
        }
        for (std::size_t r = 0; r < matrix.columns.size(); ++r) {
            const std::vector<float>& row = r == 0 ? vectors->times : vectors->columns[last - 1];
            for (std::uint64_t b = 0; b < blocks; ++b) {
                if (bits(matrix.values.get()[r * blocks + b]) != bits(row[b])) {
                    fuzz::finding("a read of chosen parameters differs from tarvel's result", "", input);
                    return;
                }
            }
        }
    } catch (const tarvel::ReadFailure& failure) {
        if (vectors) fuzz::finding("a read of chosen parameters fails where tarvel's succeeds", words(failure), input);
    } catch (const std::exception& error) {
        fuzz::finding("an exception other than ReadFailure from a read of chosen parameters", error.what(), input);
    }
}

// ------------------------------------------------------------ the read by several threads

// What a matrix read shows, in one form that two reads can be compared in.
struct MatrixOutcome {
    bool ok = false;
    std::vector<std::uint32_t> bits;
    std::vector<std::string> names;
    std::uint64_t blocks = 0;
    std::uint64_t blocks_read = 0;
    std::optional<std::uint64_t> n_digits;
    // A failure, or a partial read's end: its message and facts.
    bool ended = false;
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t parameter = 0;
    std::uint64_t line_width = 0;
    tarvel::FailureKind kind = tarvel::FailureKind::Other;

    bool operator==(const MatrixOutcome&) const = default;
};

template <class Read>
MatrixOutcome matrix_outcome(Read&& read, std::string_view input) {
    MatrixOutcome outcome;
    auto end = [&](const tarvel::ReadFailure& failure) {
        outcome.ended = true;
        outcome.message = words(failure);
        outcome.line = failure.facts().line;
        outcome.parameter = failure.facts().parameter;
        outcome.line_width = failure.facts().line_width;
        outcome.kind = failure.facts().kind;
    };
    try {
        const tarvel::PlotMatrix matrix = read();
        outcome.ok = true;
        outcome.names = matrix.names;
        outcome.blocks = matrix.blocks;
        outcome.blocks_read = matrix.blocks_read;
        outcome.n_digits = matrix.n_digits;
        for (std::uint64_t i = 0; i < matrix.blocks * matrix.columns.size(); ++i) {
            outcome.bits.push_back(bits(matrix.values.get()[i]));
        }
        if (matrix.incomplete) end(*matrix.incomplete);
    } catch (const tarvel::ReadFailure& failure) {
        end(failure);
    } catch (const std::exception& error) {
        fuzz::finding("an exception other than ReadFailure from the matrix read", error.what(), input);
    }
    return outcome;
}

// The file read by 2 to 4 threads in stretches of a few bytes (every
// boundary inside the header, a block, a CRLF, a multi-byte character falls
// somewhere) must give the outcome of the read by one thread, with the width
// given and inferred, with and without partial reads, keeping every block or
// some of them; and no split read may take the file for one that changed. A
// read with the width inferred that succeeds must be the read at that width.
void check_parallel_read(std::uint64_t n_digits, std::string_view input) {
    const tarvel::ReadOptions options;
    const std::uint64_t varied = 1 + input.size() % 61;
    for (int variant = 0; variant < 4; ++variant) {
        tarvel::MatrixRequest request;
        if (variant != 1) request.n_digits = n_digits;
        request.partial = variant >= 2;
        if (variant == 3) {  // from block 1 to 4 (a start beyond the last block keeps none), every other one
            request.block_start = 1 + input.size() % 4;
            request.block_step = 2;
        }
        const MatrixOutcome one = matrix_outcome([&] { return tarvel::read_plot_matrix_file(memfd_path, options, request); },
                                                 input);
        if (variant == 1 && one.ok && one.n_digits) {
            // A read with the width inferred that succeeds is the read at that width.
            tarvel::MatrixRequest given = request;
            given.n_digits = one.n_digits;
            const MatrixOutcome at_width = matrix_outcome(
                [&] { return tarvel::read_plot_matrix_file(memfd_path, options, given); }, input);
            if (!(at_width == one)) fuzz::finding("the read with the width inferred differs from the read at it", "", input);
        }
        // (A boundary after every byte costs a system call per byte: small inputs only.)
        for (const tarvel::ParallelPlan plan : {tarvel::ParallelPlan{2, input.size() < 4000 ? 1 : varied},
                                                tarvel::ParallelPlan{3, varied}, tarvel::ParallelPlan{4, 1 + varied * 37}}) {
            tarvel::ParallelStats stats;
            const MatrixOutcome split = matrix_outcome(
                [&] { return tarvel::read_plot_matrix_parallel(memfd_path, options, request, plan, &stats); }, input);
            // Nothing changes the file meanwhile: its stretches always agree with its counted lines.
            if (stats.fallback == tarvel::ParallelFallback::file_changed ||
                stats.fallback == tarvel::ParallelFallback::read_error) {
                fuzz::finding("a split read of a file that did not change fell back to one thread",
                              "threads " + std::to_string(plan.threads) + ", slices of " + std::to_string(plan.slice_bytes),
                              input);
                return;
            }
            if (!(split == one)) {
                fuzz::finding("the read by several threads differs from the read by one",
                              "threads " + std::to_string(plan.threads) + ", slices of " + std::to_string(plan.slice_bytes) +
                                  ": " + split.message + " against " + one.message,
                              input);
                return;
            }
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::uint64_t n_digits = 0;
    std::string_view file = input;
    if (!input.empty()) {
        const unsigned char selector = data[0];
        file.remove_prefix(1);
        if (selector < 0xF0) {
            n_digits = selector;
        } else if (selector < 0xFF) {
            n_digits = huge_widths[selector - 0xF0];
        } else {
            if (file.size() < 8) return 0;
            for (std::size_t i = 8; i-- > 0;) n_digits = n_digits << 8 | static_cast<unsigned char>(file[i]);
            file.remove_prefix(8);
        }
    }

    write_file(file, input);
    const Expected expected = expected_outcome(file, n_digits);
    const int free_before = lowest_free_fd();
    std::optional<tarvel::PlotData> vectors;
    std::optional<tarvel::ReadFailure> failed;
    tarvel::ReadReports reports(memfd_path, {});
    try {
        vectors = reported_file_size
                      ? tarvel::read_plot_file_reporting_size(memfd_path, n_digits, *reported_file_size, reports.options())
                      : tarvel::read_plot_file(memfd_path, n_digits, reports.options());
        check_result(*vectors, expected, input);
    } catch (const tarvel::ReadFailure& failure) {
        check_failure(reports.message(), expected, input);
        failed = failure;
    } catch (const std::exception& error) {
        fuzz::finding("an exception other than ReadFailure", error.what(), input);
    } catch (...) {
        fuzz::finding("an exception other than ReadFailure", "not a std::exception", input);
    }
    if (vectors || failed) {
        check_matrix_read(vectors, failed, n_digits, input);
        check_selected_read(vectors, failed, n_digits, input);
        check_parallel_read(n_digits, input);
    }
    if (lowest_free_fd() != free_before) fuzz::finding("a file descriptor was left open", "", input);
    return 0;
}
