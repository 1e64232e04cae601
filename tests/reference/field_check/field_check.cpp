// Exhaustive check of the field number reader and the lexical helpers.
//
//   field_check [--stride N] [--threads N] [--cases FILE]
//
// For every finite binary32 bit pattern (every Nth with --stride) it checks
// that the shortest round-trip text reads back to the same bits, and that the
// "%12.5E" and "%15.8E" texts read to the bits glibc's strtof gives, through
// parse_field, parse_number and the FieldParser of the text's width. Then it
// runs the table of field cases (tests/reference/field_cases.txt, FILE with --cases:
// examples, long digit strings, skipped exponent digits, rounding traps) and
// fixed tables: long-digit rounding midpoints, White_Space padding, the "%W.PE"
// layouts of every width FieldParser reads (signs, letter case, ties, range
// ends, every byte replaced), counts, and UTF-8 validation against a decoding
// reference. Every field text is also read by FieldParser. Exits 1 on any
// mismatch.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "field_number.hpp"
#include "field_parser.hpp"
#include "reference_text.hpp"
#include "text.hpp"

using tarvel::FieldNumber;
using tarvel::NumberErrorKind;

namespace {

// FieldParser for a width; widths above 63 share one that reads no layout.
const tarvel::FieldParser& parser_for(std::size_t width) {
    static const auto parsers = [] {
        std::vector<tarvel::FieldParser> all;
        for (std::uint64_t w = 0; w <= 64; ++w) all.emplace_back(w);
        return all;
    }();
    return parsers[std::min<std::size_t>(width, 64)];
}

// ---------------------------------------------------------------- reporting

struct Report {
    std::atomic<std::uint64_t> checked{0};
    std::atomic<std::uint64_t> mismatches{0};
    std::mutex mutex;
    std::vector<std::string> details;
    static constexpr std::size_t max_details = 12;

    void mismatch(const std::string& what) {
        std::uint64_t n = mismatches.fetch_add(1, std::memory_order_relaxed);
        if (n < max_details) {
            std::lock_guard<std::mutex> lock(mutex);
            details.push_back(what);
        }
    }
};

Report report;

std::string show(std::string_view text) {
    std::string out = "\"";
    if (text.size() > 120) {
        out.append(text.substr(0, 60)).append("...<").append(std::to_string(text.size()));
        out.append(" bytes>...").append(text.substr(text.size() - 40));
    } else {
        for (char c : text) {
            unsigned char u = static_cast<unsigned char>(c);
            if (u < 0x20 || u >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", u);
                out.append(hex);
            } else {
                out.push_back(c);
            }
        }
    }
    return out + "\"";
}

std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

const char* error_word(NumberErrorKind kind) { return kind == NumberErrorKind::Empty ? "empty" : "invalid"; }

std::string describe(const FieldNumber& r) {
    if (!r.ok) return std::string("error ").append(error_word(r.error));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08X (%.9g)", bits_of(r.value), static_cast<double>(r.value));
    return buf;
}

// Expected outcome of reading a text.
struct Expect {
    bool ok;
    std::uint32_t bits;
    NumberErrorKind error;
    static Expect value(std::uint32_t b) { return {true, b, NumberErrorKind::Empty}; }
    static Expect value_of(float f) { return value(bits_of(f)); }
    static Expect fails(NumberErrorKind k) { return {false, 0, k}; }
};

bool matches(const FieldNumber& r, const Expect& e) {
    if (r.ok != e.ok) return false;
    return e.ok ? bits_of(r.value) == e.bits : r.error == e.error;
}

std::string describe(const Expect& e) {
    if (!e.ok) return std::string("error ").append(error_word(e.error));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08X (%.9g)", e.bits, static_cast<double>(std::bit_cast<float>(e.bits)));
    return buf;
}

// Checks parse_field(field) and, on its trimmed text, parse_number.
void check_field(const char* where, std::string_view text, const Expect& e) {
    report.checked.fetch_add(1, std::memory_order_relaxed);
    // In a buffer of its own exact size, so that a sanitizer build sees any
    // read past either end.
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    const std::string_view field(copy.get(), text.size());
    FieldNumber f = tarvel::parse_field(field);
    if (!matches(f, e)) {
        report.mismatch(std::string(where) + ": parse_field(" + show(field) + ") = " + describe(f) +
                        ", expected " + describe(e));
    }
    FieldNumber w = parser_for(field.size())(field);
    if (!matches(w, e)) {
        report.mismatch(std::string(where) + ": FieldParser(" + std::to_string(field.size()) + ")(" + show(field) +
                        ") = " + describe(w) + ", expected " + describe(e));
    }
    std::string_view trimmed = tarvel::trim_whitespace(field);
    FieldNumber n = tarvel::parse_number(trimmed);
    if (!matches(n, e)) {
        report.mismatch(std::string(where) + ": parse_number(" + show(trimmed) + ") = " + describe(n) +
                        ", expected " + describe(e));
    }
}

void check_true(const char* where, bool condition, const std::string& what) {
    report.checked.fetch_add(1, std::memory_order_relaxed);
    if (!condition) report.mismatch(std::string(where) + ": " + what);
}

bool same_result(const FieldNumber& a, const FieldNumber& b) {
    return a.ok == b.ok && (a.ok ? bits_of(a.value) == bits_of(b.value) : a.error == b.error);
}

// parse_field(text) and FieldParser(width)(text), for the text's own width
// and for `other_width` when given, must equal
// parse_number(trim_whitespace(text)), bit for bit, whatever the text.
void check_same(const char* where, std::string_view text, std::size_t other_width = 0) {
    report.checked.fetch_add(1, std::memory_order_relaxed);
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    const std::string_view field(copy.get(), text.size());
    const FieldNumber n = tarvel::parse_number(tarvel::trim_whitespace(field));
    const FieldNumber f = tarvel::parse_field(field);
    if (!same_result(f, n)) {
        report.mismatch(std::string(where) + ": parse_field(" + show(field) + ") = " + describe(f) +
                        ", parse_number of the trimmed text = " + describe(n));
    }
    for (std::size_t width : {field.size(), other_width}) {
        if (width == 0 && field.size() != 0) continue;
        const FieldNumber w = parser_for(width)(field);
        if (!same_result(w, n)) {
            report.mismatch(std::string(where) + ": FieldParser(" + std::to_string(width) + ")(" + show(field) +
                            ") = " + describe(w) + ", parse_number of the trimmed text = " + describe(n));
        }
    }
}

// ------------------------------------------------------------ field cases

// The cases of tests/reference/field_cases.txt (its head says the format).
struct FieldCase {
    std::string section;
    std::string text;
    Expect expect;
};

std::vector<FieldCase> field_cases;

[[noreturn]] void bad_cases(const std::string& path, const std::string& line) {
    std::fprintf(stderr, "field_check: %s: cannot read the line \"%s\"\n", path.c_str(), line.c_str());
    std::exit(2);
}

// A text of the table, its escapes \xHH, \\ and \{N*C} resolved.
std::string unescape(const std::string& path, const std::string& line, std::string_view text) {
    std::string out;
    auto hex_byte = [&](std::string_view digits) {
        unsigned value = 0;
        const std::from_chars_result r = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
        if (digits.size() != 2 || r.ec != std::errc() || r.ptr != digits.data() + 2) bad_cases(path, line);
        return static_cast<char>(value);
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] != '\\') {
            out.push_back(text[i++]);
        } else if (text.substr(i, 2) == "\\\\") {
            out.push_back('\\');
            i += 2;
        } else if (text.substr(i, 2) == "\\x") {
            out.push_back(hex_byte(text.substr(i + 2, 2)));
            i += 4;
        } else if (text.substr(i, 2) == "\\{") {
            const std::size_t star = text.find('*', i);
            const std::size_t close = text.find('}', star == std::string_view::npos ? i : star);
            if (star == std::string_view::npos || close == std::string_view::npos) bad_cases(path, line);
            std::size_t count = 0;
            const std::string_view digits = text.substr(i + 2, star - i - 2);
            const std::from_chars_result r = std::from_chars(digits.data(), digits.data() + digits.size(), count);
            if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) bad_cases(path, line);
            const std::string_view c = text.substr(star + 1, close - star - 1);
            if (c.size() != 1 && !(c.size() == 4 && c.substr(0, 2) == "\\x")) bad_cases(path, line);
            const char byte = c.size() == 1 ? c[0] : hex_byte(c.substr(2));
            out.append(count, byte);
            i = close + 1;
        } else {
            bad_cases(path, line);
        }
    }
    return out;
}

