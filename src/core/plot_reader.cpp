#include "plot_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "block_range.hpp"
#include "plot_matrix.hpp"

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

// The facts of a failure at parameter `parameter`'s field, bytes [start, end) of a data line.
FailureFacts field_facts(FailureKind kind, std::uint64_t parameter, unsigned __int128 start, unsigned __int128 end,
                         std::size_t line_length) {
    FailureFacts facts;
    facts.kind = kind;
    facts.parameter = parameter;
    facts.field_start = start;
    facts.field_end = end;
    facts.line_length = line_length;
    return facts;
}

[[noreturn]] void fail_out_of_bounds(unsigned __int128 start, unsigned __int128 end, std::size_t length,
                                     std::uint64_t parameter, const LineReader& reader,
                                     std::source_location site = std::source_location::current()) {
    std::string message(texts::end_byte_index);
    message.append(decimal(end)).append(texts::out_of_bounds).append(std::to_string(length));
    FailureFacts facts = field_facts(FailureKind::FieldOutOfBounds, parameter, start, end, length);
    facts.cut_off = reader.last_line_unterminated();
    reader.fail(std::move(facts), std::move(message), site);
}

[[noreturn]] void fail_inside_character(std::string_view line, std::size_t start, std::size_t end,
                                        std::uint64_t parameter, const LineReader& reader,
                                        std::source_location site = std::source_location::current()) {
    std::size_t first = end;
    while (first > 0 && is_utf8_continuation(static_cast<unsigned char>(line[first]))) --first;
    std::size_t after = first + utf8_sequence_length(static_cast<unsigned char>(line[first]));
    std::string message(texts::end_byte_index);
    message.append(std::to_string(end)).append(texts::inside_character);
    message.append(shown_character(line.substr(first, after - first))).append(texts::character_bytes);
    message.append(std::to_string(first)).append(texts::byte_range).append(std::to_string(after));
    message.append(texts::bytes_end);
    FailureFacts facts = field_facts(FailureKind::FieldInsideCharacter, parameter, start, end, line.size());
    facts.char_start = first;
    facts.char_end = after;
    facts.text.assign(line.substr(first, after - first));
    reader.fail(std::move(facts), std::move(message), site);
}

FailureFacts facts_of(FailureKind kind) {
    FailureFacts facts;
    facts.kind = kind;
    return facts;
}

// Reads the count line and returns the parameter count (at least 1).
std::uint64_t read_parameter_count(LineReader& reader) {
    std::string_view line;
    if (!reader.next_line(line)) reader.fail(facts_of(FailureKind::EmptyFile), std::string(texts::file_empty));
    std::string_view token = last_token(line);
    std::uint64_t count = 0;
    if (!token.empty()) {
        std::optional<std::uint64_t> parsed = parse_count(token);
        if (!parsed) {
            if (reader.options().reports()) {
                module_stdout({texts::count_notice, token, texts::count_notice_end}, reader.options().on_interrupt);
            }
            std::string message(texts::count_expected);
            message.append(line).append(texts::count_expected_end);
            FailureFacts facts = facts_of(FailureKind::InvalidCount);
            facts.text.assign(token);
            reader.fail(std::move(facts), std::move(message));
        }
        count = *parsed;
    }
    if (count == 0) reader.fail(facts_of(FailureKind::NoParameters), std::string(texts::no_parameters));
    return count;
}

// A field that FieldParser::read refused: fails with the reason the grammar
// gives for it.
[[noreturn]] void fail_field(std::string_view field, std::size_t start, std::uint64_t parameter,
                             const LineReader& reader, std::source_location site = std::source_location::current()) {
    const NumberErrorKind kind = parse_field(field).error;
    FailureFacts facts = field_facts(FailureKind::FieldNotNumber, parameter, start, start + field.size(), 0);
    facts.empty_field = kind == NumberErrorKind::Empty;
    facts.text.assign(field);
    reader.fail(std::move(facts), failure_message(texts::field_not_number, number_error_name(kind)), site);
}

// Where the fields of one block go: out[p][index] for parameter p; with a
// sink that selects, a null out[p] means that parameter is not kept.
struct BlockSlots {
    float* const* out;
    std::size_t index;
};

// The values reserved in all from the file's size ahead of the data, at
// most: 512 MiB of binary32, more than the plot files VANTROS writes need.
// The size only guesses the result (a sparse file, or data lines with long
// text after their fields, report far more bytes than values), so beyond this
// the storage grows with the values read.
constexpr std::uint64_t reserve_limit_values = std::uint64_t{1} << 27;

