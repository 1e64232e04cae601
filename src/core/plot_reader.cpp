#include "plot_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>

#include "failure.hpp"
#include "field_number.hpp"
#include "field_parser.hpp"
#include "io_error.hpp"
#include "line_reader.hpp"
#include "message_texts.hpp"
#include "module_stdout.hpp"
#include "text.hpp"

namespace tarvel {

namespace {

// Parameters per data line.
constexpr std::uint64_t fields_per_line = 10;

std::string decimal(unsigned __int128 value) {
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, digits + sizeof digits);
}

// How a character that a field's end falls into is shown between quotes:
// itself when it prints, its code point as \u{...} when it is a control or
// format character that would not show.
std::string shown_character(std::string_view character) {
    auto byte = [&](std::size_t i) -> char32_t { return static_cast<unsigned char>(character[i]); };
    char32_t cp;
    switch (character.size()) {
        case 2: cp = (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F); break;
        case 3: cp = (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F); break;
        default: cp = (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F); break;
    }
    bool invisible = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
                     (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000;
    if (!invisible) return std::string(character);
    static constexpr char hex[] = "0123456789abcdef";
    std::string shown = "\\u{";
    bool started = false;
    for (int shift = 20; shift >= 0; shift -= 4) {
        unsigned digit = (cp >> shift) & 0xF;
        if (digit != 0 || started || shift == 0) {
            shown.push_back(hex[digit]);
            started = true;
        }
    }
    shown.push_back('}');
    return shown;
}

[[noreturn]] void fail_out_of_bounds(unsigned __int128 end, std::size_t length, const LineReader& reader,
                                     std::source_location site = std::source_location::current()) {
    std::string message(texts::end_byte_index);
    message.append(decimal(end)).append(texts::out_of_bounds).append(std::to_string(length));
    throw ReadFailure(std::move(message), reader.position(), site);
}

[[noreturn]] void fail_inside_character(std::string_view line, std::size_t end, const LineReader& reader,
                                        std::source_location site = std::source_location::current()) {
    std::size_t first = end;
    while (first > 0 && is_utf8_continuation(static_cast<unsigned char>(line[first]))) --first;
    std::size_t after = first + utf8_sequence_length(static_cast<unsigned char>(line[first]));
    std::string message(texts::end_byte_index);
    message.append(std::to_string(end)).append(texts::inside_character);
    message.append(shown_character(line.substr(first, after - first))).append(texts::character_bytes);
    message.append(std::to_string(first)).append(texts::byte_range).append(std::to_string(after));
    message.append(texts::bytes_end);
    throw ReadFailure(std::move(message), reader.position(), site);
}

int open_plot_file(std::string_view file_path, const InterruptCheck& on_interrupt) {
    if (file_path.find('\0') != std::string_view::npos) {
        throw ReadFailure(failure_message(texts::file_not_found, texts::nul_in_path));
    }
    std::string path(file_path);
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) on_interrupt();
    if (fd < 0) {
        int error = errno;
        throw ReadFailure(failure_message(texts::file_not_found, describe_os_error(error)));
    }
    return fd;
}

// Reads the count line and returns the parameter count (at least 1).
std::uint64_t read_parameter_count(LineReader& reader, const InterruptCheck& on_interrupt) {
    std::string_view line;
    if (!reader.next_line(line)) throw ReadFailure(std::string(texts::file_empty), reader.position());
    std::string_view token = last_token(line);
    std::uint64_t count = 0;
    if (!token.empty()) {
        std::optional<std::uint64_t> parsed = parse_count(token);
        if (!parsed) {
            module_stdout({texts::count_notice, token, texts::count_notice_end}, on_interrupt);
            std::string message(texts::count_expected);
            message.append(line).append(texts::count_expected_end);
            throw ReadFailure(std::move(message), reader.position());
        }
        count = *parsed;
    }
    if (count == 0) throw ReadFailure(std::string(texts::no_parameters), reader.position());
    return count;
}

// A field that FieldParser::read refused: fails with the reason the grammar
// gives for it.
[[noreturn]] void fail_field(std::string_view field, const LineReader& reader,
                             std::source_location site = std::source_location::current()) {
    throw ReadFailure(failure_message(texts::field_not_number, number_error_name(parse_field(field).error)),
                      reader.position(), site);
}

// The sequences of the result while they are filled: parameter p of block r
// goes to out()[p][r]. Their sizes run ahead of the blocks read in steps of
// about `step_values` values in all, so that no more than a step's worth of
// memory is touched ahead of the data; finish() cuts off what was not used.
class Sequences {
public:
    static constexpr std::uint64_t step_values = 1 << 16;