void read_field_cases(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "field_check: cannot open %s\n", path.c_str());
        std::exit(2);
    }
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        const std::size_t first = line.find(' ');
        if (first == std::string::npos) bad_cases(path, line);
        const std::size_t second = line.find(' ', first + 1);
        const std::string reading = line.substr(first + 1, second == std::string::npos ? std::string::npos
                                                                                        : second - first - 1);
        Expect expect = Expect::fails(NumberErrorKind::Empty);
        if (reading == "Invalid") {
            expect = Expect::fails(NumberErrorKind::Invalid);
        } else if (reading != "Empty") {
            std::uint32_t bits = 0;
            const std::from_chars_result r = std::from_chars(reading.data(), reading.data() + reading.size(), bits, 16);
            if (reading.size() != 8 || r.ec != std::errc()) bad_cases(path, line);
            expect = Expect::value(bits);
        }
        const std::string_view text =
            second == std::string::npos ? std::string_view() : std::string_view(line).substr(second + 1);
        field_cases.push_back({line.substr(0, first), unescape(path, line, text), expect});
    }
    if (field_cases.empty()) bad_cases(path, "(no cases)");
}

// The cases of one section.
std::vector<const FieldCase*> cases_of(std::string_view section) {
    std::vector<const FieldCase*> out;
    for (const FieldCase& c : field_cases) {
        if (c.section == section) out.push_back(&c);
    }
    return out;
}

// -------------------------------------------------------------- parallelism

unsigned thread_count = 0;

// Calls body(first, last) over [0, n) in chunks, on thread_count threads.
void parallel_for(std::uint64_t n, std::uint64_t chunk,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    std::atomic<std::uint64_t> next{0};
    auto worker = [&] {
        for (;;) {
            std::uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= n) return;
            body(first, std::min(n, first + chunk));
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 1; t < thread_count; ++t) threads.emplace_back(worker);
    worker();
    for (std::thread& t : threads) t.join();
}

// ------------------------------------------------------ all binary32 values

float reference_strtof(const char* text) { return std::strtof(text, nullptr); }