// The first block has been read: how many blocks the rest of the file holds
// if they are as long as the first, but never more than the rest of the
// file can hold at all (each block has at least one line feed per line), nor
// for more than reserve_limit_values in all over `stored` values per block.
std::uint64_t estimated_blocks(std::uint64_t first_block_bytes, std::uint64_t bytes_left,
                               std::uint64_t parameter_count, std::uint64_t stored) {
    std::uint64_t blocks = bytes_left / std::max<std::uint64_t>(first_block_bytes, 1);
    return std::min({blocks + blocks / 64 + 1, bytes_left / lines_per_block(parameter_count) + 1,
                     reserve_limit_values / std::max<std::uint64_t>(stored, 1)});
}

// The sequences of tarvel's result while they are filled: parameter p of
// block r goes to out()[p][r]. Their sizes run ahead of the blocks read in
// steps of about `step_values` values in all, so that no more than a step's
// worth of memory is touched ahead of the data; finish() cuts off what was
// not used.
class Sequences {
public:
    static constexpr bool selects = false;
    static constexpr std::uint64_t step_values = 1 << 16;

    Sequences(PlotData& data, std::uint64_t parameter_count, std::uint64_t file_size)
        : data_(data),
          out_(parameter_count),
          step_(std::max<std::uint64_t>(1, step_values / parameter_count)),
          file_size_(file_size) {}

    void start(const LineReader& reader) { first_block_start_ = reader.bytes_read(); }

    BlockSlots begin_block() {
        if (blocks_ == room_) make_room(blocks_);
        return {out_.data(), static_cast<std::size_t>(blocks_)};
    }

    void end_block(const LineReader& reader) {
        if (++blocks_ == 1) {
            // (The file may have changed size since it was opened.)
            const std::uint64_t done = reader.bytes_read();
            reserve(1 + estimated_blocks(done - first_block_start_, file_size_ > done ? file_size_ - done : 0,
                                         out_.size(), out_.size()));
        }
    }

    // The file held its blocks. Capacity far beyond them, reserved for a
    // file that held much less than its size promised, is given back.
    void finish() {
        for (std::size_t p = 0; p < out_.size(); ++p) {
            std::vector<float>& values = sequence(p);
            values.resize(blocks_);
            if (values.capacity() / 2 > blocks_) values.shrink_to_fit();
        }
    }

private:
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

    std::vector<float>& sequence(std::size_t p) noexcept { return p == 0 ? data_.times : data_.columns[p - 1]; }

    PlotData& data_;
    std::vector<float*> out_;
    std::uint64_t step_;
    std::uint64_t file_size_;
    std::uint64_t first_block_start_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t room_ = 0;
};

// The fields of a data line that is not known to be all ASCII or that may be
// too short: each field's end is checked to lie inside the line and on a
// character boundary before the field is read. Parameters without a slot
// (out[k] null, when the sink selects) are checked so but not read.
template <bool Selects>
void read_checked_fields(std::string_view line, std::uint64_t first, std::uint64_t fields, std::uint64_t n_digits,
                         const FieldParser& parse_field_number, const LineReader& reader, BlockSlots slots) {
    const std::size_t length = line.size();
    // Fields 0 .. fitting-1 end inside the line; the next one does not.
    const std::uint64_t fitting = n_digits == 0 ? fields : std::min<std::uint64_t>(fields, length / n_digits);
    std::size_t start = 0;
    for (std::uint64_t k = 0; k < fields; ++k) {
        if (k >= fitting) {
            fail_out_of_bounds(static_cast<unsigned __int128>(n_digits) * k, static_cast<unsigned __int128>(n_digits) * (k + 1),
                               length, first + k, reader);
        }
        const std::size_t end = start + static_cast<std::size_t>(n_digits);
        if (end < length && is_utf8_continuation(static_cast<unsigned char>(line[end]))) {
            fail_inside_character(line, start, end, first + k, reader);
        }
        const std::string_view field(line.data() + start, end - start);
        float* const column = slots.out[first + k];
        if (!Selects || column != nullptr) {
            if (!parse_field_number.read(field, column[slots.index])) fail_field(field, start, first + k, reader);
        }
        start = end;
    }
}

