// Micro-benchmark of the field number reader and the UTF-8 check.
//
//   field_bench [--fields N] [--rounds N]
//
// Reports ns per field for FieldParser (the per-width reader), parse_field,
// parse_number on the trimmed field (general path) and strtof, on "%12.5E"
// and "%15.8E" fields of random values, and on "%12.5E" fields in 14 bytes
// (outside FieldParser's layout, so that FieldParser hands them to
// parse_field), measured side by side in one run; and GB/s of is_valid_utf8.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "field_number.hpp"
#include "field_parser.hpp"
#include "text.hpp"

namespace {

struct Fields {
    std::string bytes;  // fields back to back, as on a data line
    std::size_t width;
    std::size_t count;
    std::string_view field(std::size_t i) const { return std::string_view(bytes).substr(i * width, width); }
};

// Values with decimal exponents spread evenly over [low, high].
Fields make_fields(const char* format, std::size_t width, std::size_t count, int low, int high, unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    std::uniform_int_distribution<int> exponent(low, high);
    Fields f{std::string(), width, count};
    f.bytes.reserve(width * count);
    for (std::size_t i = 0; i < count; ++i) {
        float v = static_cast<float>(mantissa(random) * std::pow(10.0, exponent(random)));
        if (random() & 1) v = -v;
        char text[64];
        int n = std::snprintf(text, sizeof text, format, static_cast<double>(v));
        std::string s(text, static_cast<std::size_t>(n));
        if (s.size() < width) s.insert(0, width - s.size(), ' ');
        f.bytes.append(s.substr(0, width));
    }
    return f;
}

volatile std::uint32_t sink;

template <class Read>
double ns_per_field(const Fields& f, int rounds, Read read) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        std::uint32_t sum = 0;
        auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < f.count; ++i) sum += read(f.field(i), f.width);
        auto stop = std::chrono::steady_clock::now();
        sink = sum;
        best = std::min(best, std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(f.count));
    }
    return best;
}

std::uint32_t via_field(std::string_view s, std::size_t) {
    tarvel::FieldNumber n = tarvel::parse_field(s);
    return std::bit_cast<std::uint32_t>(n.value) + n.ok;
}

std::uint32_t via_number(std::string_view s, std::size_t) {
    tarvel::FieldNumber n = tarvel::parse_number(tarvel::trim_whitespace(s));
    return std::bit_cast<std::uint32_t>(n.value) + n.ok;
}

std::uint32_t via_strtof(std::string_view s, std::size_t) {
    char text[64];
    std::memcpy(text, s.data(), s.size());
    text[s.size()] = '\0';
    return std::bit_cast<std::uint32_t>(std::strtof(text, nullptr));
}

std::size_t argument(const char* text) {
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (*end != '\0' || v == 0) {
        std::fprintf(stderr, "usage: field_bench [--fields N] [--rounds N]\n");
        std::exit(2);
    }
    return static_cast<std::size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 1 << 20;
    int rounds = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--fields") == 0) count = argument(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = static_cast<int>(argument(argv[i + 1]));
        else argument("");
    }

    struct Set {
        const char* name;
        Fields fields;
    };
    const Set sets[] = {
        {"%12.5E, e-10..e+10", make_fields("%12.5E", 12, count, -10, 10, 1)},
        {"%15.8E, e-10..e+10", make_fields("%15.8E", 15, count, -10, 10, 2)},
        {"%12.5E, e-37..e+37", make_fields("%12.5E", 12, count, -37, 37, 3)},
        {"%15.8E, e-37..e+37", make_fields("%15.8E", 15, count, -37, 37, 4)},
        {"%12.5E, e-37..e-20", make_fields("%12.5E", 12, count, -37, -20, 5)},
        {"%12.5E, 14-byte fields", make_fields("%12.5E", 14, count, -10, 10, 6)},
    };
    std::printf("%-22s %12s %12s %14s %10s %13s %10s\n", "fields", "FieldParser", "parse_field", "parse_number",
                "strtof", "parse_field/", "strtof/");
    std::printf("%-22s %12s %12s %14s %10s %13s %10s\n", "", "ns", "ns", "ns (general)", "ns", "FieldParser",
                "FieldParser");
    for (const Set& s : sets) {
        // Set up once per width, as the reader does once per file; the call
        // is inlined into the timing loop, as it is into the reader's.
        const tarvel::FieldParser read_field(s.fields.width);
        double parser = ns_per_field(s.fields, rounds, [&read_field](std::string_view t, std::size_t) {
            const tarvel::FieldNumber n = read_field(t);
            return std::bit_cast<std::uint32_t>(n.value) + n.ok;
        });
        double field = ns_per_field(s.fields, rounds, via_field);
        double general = ns_per_field(s.fields, rounds, via_number);
        double reference = ns_per_field(s.fields, rounds, via_strtof);
        std::printf("%-22s %12.2f %12.2f %14.2f %10.2f %13.2f %10.2f\n", s.name, parser, field, general, reference,
                    field / parser, reference / parser);
    }

    // UTF-8 check over data lines of ASCII, and of mostly multi-byte text.
    std::string ascii;
    for (std::size_t i = 0; ascii.size() < (std::size_t{64} << 20); ++i) {
        ascii.append(sets[0].fields.bytes.substr((i * 120) % (sets[0].fields.bytes.size() - 120), 120));
        ascii.push_back('\n');
    }
    std::string mixed;
    while (mixed.size() < (std::size_t{16} << 20)) mixed.append("d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xE6\x97\xA5\xF0\x9F\x98\x80 ");
    auto rate = [&](const std::string& text, std::size_t line) {
        double best = 1e300;
        for (int r = 0; r < rounds; ++r) {
            std::size_t valid = 0;
            auto start = std::chrono::steady_clock::now();
            for (std::size_t at = 0; at + line <= text.size(); at += line) {
                valid += tarvel::is_valid_utf8(std::string_view(text).substr(at, line));
            }
            auto stop = std::chrono::steady_clock::now();
            sink = static_cast<std::uint32_t>(valid);
            best = std::min(best, std::chrono::duration<double>(stop - start).count());
        }
        return static_cast<double>(text.size() / line * line) / best / 1e9;
    };
    std::printf("is_valid_utf8: ASCII whole %.1f GB/s, ASCII 121-byte lines %.1f GB/s, multi-byte text %.2f GB/s\n",
                rate(ascii, ascii.size()), rate(ascii, 121), rate(mixed, mixed.size()));
    return 0;
}