void check_pattern(std::uint32_t bits) {
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return;

    // Shortest round trip, padded on the left.
    char shortest[64];
    std::to_chars_result r = std::to_chars(shortest, shortest + sizeof shortest, value);
    const std::size_t length = static_cast<std::size_t>(r.ptr - shortest);
    char padded[80];
    const std::size_t width = std::max<std::size_t>(15, length);
    std::memset(padded, ' ', width - length);
    std::memcpy(padded + (width - length), shortest, length);
    const std::string_view field(padded, width);
    FieldNumber f = tarvel::parse_field(field);
    if (!f.ok || bits_of(f.value) != bits) {
        report.mismatch("shortest: parse_field(" + show(field) + ") = " + describe(f) + ", expected " +
                        describe(Expect::value(bits)));
    }
    FieldNumber n = tarvel::parse_number(std::string_view(shortest, length));
    if (!n.ok || bits_of(n.value) != bits) {
        report.mismatch("shortest: parse_number(" + show(std::string_view(shortest, length)) + ") = " +
                        describe(n) + ", expected " + describe(Expect::value(bits)));
    }

    // The two layouts VANTROS writes, against strtof on the same text.
    static constexpr const char* formats[] = {"%12.5E", "%15.8E"};
    for (const char* format : formats) {
        char text[64];
        int len = std::snprintf(text, sizeof text, format, static_cast<double>(value));
        const std::string_view written(text, static_cast<std::size_t>(len));
        const std::uint32_t expected = bits_of(reference_strtof(text));
        FieldNumber p = tarvel::parse_field(written);
        if (!p.ok || bits_of(p.value) != expected) {
            report.mismatch(std::string(format) + ": parse_field(" + show(written) + ") = " + describe(p) +
                            ", strtof gives " + describe(Expect::value(expected)));
        }
        FieldNumber w = parser_for(written.size())(written);
        if (!w.ok || bits_of(w.value) != expected) {
            report.mismatch(std::string(format) + ": FieldParser(" + show(written) + ") = " + describe(w) +
                            ", strtof gives " + describe(Expect::value(expected)));
        }
        std::string_view trimmed = tarvel::trim_whitespace(written);
        FieldNumber g = tarvel::parse_number(trimmed);
        if (!g.ok || bits_of(g.value) != expected) {
            report.mismatch(std::string(format) + ": parse_number(" + show(trimmed) + ") = " + describe(g) +
                            ", strtof gives " + describe(Expect::value(expected)));
        }
    }

    // Every 61st pattern: "%W.(W-7)E" for the other widths that FieldParser
    // reads and one beyond, also with "+" and a lower-case "e".
    if (bits % 61 == 0) {
        for (int w = 8; w <= 16; ++w) {
            for (const char* format : {"%*.*E", "%+*.*e"}) {
                char text[64];
                int len = std::snprintf(text, sizeof text, format, w, w - 7, static_cast<double>(value));
                const std::string_view written(text, static_cast<std::size_t>(len));
                const std::uint32_t expected = bits_of(reference_strtof(text));
                const FieldNumber p = parser_for(written.size())(written);
                if (!p.ok || bits_of(p.value) != expected) {
                    report.mismatch("widths: FieldParser(" + show(written) + ") = " + describe(p) +
                                    ", strtof gives " + describe(Expect::value(expected)));
                }
            }
        }
    }
    report.checked.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t check_all_patterns(std::uint64_t stride) {
    const std::uint64_t count = ((std::uint64_t{1} << 32) + stride - 1) / stride;
    const std::uint64_t before = report.checked.load();
    parallel_for(count, 1 << 16, [stride](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t i = first; i < last; ++i) check_pattern(static_cast<std::uint32_t>(i * stride));
    });
    return report.checked.load() - before;
}

// ----------------------------------------------------- exact decimal values

// The exact decimal text of n * 2^e2, without exponent: digits, and a
// decimal point with fraction digits when e2 < 0.
std::string exact_decimal(std::uint64_t n, int e2) {
    // Little-endian base 10^9 limbs.
    std::vector<std::uint64_t> limbs;
    do {
        limbs.push_back(n % 1000000000u);
        n /= 1000000000u;
    } while (n != 0);
    auto multiply = [&](std::uint64_t factor) {
        std::uint64_t carry = 0;
        for (std::uint64_t& limb : limbs) {
            std::uint64_t v = limb * factor + carry;
            limb = v % 1000000000u;
            carry = v / 1000000000u;
        }
        while (carry != 0) {
            limbs.push_back(carry % 1000000000u);
            carry /= 1000000000u;
        }
    };
    const int count = e2 < 0 ? -e2 : e2;
    for (int i = 0; i < count; ++i) multiply(e2 < 0 ? 5 : 2);
    std::string digits = std::to_string(limbs.back());
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(limbs[i]));
        digits.append(buf);
    }
    if (e2 >= 0) return digits;
    const std::size_t fraction = static_cast<std::size_t>(count);
    if (digits.size() <= fraction) return "0." + std::string(fraction - digits.size(), '0') + digits;
    return digits.substr(0, digits.size() - fraction) + "." + digits.substr(digits.size() - fraction);
}

// `text` (a positive decimal with a point) lowered by one unit in its last
// place.
std::string decrement_last_digit(std::string text) {
    for (std::size_t i = text.size(); i-- > 0;) {
        if (text[i] == '.') continue;
        if (text[i] != '0') {
            --text[i];
            return text;
        }
        text[i] = '9';
    }
    return text;  // not reached for positive text
}