// The width of a file read without one: the first data line holds
// min(10, parameter_count) fields and nothing else.
std::uint64_t inferred_width(std::string_view line, std::uint64_t fields, const LineReader& reader) {
    if (line.empty() || line.size() % fields != 0) {
        FailureFacts facts = facts_of(FailureKind::WidthNotInferable);
        facts.parameter = fields;
        facts.line_length = line.size();
        facts.cut_off = reader.last_line_unterminated();
        std::string message(texts::width_not_inferred);
        message.append(std::to_string(line.size())).append(texts::width_line_bytes);
        message.append(std::to_string(fields)).append(texts::width_fields);
        reader.fail(std::move(facts), std::move(message));
    }
    return line.size() / fields;
}

// The block loop, shared by every output. `width` is the field width, or
// none to infer it from the first data line (set then). With `partial`, a
// failure that the end of the file cut into a block ends the loop instead
// and is handed back; the sink holds the blocks before it.
template <class Sink>
std::optional<ReadFailure> read_blocks(LineReader& reader, std::uint64_t parameter_count,
                                       std::optional<std::uint64_t>& width, bool partial, Sink& sink) {
    FieldParser parse_field_number(width.value_or(0));
    std::uint64_t n_digits = width.value_or(0);
    std::string_view line;
    sink.start(reader);
    try {
        while (reader.next_line(line)) {  // a block-leading line, never examined
            const BlockSlots slots = sink.begin_block();
            for (std::uint64_t first = 0; first < parameter_count; first += fields_per_line) {
                if (!reader.next_line(line)) {
                    FailureFacts facts = facts_of(FailureKind::MissingDataLine);
                    facts.cut_off = true;
                    reader.fail(std::move(facts), std::string(texts::block_ended));
                }
                const std::uint64_t fields = std::min(fields_per_line, parameter_count - first);
                if (!width) [[unlikely]] {
                    n_digits = inferred_width(line, fields, reader);
                    width = n_digits;
                    parse_field_number = FieldParser(n_digits);
                }
                if (reader.last_line_ascii() && static_cast<unsigned __int128>(n_digits) * fields <= line.size())
                    [[likely]] {
                    // Every field ends inside the line, and every byte is a
                    // character of its own.
                    const std::size_t width_bytes = static_cast<std::size_t>(n_digits);
                    const char* field = line.data();
                    for (std::uint64_t k = 0; k < fields; ++k, field += width_bytes) {
                        float* const column = slots.out[first + k];
                        if (Sink::selects && column == nullptr) continue;
                        if (!parse_field_number.read(std::string_view(field, width_bytes), column[slots.index]))
                            [[unlikely]] {
                            fail_field(std::string_view(field, width_bytes),
                                       static_cast<std::size_t>(field - line.data()), first + k, reader);
                        }
                    }
                } else {
                    read_checked_fields<Sink::selects>(line, first, fields, n_digits, parse_field_number, reader,
                                                       slots);
                }
            }
            sink.end_block(reader);
        }
    } catch (ReadFailure& failure) {
        if (partial && failure.facts().cut_off) return std::move(failure);
        throw;
    }
    return std::nullopt;
}

// Reads the name lines, handing each one's text to `name`.
template <class Name>
void read_names(LineReader& reader, std::uint64_t parameter_count, Name&& name) {
    std::string_view line;
    for (std::uint64_t i = 0; i < parameter_count; ++i) {
        if (!reader.next_line(line)) {
            reader.fail(facts_of(FailureKind::MissingNameLine), std::string(texts::names_ended));
        }
        name(line);
    }
}

// ------------------------------------------------------------ the matrix output

// The matrix while it is filled: row r (kept parameter columns[r]) of block
// b at data[r * capacity + b]. Blocks that are not kept are read into a
// scratch row. Its capacity is sized once from the file's size after the
// first block, when that can be had, and else grows; finish() moves the rows
// together and gives back the rest. Memory no longer used is handed back to
// the system as the rows move, so that what is resident stays close to the
// values themselves.
// `Selects`: some parameters are not kept (their slots are null), which the
// block loop then tests for; a read that keeps all of them does without.
template <bool Selects>
class MatrixSink {
public:
    static constexpr bool selects = Selects;
    static constexpr std::uint64_t step_values = 1 << 16;

    MatrixSink(PlotMatrix& result, const MatrixRequest& request, std::uint64_t size_hint)
        : result_(result), request_(request), size_hint_(size_hint) {}