    Sequences(PlotData& data, std::uint64_t parameter_count)
        : data_(data),
          out_(parameter_count),
          step_(std::max<std::uint64_t>(1, step_values / parameter_count)) {}

    // Pointers to the sequences' storage, valid until the next call of
    // make_room() or reserve().
    float* const* out() const noexcept { return out_.data(); }

    // Blocks that the sequences have room for.
    std::uint64_t room() const noexcept { return room_; }

    // Gives every sequence room for at least one more block than `blocks`.
    // (Every sequence goes through the same resizes and reservations, so all
    // have the size of the first and, unless a reservation failed part way,
    // its capacity; a resize beyond a sequence's capacity only grows it.)
    void make_room(std::uint64_t blocks) {
        const std::uint64_t capacity = data_.times.capacity();
        const std::uint64_t size = blocks < capacity ? std::min(blocks + step_, capacity) : blocks + step_;
        for (std::size_t p = 0; p < out_.size(); ++p) {
            std::vector<float>& values = sequence(p);
            values.resize(size);
            out_[p] = values.data();
        }
        room_ = size;
    }

    // Capacity for `blocks` blocks in every sequence, touching none of it.
    // Only an optimisation: when the memory cannot be had, the sequences
    // grow with the data instead.
    void reserve(std::uint64_t blocks) {
        try {
            for (std::size_t p = 0; p < out_.size(); ++p) {
                std::vector<float>& values = sequence(p);
                values.reserve(blocks);
                out_[p] = values.data();
            }
        } catch (const std::bad_alloc&) {
            // The sequences reserved so far keep their capacity, the others
            // grow as make_room() resizes them; every pointer stays valid,
            // as a failed reserve changes nothing.
        }
    }

    // The file held `blocks` blocks. Capacity far beyond them, reserved for
    // a file that held much less than its size promised, is given back.
    void finish(std::uint64_t blocks) {
        for (std::size_t p = 0; p < out_.size(); ++p) {
            std::vector<float>& values = sequence(p);
            values.resize(blocks);
            if (values.capacity() / 2 > blocks) values.shrink_to_fit();
        }
    }

private:
    std::vector<float>& sequence(std::size_t p) noexcept { return p == 0 ? data_.times : data_.columns[p - 1]; }