// For the positive finite pattern `lo`, the exact midpoint towards the next
// pattern up, written out in full, rounds to the even neighbour; anything
// above it (even a 1 after hundreds of zeros) rounds up, anything below
// rounds down.
void check_midpoints(std::uint32_t lo) {
    const std::uint32_t hi = lo + 1;  // 0x7F800000 (infinity) above the largest finite value
    const std::uint32_t exponent_field = lo >> 23;
    const std::uint64_t significand = (lo & 0x7FFFFF) | (exponent_field ? 0x800000u : 0u);
    const int q = exponent_field ? static_cast<int>(exponent_field) - 150 : -149;
    std::string mid = exact_decimal(2 * significand + 1, q - 1);
    if (mid.find('.') == std::string::npos) mid += ".";
    const Expect tie = Expect::value((significand & 1) ? hi : lo);
    const Expect up = Expect::value(hi);
    const Expect down = Expect::value(lo);
    const std::string below = decrement_last_digit(mid);

    static constexpr std::size_t lengths[] = {0, 30, 120, 400, 800};
    for (std::size_t total : lengths) {
        const std::size_t zeros = total > mid.size() + 1 ? total - mid.size() - 1 : 0;
        const std::string z(zeros, '0');
        check_field("midpoint", mid + z, tie);
        check_field("above midpoint", "  " + mid + z + "1", up);
        check_field("below midpoint", below + std::string(zeros + 1, '9') + " ", down);
    }

    // The same midpoint as integer digits and a negative exponent.
    std::string digits = mid;
    std::size_t point = digits.find('.');
    const std::size_t fraction = digits.size() - point - 1;
    digits.erase(point, 1);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    check_field("midpoint e", "-" + digits + "e-" + std::to_string(fraction),
                Expect::value(tie.bits | 0x80000000u));
    check_field("above midpoint e", digits + "000000000000000000001e-" + std::to_string(fraction + 21), up);
    // The midpoint cut to 7..19 significant digits, and that plus one unit in
    // its last digit, in the "d.dddE+xx" layout: texts just below and just
    // above a rounding boundary, most of them read by the fast path.
    std::string significant = mid;
    significant.erase(significant.find('.'), 1);
    const std::size_t lead = significant.find_first_not_of('0');
    const int mid_point = static_cast<int>(mid.find('.'));
    const int exponent = mid_point - static_cast<int>(lead) - 1;  // of the first significant digit
    significant.erase(0, lead);
    for (std::size_t n = 7; n <= 19; ++n) {
        std::string cut = significant.substr(0, n);
        cut.resize(n, '0');
        std::string bumped = cut;
        int bumped_exponent = exponent;
        std::size_t i = n;
        while (i > 0 && bumped[i - 1] == '9') bumped[--i] = '0';
        if (i == 0) {
            bumped.insert(bumped.begin(), '1');
            bumped.pop_back();
            ++bumped_exponent;
        } else {
            ++bumped[i - 1];
        }
        for (const auto& [kept, e] : {std::pair{cut, exponent}, std::pair{bumped, bumped_exponent}}) {
            for (const char* format : {"%+03d", "%+04d"}) {
                char exponent_text[16];
                std::snprintf(exponent_text, sizeof exponent_text, format, e);
                const std::string text = kept.substr(0, 1) + "." + kept.substr(1) + "E" + exponent_text;
                const Expect expect = Expect::value_of(reference_strtof(text.c_str()));
                check_field("near midpoint", "   " + text, expect);
                const std::string negative = "-" + text;
                check_field("near midpoint", negative, Expect::value_of(reference_strtof(negative.c_str())));
            }
        }
    }

    // Check the reference too, so the expectations here are known good.
    const std::string text = mid + "0001";
    check_true("strtof agrees", bits_of(reference_strtof(text.c_str())) == hi, "strtof(" + show(text) + ")");
}

void check_long_digits() {
    std::vector<std::uint32_t> samples = {0x00000000, 0x00000001, 0x00000002, 0x007FFFFF, 0x00800000,
                                          0x00800001, 0x3F800000, 0x3F7FFFFF, 0x4B7FFFFF, 0x4B800000,
                                          0x4B800001, 0x4B800002, 0x7F7FFFFE, 0x7F7FFFFF};
    for (std::uint32_t b = 0; b < 0x7F7FFFFF; b += 7919) samples.push_back(b);
    parallel_for(samples.size(), 64, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t i = first; i < last; ++i) check_midpoints(samples[i]);
    });

    // The table's long digit strings (ties at 2^24 and their neighbours,
    // tens of thousands and a million digits) and exponents with skipped
    // digits, whose mantissa digits can bring the value back into range.
    for (std::string_view section : {"long", "capped"}) {
        for (const FieldCase* c : cases_of(section)) check_field(c->section.c_str(), c->text, c->expect);
    }
}

// ---------------------------------------------------------- fixed examples