    void name(std::string_view line) { names_.emplace_back(trim_whitespace(line)); }

    // The names are read: resolves the chosen columns and sets up the rows.
    void start(const LineReader& reader) {
        const std::uint64_t count = result_.parameter_count;
        std::vector<bool> keep(count, request_.columns.empty());
        keep[0] = true;
        for (const ColumnChoice& choice : request_.columns) keep[resolve(choice)] = true;
        for (std::uint64_t p = 0; p < count; ++p) {
            if (!keep[p]) continue;
            result_.columns.push_back(p);
            result_.names.push_back(std::move(names_[p]));
        }
        names_.clear();
        rows_ = result_.columns.size();
        out_.assign(count, nullptr);
        scratch_.assign(rows_, 0.0f);
        scratch_out_.assign(count, nullptr);
        for (std::size_t r = 0; r < rows_; ++r) scratch_out_[result_.columns[r]] = &scratch_[r];
        step_ = std::max<std::uint64_t>(1, step_values / rows_);
        next_kept_ = request_.block_start;
        first_block_start_ = reader.bytes_read();
    }

    BlockSlots begin_block() {
        kept_now_ = blocks_ == next_kept_ && blocks_ < request_.block_stop;
        if (!kept_now_) return {scratch_out_.data(), 0};
        if (kept_ == capacity_) grow(capacity_ + std::max(capacity_ / 2, step_));
        return {out_.data(), static_cast<std::size_t>(kept_)};
    }

    void end_block(const LineReader& reader) {
        if (kept_now_) {
            ++kept_;
            next_kept_ = request_.block_step > UINT64_MAX - next_kept_ ? UINT64_MAX : next_kept_ + request_.block_step;
        }
        if (++blocks_ == 1) {
            const std::uint64_t done = reader.bytes_read();
            const std::uint64_t left = size_hint_ > done ? size_hint_ - done : 0;
            const std::uint64_t total =
                1 + estimated_blocks(done - first_block_start_, left, result_.parameter_count, rows_);
            const std::uint64_t wanted = kept_below(total);
            // A guess: when it cannot be had the rows grow instead.
            if (wanted > capacity_) try_resize(wanted);
        }
    }

    // Moves the rows together and frees what is left over.
    void finish() {
        float* data = data_.get();
        for (std::size_t r = 1; r < rows_ && kept_ != capacity_; ++r) {
            std::memmove(data + r * kept_, data + r * capacity_, kept_ * sizeof(float));
            release(data + std::max(r * capacity_, (r + 1) * kept_), data + r * capacity_ + kept_);
        }
        if (rows_ * kept_ == 0) {
            data_.reset();
        } else if (kept_ != capacity_) {
            // Shrinking keeps the data where it is, or moves it whole.
            if (float* smaller = static_cast<float*>(std::realloc(data, rows_ * kept_ * sizeof(float)))) {
                data_.release();
                data_.reset(smaller);
            }
        }
        capacity_ = kept_;
        result_.values = std::move(data_);
        result_.blocks = kept_;
        result_.blocks_read = blocks_;
    }

private:
    std::uint64_t resolve(const ColumnChoice& choice) const {
        const std::uint64_t count = result_.parameter_count;
        if (choice.by_name) {
            for (std::uint64_t p = 0; p < count; ++p) {
                if (names_[p] == choice.name) return p;
            }
            throw ColumnChoiceError(choice.name, true);
        }
        const std::int64_t index = choice.index;
        if (index >= 0 && static_cast<std::uint64_t>(index) < count) return static_cast<std::uint64_t>(index);
        if (index < 0 && static_cast<std::uint64_t>(-(index + 1)) < count) {
            return count - static_cast<std::uint64_t>(-(index + 1)) - 1;
        }
        throw ColumnChoiceError(std::to_string(index), false);
    }

    // How many of blocks 0 .. total-1 are kept.
    std::uint64_t kept_below(std::uint64_t total) const noexcept { return kept_blocks_below(request_, total); }