    PlotData& data_;
    std::vector<float*> out_;
    std::uint64_t step_;
    std::uint64_t room_ = 0;
};

// The values reserved in all from the file's size ahead of the data, at
// most: 512 MiB of binary32, more than the plot files VANTROS writes need.
// The size only guesses the result (a sparse file, or data lines with long
// text after their fields, report far more bytes than values), so beyond this
// the sequences grow with the values read.
constexpr std::uint64_t reserve_limit_values = std::uint64_t{1} << 27;

// After the first block: capacity in every sequence for as many blocks as the
// rest of the file holds if they are as long as the first, but never for more
// blocks than the rest of the file can hold at all (each block has at least
// one line feed per line), nor for more than reserve_limit_values in all.
void reserve_for_file(Sequences& sequences, std::uint64_t first_block_bytes, std::uint64_t bytes_left,
                      std::uint64_t parameter_count) {
    const std::uint64_t lines_per_block = 1 + (parameter_count + fields_per_line - 1) / fields_per_line;
    std::uint64_t blocks = bytes_left / std::max<std::uint64_t>(first_block_bytes, 1);
    blocks = std::min({blocks + blocks / 64 + 1, bytes_left / lines_per_block + 1,
                       reserve_limit_values / parameter_count});
    sequences.reserve(1 + blocks);
}

// The fields of a data line that is not known to be all ASCII or that may be
// too short: each field's end is checked to lie inside the line and on a
// character boundary before the field is read.
void read_checked_fields(std::string_view line, std::uint64_t fields, std::uint64_t n_digits,
                         const FieldParser& parse_field_number, const LineReader& reader, float* const* out,
                         std::uint64_t block) {
    const std::size_t length = line.size();
    // Fields 0 .. fitting-1 end inside the line; the next one does not.
    const std::uint64_t fitting = n_digits == 0 ? fields : std::min<std::uint64_t>(fields, length / n_digits);
    std::size_t start = 0;
    for (std::uint64_t k = 0; k < fields; ++k) {
        if (k >= fitting) fail_out_of_bounds(static_cast<unsigned __int128>(n_digits) * (k + 1), length, reader);
        const std::size_t end = start + static_cast<std::size_t>(n_digits);
        if (end < length && is_utf8_continuation(static_cast<unsigned char>(line[end]))) {
            fail_inside_character(line, end, reader);
        }
        const std::string_view field(line.data() + start, end - start);
        if (!parse_field_number.read(field, out[k][block])) fail_field(field, reader);
        start = end;
    }
}

// The reader; `reported_size`, when given, stands in for the file size that
// the file system reports.
PlotData read_plot(std::string_view file_path, std::uint64_t n_digits, std::optional<std::uint64_t> reported_size,
                   const InterruptCheck& on_interrupt) {
    FileDescriptor file(open_plot_file(file_path, on_interrupt));
    // statx rather than fstat: glibc has it since 2.28, fstat as a symbol of its own only since 2.33.
    struct statx status;
    const std::uint64_t file_size =
        reported_size ? *reported_size
        : ::statx(file.get(), "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status) == 0 && S_ISREG(status.stx_mode)
            ? static_cast<std::uint64_t>(status.stx_size)
            : 0;
    LineReader reader(file.get(), file_path, on_interrupt);

    const std::uint64_t parameter_count = read_parameter_count(reader, on_interrupt);

    // The name lines. Their names never reach the result, so they are only
    // counted off.
    std::string_view line;
    for (std::uint64_t i = 0; i < parameter_count; ++i) {
        if (!reader.next_line(line)) throw ReadFailure(std::string(texts::names_ended), reader.position());
    }

    // parameter_count - 1 is at most the number of name lines just read, so
    // this is bounded by the file's size.
    PlotData data;
    data.columns.resize(parameter_count - 1);
    Sequences sequences(data, parameter_count);

    const FieldParser parse_field_number(n_digits);
    std::uint64_t blocks = 0;
    const std::uint64_t first_block_start = reader.bytes_read();
    while (reader.next_line(line)) {  // a block-leading line, never examined
        if (blocks == sequences.room()) sequences.make_room(blocks);
        float* const* const out = sequences.out();
        for (std::uint64_t first = 0; first < parameter_count; first += fields_per_line) {
            if (!reader.next_line(line)) throw ReadFailure(std::string(texts::block_ended), reader.position());
            const std::uint64_t fields = std::min(fields_per_line, parameter_count - first);
            if (reader.last_line_ascii() && static_cast<unsigned __int128>(n_digits) * fields <= line.size())
                [[likely]] {
                // Every field ends inside the line, and every byte is a
                // character of its own.
                const std::size_t width = static_cast<std::size_t>(n_digits);
                const char* field = line.data();
                for (std::uint64_t k = 0; k < fields; ++k, field += width) {
                    if (!parse_field_number.read(std::string_view(field, width), out[first + k][blocks]))
                        [[unlikely]] {
                        fail_field(std::string_view(field, width), reader);
                    }
                }
            } else {
                read_checked_fields(line, fields, n_digits, parse_field_number, reader, out + first, blocks);
            }
        }
        if (++blocks == 1) {
            // (The file may have changed size since it was opened.)
            const std::uint64_t done = reader.bytes_read();
            reserve_for_file(sequences, done - first_block_start, file_size > done ? file_size - done : 0,
                             parameter_count);
        }
    }
    sequences.finish(blocks);
    return data;
}

}  // namespace

PlotData read_plot_file(std::string_view file_path, std::uint64_t n_digits, InterruptCheck on_interrupt) {
    return read_plot(file_path, n_digits, std::nullopt, on_interrupt);
}

PlotData read_plot_file_reporting_size(std::string_view file_path, std::uint64_t n_digits, std::uint64_t file_size,
                                       InterruptCheck on_interrupt) {
    return read_plot(file_path, n_digits, file_size, on_interrupt);
}

}  // namespace tarvel