void check_examples() {
    const Expect empty = Expect::fails(NumberErrorKind::Empty);
    const Expect invalid = Expect::fails(NumberErrorKind::Invalid);

    // The 25 White_Space characters, and blanks as VANTROS writes them.
    const std::vector<std::string> spaces = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    check_true("whitespace table", spaces.size() == 25, "25 White_Space characters");

    for (const FieldCase* c : cases_of("example")) {
        check_field("example", c->text, c->expect);
        check_field("example", "    " + c->text, c->expect);
        check_field("example", "  " + c->text + "  ", c->expect);
        for (const std::string& w : spaces) {
            check_field("padded", w + c->text, c->expect);
            check_field("padded", c->text + w, c->expect);
            check_field("padded", w + w + c->text + " " + w, c->expect);
        }
    }
    // A field of whitespace only is empty.
    std::string all;
    for (const std::string& w : spaces) {
        check_field("blank", w, empty);
        all += w;
    }
    check_field("blank", all + all, empty);
    // Whitespace inside a number is not trimmed.
    for (const std::string& w : spaces) check_field("inner space", "1" + w + "5", invalid);

    // Fields in the written layouts with one byte replaced by any other, one
    // byte left out, or one character put in: the fast path must agree with
    // the general reader on every one of them.
    const char* const layouts[] = {" 1.23456E+00", "-1.23456E-05", " 9.99999E+37", "+4.20000e+01",
                                   "-1.23456789E-05", " 1.23456789E+10", "     1.5E+00", "   -1.25E+002",
                                   " 0.00000E+00", "-0.00000000E+00", " 1.67772170E+07", " 1.67772190E+07"};
    for (const char* layout : layouts) {
        const std::string base = layout;
        check_same("layout", base);
        for (std::size_t i = 0; i < base.size(); ++i) {
            for (int b = 0; b < 256; ++b) {
                std::string changed = base;
                changed[i] = static_cast<char>(b);
                check_same("layout replaced", changed);
            }
            check_same("layout shortened", base.substr(0, i) + base.substr(i + 1));
            for (char c : std::string_view(" 0.9+-Ee\t:/x")) {
                check_same("layout lengthened", base.substr(0, i) + c + base.substr(i));
            }
        }
    }

    // The table's rounding traps and near-midpoint texts, behind a blank or
    // a sign as the layouts write them: the fast paths must not take a
    // binary64 product next to a midpoint for the decimal's rounding. The
    // table's readings are checked against strtof too.
    for (std::string_view section : {"trap", "near"}) {
        for (const FieldCase* c : cases_of(section)) {
            check_true("near midpoint table", c->expect.ok && bits_of(reference_strtof(c->text.c_str())) == c->expect.bits,
                       "strtof(" + show(c->text) + ")");
            for (const char* lead : {" ", "-", "+"}) {
                const std::uint32_t sign = *lead == '-' ? 0x80000000u : 0u;
                check_field(c->section.c_str(), lead + c->text, Expect::value(c->expect.bits | sign));
            }
        }
    }

    // Every layout of "%W.PE" for a set of values, against strtof.
    const double values[] = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-30, 1e30, 3.4028235e38, 1.17549435e-38,
                             1.4e-45, 5e-324, 1e-300, 1e300, 123456789.0, 9.999999999e-23, 9.999999999e22};
    for (double v : values) {
        for (int precision = 0; precision <= 20; ++precision) {
            for (const char* format : {"%*.*E", "%*.*e"}) {
                char text[128];
                std::snprintf(text, sizeof text, format, precision + 10, precision, v);
                check_field("layout", text, Expect::value_of(reference_strtof(text)));
            }
        }
    }
}

// ------------------------------------------------------ FieldParser layouts

// The layout "%W.PE", P = W - 7, of every width that FieldParser reads (and
// the widths next to them): signs and letter case, range ends, exponents
// past the table, ties and near ties, every byte replaced, bytes left out or
// put in, and random texts close to the layout. Results are checked against
// strtof where the text is a number, and against parse_number of the trimmed
// text everywhere.
void check_layouts() {
    const double values[] = {
        0.0, -0.0, 1.0, -1.0, 1.5, 0.1, 123456789.0, 16777217.0, 16777219.0, 33554435.0, 6639250.75,
        1.17549435e-38, 1.1754942e-38, 1.17549421e-38, 1.0e-38, 9.99999999e-39, 1.0e-37, 1.4e-45, 1.0e-45,
        3.4028235e38, 3.40282347e38, 3.40282356e38, 3.40282357e38, 3.4028236e38, 1.0e38, 9.99999999e37,
        1.0e39, 1.0e40, 1.0e41, 1.0e48, 1.0e49, 1.0e99, 9.99e99, 1.0e100, 1.0e-42, 1.0e-43, 1.0e-50,
        1.0e-51, 1.0e-99, 1.0e-100, 1e-300, 1e300, 5e-324, 2.5e-5, 9.87654321e-12, 7.77e7};
    std::vector<std::string> bases;
    for (int w = 7; w <= 16; ++w) {
        for (double v : values) {
            for (const char* format : {"%*.*E", "%+*.*E", "%*.*e"}) {
                char text[64];
                std::snprintf(text, sizeof text, format, w, std::max(w - 7, 0), v);
                check_field("width layout", text, Expect::value_of(reference_strtof(text)));
                bases.emplace_back(text);
            }
            // Two blanks in front: one digit fewer.
            char text[64];
            std::snprintf(text, sizeof text, "%*.*E", w, std::max(w - 8, 0), std::fabs(v));
            check_field("width layout", text, Expect::value_of(reference_strtof(text)));
        }
    }
    // Exponents of three digits, a sign or blank missing in front, and the
    // letter or the exponent sign replaced.
    const char* const odd[] = {" 1.2345678E+100", "1.23456789E+100", "-1.2345678E-100", "1.23456789E+00",
                               "  1.2345678E+00", "-1.23456789E+0 ", " 1.23456789E 05", " 1.23456789E,05",
                               " 1.23456789D+05", "\t1.23456789E+05", " 1.23456789E+05", " 0.00000000E,00",
                               "-0.00000000E-99", "+0.00000000E+99", " 0.00000001E+49", " 0.00000001E-30",
                               " 0.00000001E-38", " 0.00000001E-37", "-9.99999999E+38", " 1.2345E+100"};
    for (const char* text : odd) {
        check_same("odd layout", text);
        bases.emplace_back(text);
    }

    // Every byte of each base replaced by every other, left out, or doubled;
    // the texts of another length also go to the FieldParser of the base's
    // width.
    parallel_for(bases.size(), 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t b = first; b < last; ++b) {
            const std::string& base = bases[b];
            for (std::size_t i = 0; i < base.size(); ++i) {
                std::string changed = base;
                for (int c = 0; c < 256; ++c) {
                    changed[i] = static_cast<char>(c);
                    check_same("width layout replaced", changed);
                }
                check_same("width layout shortened", base.substr(0, i) + base.substr(i + 1), base.size());
                check_same("width layout lengthened", base.substr(0, i + 1) + base.substr(i), base.size());
            }
        }
    });

}