    // Pages wholly inside [begin, end) are no longer needed.
    static void release(float* begin, float* end) noexcept {
        static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(begin) + page - 1) & ~(page - 1);
        const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) & ~(page - 1);
        if (last > first && last - first >= 16 * page) {
            ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        }
    }

    bool try_resize(std::uint64_t capacity) noexcept {
        if (capacity == 0 || rows_ > SIZE_MAX / sizeof(float) / capacity) return false;
        float* bigger = static_cast<float*>(std::realloc(data_.get(), rows_ * capacity * sizeof(float)));
        if (bigger == nullptr) return false;
        data_.release();
        data_.reset(bigger);
        // Rows move up, the last one first.
        for (std::size_t r = rows_; r-- > 1;) {
            std::memmove(bigger + r * capacity, bigger + r * capacity_, kept_ * sizeof(float));
            release(bigger + r * capacity_, bigger + std::min(r * capacity, r * capacity_ + kept_));
        }
        capacity_ = capacity;
        for (std::size_t r = 0; r < rows_; ++r) out_[result_.columns[r]] = bigger + r * capacity;
        return true;
    }

    void grow(std::uint64_t capacity) {
        if (!try_resize(capacity) && !try_resize(capacity_ + 1)) throw std::bad_alloc();
    }

    PlotMatrix& result_;
    const MatrixRequest& request_;
    std::uint64_t size_hint_;
    std::vector<std::string> names_;
    std::size_t rows_ = 0;
    FloatBuffer data_;
    std::uint64_t capacity_ = 0;  // blocks per row
    std::uint64_t kept_ = 0;      // blocks stored
    std::uint64_t blocks_ = 0;    // complete blocks read
    std::uint64_t next_kept_ = 0;
    bool kept_now_ = false;
    std::uint64_t step_ = 1;
    std::uint64_t first_block_start_ = 0;
    std::vector<float*> out_;
    std::vector<float> scratch_;
    std::vector<float*> scratch_out_;
};

// ------------------------------------------------------------ a stretch of blocks

// The blocks of one stretch of the file, written where the caller's matrix
// holds them: block b (counted in the file) at rows[p][(b - block_start) /
// block_step] when kept, else into a scratch row. A block at or beyond
// `block_end`, or one whose place lies beyond the rows' capacity, throws
// FileChanged before anything is written. `Selects` as for MatrixSink.
template <bool Selects>
class RangeSink {
public:
    static constexpr bool selects = Selects;

    RangeSink(const BlockRangeTarget& target, std::uint64_t first_block, std::uint64_t block_end)
        : target_(target),
          first_block_(first_block),
          block_end_(block_end),
          scratch_(target.rows.size(), 0.0f),
          scratch_out_(target.rows.size(), nullptr) {
        for (std::size_t p = 0; p < target.rows.size(); ++p) {
            if (target.rows[p] != nullptr) scratch_out_[p] = &scratch_[p];
        }
    }

    void start(const LineReader&) noexcept {}

    BlockSlots begin_block() {
        const std::uint64_t b = first_block_ + blocks_;
        if (b >= block_end_) throw FileChanged{};
        if (b >= target_.block_start && b < target_.block_stop && (b - target_.block_start) % target_.block_step == 0) {
            const std::uint64_t index = (b - target_.block_start) / target_.block_step;
            if (index >= target_.capacity) throw FileChanged{};
            return {target_.rows.data(), static_cast<std::size_t>(index)};
        }
        return {scratch_out_.data(), 0};
    }

    void end_block(const LineReader&) noexcept { ++blocks_; }

    std::uint64_t blocks() const noexcept { return blocks_; }

private:
    const BlockRangeTarget& target_;
    std::uint64_t first_block_;
    std::uint64_t block_end_;
    std::uint64_t blocks_ = 0;
    std::vector<float> scratch_;
    std::vector<float*> scratch_out_;
};

// tarvel's reader; `reported_size`, when given, stands in for the file size
// that the file system reports.
PlotData read_plot(std::string_view file_path, std::uint64_t n_digits, std::optional<std::uint64_t> reported_size,
                   const InterruptCheck& on_interrupt) {
    ReadOptions options;
    options.on_interrupt = on_interrupt;
    FileDescriptor file(open_plot_file(file_path, options));
    const std::uint64_t file_size = reported_size ? *reported_size : regular_file_size(file.get());
    DescriptorSource source(file.get(), options);
    LineReader reader(source, file_path, options);

    const std::uint64_t parameter_count = read_parameter_count(reader);

    // The names never reach the result, so they are only counted off.
    read_names(reader, parameter_count, [](std::string_view) {});

    // parameter_count - 1 is at most the number of name lines just read, so
    // this is bounded by the file's size.
    PlotData data;
    data.columns.resize(parameter_count - 1);
    Sequences sequences(data, parameter_count, file_size);

    std::optional<std::uint64_t> width = n_digits;
    read_blocks(reader, parameter_count, width, false, sequences);
    sequences.finish();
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

PlotMatrix read_plot_matrix(ByteSource& source, std::string_view path, std::uint64_t size_hint,
                            const ReadOptions& options, const MatrixRequest& request) {
    LineReader reader(source, path, options);
    PlotMatrix result;
    result.parameter_count = read_parameter_count(reader);
    const auto read_into = [&](auto& sink) {
        read_names(reader, result.parameter_count, [&sink](std::string_view line) { sink.name(line); });
        result.n_digits = request.n_digits;
        result.incomplete = read_blocks(reader, result.parameter_count, result.n_digits, request.partial, sink);
        sink.finish();
    };
    if (request.columns.empty()) {
        MatrixSink<false> sink(result, request, size_hint);
        read_into(sink);
    } else {
        MatrixSink<true> sink(result, request, size_hint);
        read_into(sink);
    }
    if (result.blocks_read == 0 && !request.n_digits) result.n_digits.reset();
    return result;
}

int open_plot_file(std::string_view file_path, const ReadOptions& options) {
    FailureFacts facts;
    facts.kind = FailureKind::Open;
    if (file_path.find('\0') != std::string_view::npos) {
        throw ReadFailure(std::move(facts), failure_message(texts::file_not_found, texts::nul_in_path),
                          options.reporting, {});
    }
    std::string path(file_path);
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) options.on_interrupt();
    if (fd < 0) {
        int error = errno;
        facts.os_error = error;
        throw ReadFailure(std::move(facts), failure_message(texts::file_not_found, describe_os_error(error)),
                          options.reporting, {});
    }
    return fd;
}

// statx rather than fstat: glibc has it since 2.28, fstat as a symbol of its
// own only since 2.33.
std::uint64_t regular_file_size(int fd) noexcept {
    struct statx status;
    return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &status) == 0 && S_ISREG(status.stx_mode)
               ? static_cast<std::uint64_t>(status.stx_size)
               : 0;
}

std::uint64_t lines_per_block(std::uint64_t parameter_count) noexcept {
    return 1 + (parameter_count + fields_per_line - 1) / fields_per_line;
}

std::uint64_t kept_blocks_below(const MatrixRequest& request, std::uint64_t total) noexcept {
    const std::uint64_t end = std::min(total, request.block_stop);
    if (end <= request.block_start) return 0;
    return (end - request.block_start - 1) / request.block_step + 1;
}

void read_matrix_header(LineReader& reader, PlotMatrix& result, const MatrixRequest& request) {
    result.parameter_count = read_parameter_count(reader);
    MatrixSink<true> sink(result, request, 0);
    read_names(reader, result.parameter_count, [&sink](std::string_view line) { sink.name(line); });
    sink.start(reader);
}

std::optional<std::uint64_t> infer_width(LineReader& reader, std::uint64_t parameter_count) {
    std::string_view line;
    try {
        if (!reader.next_line(line) || !reader.next_line(line)) return std::nullopt;
        return inferred_width(line, std::min(fields_per_line, parameter_count), reader);
    } catch (const ReadFailure&) {
        return std::nullopt;
    }
}

std::optional<ReadFailure> read_block_range(LineReader& reader, std::uint64_t parameter_count, std::uint64_t n_digits,
                                            bool partial, const BlockRangeTarget& target, std::uint64_t first_block,
                                            std::uint64_t block_end, std::uint64_t& blocks) {
    const auto read_into = [&](auto& sink) {
        std::optional<std::uint64_t> width = n_digits;
        struct Count {
            decltype(sink)& counted;
            std::uint64_t& blocks;
            ~Count() { blocks = counted.blocks(); }
        } count{sink, blocks};
        return read_blocks(reader, parameter_count, width, partial, sink);
    };
    if (std::find(target.rows.begin(), target.rows.end(), nullptr) == target.rows.end()) {
        RangeSink<false> sink(target, first_block, block_end);
        return read_into(sink);
    }
    RangeSink<true> sink(target, first_block, block_end);
    return read_into(sink);
}

PlotMatrix read_plot_matrix_file(std::string_view path, const ReadOptions& options, const MatrixRequest& request) {
    FileDescriptor file(open_plot_file(path, options));
    DescriptorSource source(file.get(), options);
    return read_plot_matrix(source, path, regular_file_size(file.get()), options, request);
}

}  // namespace tarvel