// Binary32 rounding midpoints that nine digits or fewer write exactly (from
// 2^22 up, where the spacing is 1/2 and more; below it they need ten or
// more), as ties in the layouts of every width that holds all their digits,
// and one unit in the last digit above and below.
void check_ties() {
    parallel_for(9 * 8, 1, [](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t part = first; part < last; ++part) {
            const std::uint32_t low = (static_cast<std::uint32_t>(149 + part / 8) << 23) | ((part % 8) << 20);
            for (std::uint32_t bits = low; bits < low + (1u << 20); bits += 101) {
                const double lo = std::bit_cast<float>(bits);
                const double hi = std::bit_cast<float>(bits + 1);
                const double mid = (lo + hi) / 2;  // exact
                char digits[64];
                std::snprintf(digits, sizeof digits, "%.8E", mid);
                if (std::strtod(digits, nullptr) != mid) continue;  // needs more than nine digits
                const std::string text = digits;  // d.ddddddddE+xx
                const std::size_t point = text.find('.');
                const std::size_t letter = text.find('E');
                std::string fraction = text.substr(point + 1, letter - point - 1);
                std::size_t p = fraction.size();
                while (p > 1 && fraction[p - 1] == '0') --p;
                for (; p <= 8; ++p) {
                    const std::string body = text.substr(0, point + 1) + fraction.substr(0, p) + text.substr(letter);
                    // (The reference itself rounds the tie to the even neighbour.)
                    const std::uint32_t even = (bits & 1) != 0 ? bits + 1 : bits;
                    check_true("tie to even", bits_of(reference_strtof(body.c_str())) == even,
                               "strtof(" + show(body) + ")");
                    for (const char* lead : {" ", "-", "+"}) {
                        const std::string field = lead + body;
                        check_field("tie", field, Expect::value_of(reference_strtof(field.c_str())));
                    }
                    // One unit in the last digit up and down (none of them
                    // carries or borrows past the first digit here).
                    for (int step : {1, -1}) {
                        std::string near = body;
                        std::size_t i = point + p;
                        while (i > 0) {
                            if (near[i] == '.') {
                                --i;
                                continue;
                            }
                            if (step > 0 && near[i] != '9') {
                                ++near[i];
                                break;
                            }
                            if (step < 0 && near[i] != '0') {
                                --near[i];
                                break;
                            }
                            near[i] = step > 0 ? '0' : '9';
                            --i;
                        }
                        for (const char* lead : {" ", "-"}) {
                            const std::string field = lead + near;
                            check_field("near tie", field, Expect::value_of(reference_strtof(field.c_str())));
                        }
                    }
                }
            }
        }
    });
}

void check_random_layouts() {
    // Random texts of every width from bytes that make up the layout and a
    // few that do not, some from scratch and some as a base with one to
    // three bytes changed.
    const std::string_view alphabet = " +-.,0123456789eE\t/:*";
    parallel_for(64, 1, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t chunk = first; chunk < last; ++chunk) {
            std::uint64_t state = 0x9E3779B97F4A7C15ull * (chunk + 1);
            auto next = [&state] {
                state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                return state;
            };
            for (int i = 0; i < 40000; ++i) {
                const std::size_t w = 7 + next() % 10;
                std::string text;
                if (next() % 4 == 0) {
                    for (std::size_t k = 0; k < w; ++k) text.push_back(alphabet[next() % alphabet.size()]);
                } else {
                    char base[64];
                    const double v =
                        std::ldexp(static_cast<double>(next() % 1000000 + 1), static_cast<int>(next() % 260) - 150);
                    std::snprintf(base, sizeof base, next() % 2 ? "%*.*E" : "%+*.*e", static_cast<int>(w),
                                  static_cast<int>(w) - 7, next() % 2 ? v : -v);
                    text = base;
                    for (std::uint64_t k = next() % 4; k > 0; --k) {
                        text[next() % text.size()] = alphabet[next() % alphabet.size()];
                    }
                }
                check_same("random layout", text);
            }
        }
    });
}

// Every number n of each layout "%W.PE" (every stride-th), with every
// exponent: where the binary64 product of its digits and RN64(10^k) lands
// within 4 units of a binary32 rounding midpoint's pattern in the normal
// range (the fields whose rounding FieldParser decides by an exact
// comparison, or leaves to parse_field), FieldParser must agree with strtof.
// Returns the number of such fields.
std::uint64_t check_window(std::uint64_t stride) {
    double power[199];
    for (int e = -99; e <= 99; ++e) power[e + 99] = std::strtod(("1e" + std::to_string(e - 8)).c_str(), nullptr);
    std::atomic<std::uint64_t> found{0};
    for (int p = 1; p <= 8; ++p) {
        std::uint64_t end = 10, scale = 1;
        for (int i = 0; i < p; ++i) end *= 10;
        for (int i = p; i < 8; ++i) scale *= 10;
        const std::size_t width = static_cast<std::size_t>(p) + 7;
        parallel_for((end + stride - 1) / stride, 1 << 14, [&](std::uint64_t first, std::uint64_t last) {
            std::uint64_t hits = 0;
            for (std::uint64_t i = first; i < last; ++i) {
                const std::uint64_t m = i * stride;
                const double n = static_cast<double>(m * scale);
                for (int e = -99; e <= 99; ++e) {
                    const std::uint64_t d = std::bit_cast<std::uint64_t>(n * power[e + 99]);
                    const unsigned biased = static_cast<unsigned>(d >> 52);
                    if (biased < 1023 - 126 || biased >= 1023 + 128 || (d & 0x1FFFFFFF) - (0x10000000u - 4) > 8) {
                        continue;
                    }
                    ++hits;
                    char digits[32];
                    std::snprintf(digits, sizeof digits, "%0*llu", p + 1, static_cast<unsigned long long>(m));
                    char text[48];
                    const char lead = (m + static_cast<std::uint64_t>(e + 99)) % 2 ? '-' : ' ';
                    std::snprintf(text, sizeof text, "%c%c.%sE%+03d", lead, digits[0], digits + 1, e);
                    const std::string_view field(text, width);
                    const std::uint32_t expected = bits_of(reference_strtof(text));
                    const FieldNumber r = parser_for(width)(field);
                    report.checked.fetch_add(1, std::memory_order_relaxed);
                    if (!r.ok || bits_of(r.value) != expected) {
                        report.mismatch("window: FieldParser(" + show(field) + ") = " + describe(r) +
                                        ", strtof gives " + describe(Expect::value(expected)));
                    }
                }
            }
            found.fetch_add(hits, std::memory_order_relaxed);
        });
    }
    return found.load();
}

// -------------------------------------------------------------------- count

void check_counts() {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expect;
    };
    const Case cases[] = {
        {"12", 12},
        {"+12", 12},
        {"+007", 7},
        {"0", 0},
        {"+0", 0},
        {"00", 0},
        {"18446744073709551615", UINT64_MAX},
        {"+018446744073709551615", UINT64_MAX},
        {"00000000000000000000000000018446744073709551615", UINT64_MAX},
        {"18446744073709551614", UINT64_MAX - 1},
        {"1000000000000000000", 1000000000000000000ull},
        {"18446744073709551616", std::nullopt},
        {"18446744073709551620", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"184467440737095516150", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-12", std::nullopt},
        {"-0", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"12.0", std::nullopt},
        {".", std::nullopt},
        {"1e1", std::nullopt},
        {"12a", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"\xEF\xBB\xBF" "12", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},
    };
    for (const Case& c : cases) {
        std::optional<std::uint64_t> got = tarvel::parse_count(c.text);
        check_true("parse_count", got == c.expect,
                   "parse_count(" + show(c.text) + ") = " + (got ? std::to_string(*got) : "none"));
    }
}

// ------------------------------------------------------ UTF-8 and tokens

void check_utf8() {
    // Every byte string of 1 to 3 bytes, and every 4-byte string with a
    // lead byte of 0xF0..0xF7, each also embedded at offsets that land in the
    // 32-byte, 8-byte and byte-wise parts of the scan.
    const std::string ascii(80, 'a');
    static constexpr std::size_t offsets[] = {0, 5, 31, 39, 70};
    auto check = [&](const char* bytes, std::size_t n) {
        const std::string_view s(bytes, n);
        const bool expect = reference::valid_utf8(s);
        bool ok = tarvel::is_valid_utf8(s) == expect;
        for (std::size_t offset : offsets) {
            char buf[96];
            std::memcpy(buf, ascii.data(), offset);
            std::memcpy(buf + offset, bytes, n);
            std::memcpy(buf + offset + n, ascii.data(), 80 - offset);
            const std::string_view embedded(buf, 80 + n);
            ok = ok && tarvel::is_valid_utf8(embedded) == expect &&
                 tarvel::is_valid_utf8(embedded.substr(0, offset + n)) == expect;
        }
        report.checked.fetch_add(1, std::memory_order_relaxed);
        if (!ok) report.mismatch("is_valid_utf8(" + show(s) + ") should be " + (expect ? "true" : "false"));
    };
    parallel_for(1 << 24, 1 << 14, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t v = first; v < last; ++v) {
            const char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
            check(b, 3);
            if ((v & 0xFFFF) == 0) check(b, 1);
            if ((v & 0xFF) == 0) check(b, 2);
        }
    });
    parallel_for(std::uint64_t{8} << 24, 1 << 16, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t v = first; v < last; ++v) {
            const char b[4] = {static_cast<char>(0xF0 | (v >> 24)), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
            const std::string_view s(b, 4);
            const bool expect = reference::valid_utf8(s);
            report.checked.fetch_add(1, std::memory_order_relaxed);
            if (tarvel::is_valid_utf8(s) != expect) {
                report.mismatch("is_valid_utf8(" + show(s) + ") should be " + (expect ? "true" : "false"));
            }
        }
    });
    check_true("utf8", tarvel::is_valid_utf8(""), "empty text is valid");
    // A long mixed text, and the same text with one byte broken anywhere.
    std::string mixed;
    for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFFu, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu}) {
        mixed += reference::encode_utf8(cp) + std::string(cp % 23, 'x');
    }
    check_true("utf8", tarvel::is_valid_utf8(mixed), "mixed text is valid");
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        for (unsigned b : {0x80u, 0xBFu, 0xC0u, 0xFFu}) {
            std::string broken = mixed;
            broken[i] = static_cast<char>(b);
            check_true("utf8", tarvel::is_valid_utf8(broken) == reference::valid_utf8(broken), "broken " + show(broken));
        }
        check_true("utf8", tarvel::is_valid_utf8(mixed.substr(0, i)) == reference::valid_utf8(mixed.substr(0, i)),
                   "prefix " + show(mixed.substr(0, i)));
    }

    // Every scalar value: whitespace at the front and the end, sequence length.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string c = reference::encode_utf8(cp);
        const std::size_t expect = reference::is_white_space(cp) ? c.size() : 0;
        const std::string before = "x" + c, after = c + "x";
        bool ok = tarvel::leading_whitespace_length(c) == expect &&
                  tarvel::trailing_whitespace_length(c) == expect &&
                  tarvel::leading_whitespace_length(after) == expect &&
                  tarvel::trailing_whitespace_length(before) == expect &&
                  tarvel::utf8_sequence_length(static_cast<unsigned char>(c[0])) == c.size() &&
                  tarvel::trim_whitespace("\xC2\xA0" + c + " ") == (expect ? "" : c) &&
                  tarvel::last_token("a " + c + "\xE3\x80\x80") == (expect ? "a" : c) &&
                  tarvel::last_token(c + "b") == (expect ? "b" : c + "b");
        report.checked.fetch_add(1, std::memory_order_relaxed);
        if (!ok) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "U+%04X", cp);
            report.mismatch(std::string("whitespace helpers at ") + buf);
        }
    }
    check_true("utf8", tarvel::leading_whitespace_length("") == 0 && tarvel::trailing_whitespace_length("") == 0,
               "empty text has no whitespace");
    check_true("utf8", tarvel::leading_whitespace_length("\xC2") == 0 &&
                           tarvel::leading_whitespace_length("\xE2\x80") == 0,
               "cut-off text is not whitespace");
    for (unsigned b = 0x80; b < 0xC0; ++b) {
        check_true("utf8", tarvel::is_utf8_continuation(static_cast<unsigned char>(b)), "continuation byte");
    }
    check_true("utf8", !tarvel::is_utf8_continuation(0x7F) && !tarvel::is_utf8_continuation(0xC0),
               "not continuation bytes");

    struct Token {
        const char* line;
        const char* token;
    };
    const Token tokens[] = {
        {"", ""},
        {"   ", ""},
        {"\xE3\x80\x80\t\xC2\x85", ""},
        {"12", "12"},
        {"  number of parameters  23", "23"},
        {"a\xC2\xA0" "23\r", "23"},
        {"12 parameters", "parameters"},
        {"\xEF\xBB\xBF" "12", "\xEF\xBB\xBF" "12"},
        {"x\xE2\x80\x8B" "12", "x\xE2\x80\x8B" "12"},
        {"\xE2\x80\xA9name\xE2\x80\xA8", "name"},
        {"caf\xC3\xA9 \xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const Token& t : tokens) {
        check_true("last_token", tarvel::last_token(t.line) == t.token, "last_token(" + show(t.line) + ")");
    }
    check_true("trim", tarvel::trim_whitespace("  a b  ") == "a b", "inner space stays");
}

// -------------------------------------------------------------------- main

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: field_check [--stride N] [--threads N] [--cases FILE]\n");
    std::exit(2);
}

std::uint64_t number_argument(const char* text) {
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    std::from_chars_result r = std::from_chars(text, end, value);
    if (r.ec != std::errc() || r.ptr != end || value == 0) usage();
    return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t stride = 1;
    std::string cases_path = TARVEL_FIELD_CASES;
    thread_count = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--stride" && i + 1 < argc) {
            stride = number_argument(argv[++i]);
        } else if (arg == "--cases" && i + 1 < argc) {
            cases_path = argv[++i];
        } else if (arg == "--threads" && i + 1 < argc) {
            thread_count = static_cast<unsigned>(std::min<std::uint64_t>(number_argument(argv[++i]), 1024));
        } else {
            usage();
        }
    }

    read_field_cases(cases_path);
    const auto start = std::chrono::steady_clock::now();
    auto section = [&](const char* name, const std::function<void()>& run) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::uint64_t c0 = report.checked.load(), m0 = report.mismatches.load();
        run();
        std::printf("%-14s %12llu checks, %llu mismatches, %.2f s\n", name,
                    static_cast<unsigned long long>(report.checked.load() - c0),
                    static_cast<unsigned long long>(report.mismatches.load() - m0), seconds_since(t0));
        std::fflush(stdout);
    };

    std::printf("field_check: stride %llu, %u threads\n", static_cast<unsigned long long>(stride), thread_count);
    section("examples", check_examples);
    section("counts", check_counts);
    section("utf8/space", check_utf8);
    section("long digits", check_long_digits);
    section("layouts", check_layouts);
    section("ties", check_ties);
    section("random layouts", check_random_layouts);
    std::uint64_t window = 0;
    section("window", [&] { window = check_window(stride); });
    std::printf("layout fields next to a midpoint pattern: %llu\n", static_cast<unsigned long long>(window));
    std::uint64_t patterns = 0;
    section("bit patterns", [&] { patterns = check_all_patterns(stride); });
    std::printf("finite bit patterns checked: %llu (each: shortest, %%12.5E, %%15.8E)\n",
                static_cast<unsigned long long>(patterns));

    const std::uint64_t mismatches = report.mismatches.load();
    for (const std::string& d : report.details) std::printf("MISMATCH %s\n", d.c_str());
    if (mismatches > report.details.size()) {
        std::printf("... and %llu more\n", static_cast<unsigned long long>(mismatches - report.details.size()));
    }
    std::printf("total: %llu checks, %llu mismatches, %.2f s\n",
                static_cast<unsigned long long>(report.checked.load()),
                static_cast<unsigned long long>(mismatches), seconds_since(start));
    return mismatches == 0 ? 0 : 1;
}
