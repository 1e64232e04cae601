// Exhaustive check of the field number reader and the lexical helpers.
//
//   field_check [--stride N] [--threads N]
//
// For every finite binary32 bit pattern (every Nth with --stride) it checks
// that the shortest round-trip text reads back to the same bits, and that the
// "%12.5E" and "%15.8E" texts read to the bits glibc's strtof gives. Then it
// runs fixed tables: documented examples, long-digit rounding midpoints,
// exponents whose digits are skipped, White_Space padding, counts, and UTF-8
// validation against a decoding reference. Exits 1 on any mismatch.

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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "field_number.hpp"
#include "text.hpp"

using tarvel::FieldNumber;
using tarvel::NumberErrorKind;

namespace {

// ---------------------------------------------------------------- reporting

struct Report {
    // Worker threads bump both counters without a lock. Relaxed order is enough because they only
    // count: exact totals are read after parallel_for has joined its threads, and the join makes
    // every earlier increment visible.
    std::atomic<std::uint64_t> checked{0};
    std::atomic<std::uint64_t> mismatches{0};
    // Guards details alone. main prints the vector without taking it, which is sound only because
    // no worker is running by then.
    std::mutex mutex;
    std::vector<std::string> details;
    static constexpr std::size_t max_details = 12;

    // Called from any thread. fetch_add returns the count before this call, so the first mismatch
    // gets n = 0 and exactly the callers with n from 0 to 11 take the lock and store their text.
    // Later ones are only counted, which keeps memory and lock traffic small when a broken reader
    // fails on millions of patterns.
    void mismatch(const std::string& what) {
        std::uint64_t n = mismatches.fetch_add(1, std::memory_order_relaxed);
        if (n < max_details) {
            std::lock_guard<std::mutex> lock(mutex);
            details.push_back(what);
        }
    }
};

// Shared by every check in the program. Sections take the counters before and after a run and
// print the difference, so nothing resets it.
Report report;

// Quotes a text for a mismatch line. Above 120 bytes it keeps the first 60 and the last 40 and
// puts the full size between them, so a failing million-digit field still gives a readable line
// while its exponent, which stands at the end, stays visible.
std::string show(std::string_view text) {
    std::string out = "\"";
    if (text.size() > 120) {
        out.append(text.substr(0, 60)).append("...<").append(std::to_string(text.size()));
        out.append(" bytes>...").append(text.substr(text.size() - 40));
    } else {
        for (char c : text) {
            // Without the cast a byte such as 0xC2 would be negative where char is signed, and the
            // format would print it sign-extended as FFFFFFC2 instead of two digits.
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

// Results are compared through their bits and not with ==, since -0.0f == 0.0f would hide a lost
// sign and a NaN is unequal even to itself.
std::uint32_t bits_of(float f) { return std::bit_cast<std::uint32_t>(f); }

// Nine significant digits tell any two binary32 values apart, so neighbouring floats never print
// alike. The bit pattern beside them shows the sign of zero and the NaN form.
std::string describe(const FieldNumber& r) {
    if (!r.ok) return std::string("error ").append(tarvel::number_error_name(r.error));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08X (%.9g)", bits_of(r.value), static_cast<double>(r.value));
    return buf;
}

// Expected outcome of reading a text.
struct Expect {
    // Selects which of the next two fields counts: bits when true, error when false. The makers
    // below fill the other one with a placeholder that matches() does not look at.
    bool ok;
    std::uint32_t bits;
    NumberErrorKind error;
    static Expect value(std::uint32_t b) { return {true, b, NumberErrorKind::Empty}; }
    static Expect value_of(float f) { return value(bits_of(f)); }
    static Expect fails(NumberErrorKind k) { return {false, 0, k}; }
};

// A success and a failure never match. Two successes must agree in every bit, two failures in the
// kind of error, so Empty reported in place of Invalid is a mismatch too.
bool matches(const FieldNumber& r, const Expect& e) {
    if (r.ok != e.ok) return false;
    return e.ok ? bits_of(r.value) == e.bits : r.error == e.error;
}

std::string describe(const Expect& e) {
    if (!e.ok) return std::string("error ").append(tarvel::number_error_name(e.error));
    char buf[64];
    std::snprintf(buf, sizeof buf, "%08X (%.9g)", e.bits, static_cast<double>(std::bit_cast<float>(e.bits)));
    return buf;
}

// Checks parse_field(field) and, on its trimmed text, parse_number.
void check_field(const char* where, std::string_view text, const Expect& e) {
    // One call counts as one check although it runs two parsers, so a single call can add up to
    // two mismatches.
    report.checked.fetch_add(1, std::memory_order_relaxed);
    // In a buffer of its own exact size, so that a sanitizer build sees any
    // read past either end.
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    // An empty text is fine here: new char[0] yields a non-null pointer, and zero bytes are
    // copied. The buffer has no terminating zero, so a parser that relied on one would read out of
    // bounds.
    std::memcpy(copy.get(), text.data(), text.size());
    const std::string_view field(copy.get(), text.size());
    FieldNumber f = tarvel::parse_field(field);
    if (!matches(f, e)) {
        report.mismatch(std::string(where) + ": parse_field(" + show(field) + ") = " + describe(f) +
                        ", expected " + describe(e));
    }
    // The trimmed text is a view into copy, which therefore has to live to the end of the
    // function. The same expectation serves both parsers: a field of blanks must be Empty for
    // parse_field, and the empty text left after trimming must be Empty for parse_number.
    std::string_view trimmed = tarvel::trim_whitespace(field);
    FieldNumber n = tarvel::parse_number(trimmed);
    if (!matches(n, e)) {
        report.mismatch(std::string(where) + ": parse_number(" + show(trimmed) + ") = " + describe(n) +
                        ", expected " + describe(e));
    }
}

// The caller builds `what` before the call, even when the condition holds, so an expensive
// description costs time on every check.
void check_true(const char* where, bool condition, const std::string& what) {
    report.checked.fetch_add(1, std::memory_order_relaxed);
    if (!condition) report.mismatch(std::string(where) + ": " + what);
}

// parse_field(text) must equal parse_number(trim_whitespace(text)), bit for
// bit, whatever the text.
void check_same(const char* where, std::string_view text) {
    // Takes no expected value, so it can be run on damaged texts whose right reading nobody has
    // written down. It shows agreement between the two entry points; the correctness of the values
    // rests on check_field and check_pattern.
    report.checked.fetch_add(1, std::memory_order_relaxed);
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::memcpy(copy.get(), text.data(), text.size());
    const std::string_view field(copy.get(), text.size());
    const FieldNumber f = tarvel::parse_field(field);
    const FieldNumber n = tarvel::parse_number(tarvel::trim_whitespace(field));
    // The value is compared only when both succeed and the error only when both fail, since the
    // other member says nothing in either case.
    const bool same = f.ok == n.ok && (f.ok ? bits_of(f.value) == bits_of(n.value) : f.error == n.error);
    if (!same) {
        report.mismatch(std::string(where) + ": parse_field(" + show(field) + ") = " + describe(f) +
                        ", parse_number of the trimmed text = " + describe(n));
    }
}

// -------------------------------------------------------------- parallelism

unsigned thread_count = 0;

// Calls body(first, last) over [0, n) in chunks, on thread_count threads.
void parallel_for(std::uint64_t n, std::uint64_t chunk,
                  const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    // Hands out the chunks. With n = 100 and chunk = 64, one fetch returns 0 and covers [0, 64),
    // the next returns 64 and covers [64, 100), and any later one returns 128 or more and ends
    // that worker. Chunks run in no fixed order and at the same time, so body may share only data
    // that is constant or synchronised.
    std::atomic<std::uint64_t> next{0};
    auto worker = [&] {
        for (;;) {
            std::uint64_t first = next.fetch_add(chunk, std::memory_order_relaxed);
            if (first >= n) return;
            body(first, std::min(n, first + chunk));
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread is a worker as well. With a thread_count of 0 or 1 no
    // thread is created and the whole range runs in the caller.
    for (unsigned t = 1; t < thread_count; ++t) threads.emplace_back(worker);
    worker();
    // The workers use next and body by reference, so they must be finished before this function
    // returns. Callers also rely on the join: they read the report's counters right afterwards.
    for (std::thread& t : threads) t.join();
}

// ------------------------------------------------------ all binary32 values

float reference_strtof(const char* text) { return std::strtof(text, nullptr); }

void check_pattern(std::uint32_t bits) {
    // Every finite value goes through here, negative ones, both zeros and subnormals included.
    // Patterns with all exponent bits set are infinities or NaNs; they return before the counter,
    // so checked grows by finite patterns only.
    const float value = std::bit_cast<float>(bits);
    if (!std::isfinite(value)) return;

    // Shortest round trip, padded on the left.
    char shortest[64];
    // Without a format argument to_chars writes the fewest digits that still read back to this
    // exact float. It adds no terminating zero, so the length has to come from r.ptr.
    std::to_chars_result r = std::to_chars(shortest, shortest + sizeof shortest, value);
    const std::size_t length = static_cast<std::size_t>(r.ptr - shortest);
    char padded[80];
    // Right-aligns the text in at least 15 columns: "1.5" gets 12 blanks in front. Taking the
    // maximum keeps width - length from wrapping below zero if a text were longer than that.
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
        // These layouts round the value, so the text need not lead back to `bits`. 16777216 prints
        // as 1.67772E+07 with the first format, and that text means 16777200. The expectation is
        // therefore taken from strtof on the printed text.
        int len = std::snprintf(text, sizeof text, format, static_cast<double>(value));
        const std::string_view written(text, static_cast<std::size_t>(len));
        const std::uint32_t expected = bits_of(reference_strtof(text));
        FieldNumber p = tarvel::parse_field(written);
        if (!p.ok || bits_of(p.value) != expected) {
            report.mismatch(std::string(format) + ": parse_field(" + show(written) + ") = " + describe(p) +
                            ", strtof gives " + describe(Expect::value(expected)));
        }
        std::string_view trimmed = tarvel::trim_whitespace(written);
        FieldNumber g = tarvel::parse_number(trimmed);
        if (!g.ok || bits_of(g.value) != expected) {
            report.mismatch(std::string(format) + ": parse_number(" + show(trimmed) + ") = " + describe(g) +
                            ", strtof gives " + describe(Expect::value(expected)));
        }
    }
    // Counted once per pattern and not once per read, although six reads are compared above.
    // check_all_patterns depends on this to return the number of finite patterns.
    report.checked.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t check_all_patterns(std::uint64_t stride) {
    // Rounds up so that the last multiple of stride is included. For stride 3 this gives
    // 1431655766 patterns, and the last one, 1431655765 * 3 = 4294967295, still fits in 32 bits.
    // With stride 1 the count is 2^32.
    const std::uint64_t count = ((std::uint64_t{1} << 32) + stride - 1) / stride;
    // The difference taken at the end is right only while nothing else is counting, which holds
    // because sections run one after another.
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
    // The do-while stores one limb even for n = 0, so limbs.back() below is valid for any input.
    do {
        limbs.push_back(n % 1000000000u);
        n /= 1000000000u;
    } while (n != 0);
    auto multiply = [&](std::uint64_t factor) {
        std::uint64_t carry = 0;
        for (std::uint64_t& limb : limbs) {
            // Cannot overflow: a limb is below 10^9 and the factor is 2 or 5, so the product plus
            // carry stays near 5 * 10^9 at most. The carry left after the last limb is a single
            // digit and adds at most one new limb.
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
    // A negative power of two is turned into a power of ten, since n * 2^-k = n * 5^k / 10^k.
    // Multiplying by 5 k times gives the exact digits, and the point then goes k places from the
    // right. For n = 1 and e2 = -4 the digits are 625 and the result is 0.0625.
    for (int i = 0; i < count; ++i) multiply(e2 < 0 ? 5 : 2);
    std::string digits = std::to_string(limbs.back());
    // The top limb is printed without leading zeros, but each lower one needs all nine digits:
    // limbs {7, 1} mean 1000000007, and without the padding they would read as 17.
    for (std::size_t i = limbs.size() - 1; i-- > 0;) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%09llu", static_cast<unsigned long long>(limbs[i]));
        digits.append(buf);
    }
    if (e2 >= 0) return digits;
    const std::size_t fraction = static_cast<std::size_t>(count);
    // Fewer digits than decimal places: zeros fill the gap after the point. 625 with four places
    // needs one zero and becomes 0.0625.
    if (digits.size() <= fraction) return "0." + std::string(fraction - digits.size(), '0') + digits;
    return digits.substr(0, digits.size() - fraction) + "." + digits.substr(digits.size() - fraction);
}

// `text` (a positive decimal with a point) lowered by one unit in its last
// place.
std::string decrement_last_digit(std::string text) {
    // Works like subtraction by hand, from the right: a 0 becomes 9 and the borrow moves on, past
    // the point, to the first digit that is not 0. "1.50" becomes "1.49". The length does not
    // change, so a leading 1 can turn into a leading 0, which leaves the value right.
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
    // Adding one to the pattern of a non-negative finite float gives the next larger float, also
    // across the step from subnormal to normal and from one exponent to the next. The caller must
    // keep lo at or below 0x7F7FFFFF.
    const std::uint32_t hi = lo + 1;  // 0x7F800000 (infinity) above the largest finite value
    const std::uint32_t exponent_field = lo >> 23;
    const std::uint64_t significand = (lo & 0x7FFFFF) | (exponent_field ? 0x800000u : 0u);
    // Together with the significand this gives lo = significand * 2^q. For 1.0 (0x3F800000) the
    // exponent field is 127, the significand 2^23 and q = -23. A zero field marks subnormals,
    // which have no implicit leading bit and share the scale 2^-149.
    const int q = exponent_field ? static_cast<int>(exponent_field) - 150 : -149;
    // The midpoint is (significand + 1/2) * 2^q, written as an odd integer times 2^(q - 1) to stay
    // exact. Above 1.0 that is 16777217 * 2^-24 = 1.000000059604644775390625.
    std::string mid = exact_decimal(2 * significand + 1, q - 1);
    // Large midpoints are whole numbers. The point has to be there before digits are appended, or
    // "16777217" followed by zeros would grow in value; the later searches for '.' need it as
    // well.
    if (mid.find('.') == std::string::npos) mid += ".";
    // The low significand bit decides which neighbour is even. For the largest finite float it is
    // 1, so the tie goes to hi, which is infinity.
    const Expect tie = Expect::value((significand & 1) ? hi : lo);
    const Expect up = Expect::value(hi);
    const Expect down = Expect::value(lo);
    const std::string below = decrement_last_digit(mid);

    static constexpr std::size_t lengths[] = {0, 30, 120, 400, 800};
    for (std::size_t total : lengths) {
        // Pads with zeros until the text with its final digit is about `total` characters long. A
        // midpoint that is already longer gets none, so for small values, whose midpoints run to
        // 150 decimal places, several lengths give the same text.
        const std::size_t zeros = total > mid.size() + 1 ? total - mid.size() - 1 : 0;
        const std::string z(zeros, '0');
        check_field("midpoint", mid + z, tie);
        check_field("above midpoint", "  " + mid + z + "1", up);
        // Lowering the last digit and then appending nines lands just under the midpoint: from
        // "16777217." comes "16777216." and then 16777216.9 or longer. The blanks here and in the
        // line before make the same calls cover trimming.
        check_field("below midpoint", below + std::string(zeros + 1, '9') + " ", down);
    }

    // The same midpoint as integer digits and a negative exponent.
    std::string digits = mid;
    std::size_t point = digits.find('.');
    // Has to be taken while the point is still in the text; it becomes the negative exponent that
    // makes up for removing it. 0.0625 has four places and turns into 625e-4.
    const std::size_t fraction = digits.size() - point - 1;
    digits.erase(point, 1);
    // Drops leading zeros but would leave one digit if there were nothing else, so the text cannot
    // become empty.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Rounding to even is symmetric around zero, so the negated text must give the same magnitude
    // with the sign bit set.
    check_field("midpoint e", "-" + digits + "e-" + std::to_string(fraction),
                Expect::value(tie.bits | 0x80000000u));
    // The appended tail is 21 digits long, so the exponent drops by a further 21 to keep the
    // scale. The final 1 then puts the value slightly above the tie.
    check_field("above midpoint e", digits + "000000000000000000001e-" + std::to_string(fraction + 21), up);
    // The midpoint cut to 7..19 significant digits, and that plus one unit in
    // its last digit, in the "d.dddE+xx" layout: texts just below and just
    // above a rounding boundary, most of them read by the fast path.
    std::string significant = mid;
    significant.erase(significant.find('.'), 1);
    const std::size_t lead = significant.find_first_not_of('0');
    const int mid_point = static_cast<int>(mid.find('.'));
    // For 0.0625 the digits without the point are 00625, lead is 2 and mid_point is 1, which gives
    // -2 and the text 6.25E-02. For "16777217." lead is 0 and mid_point 8, which gives 7.
    const int exponent = mid_point - static_cast<int>(lead) - 1;  // of the first significant digit
    significant.erase(0, lead);
    for (std::size_t n = 7; n <= 19; ++n) {
        std::string cut = significant.substr(0, n);
        // A short midpoint is filled up with zeros, which leaves its value unchanged. The cut is
        // then the tie itself and not a text below it.
        cut.resize(n, '0');
        std::string bumped = cut;
        int bumped_exponent = exponent;
        std::size_t i = n;
        while (i > 0 && bumped[i - 1] == '9') bumped[--i] = '0';
        // Reached when every digit was 9: 9999999 has turned into 0000000 and must become 1000000
        // with the exponent raised by one. Dropping the last zero keeps the length at n digits.
        if (i == 0) {
            bumped.insert(bumped.begin(), '1');
            bumped.pop_back();
            ++bumped_exponent;
        } else {
            ++bumped[i - 1];
        }
        for (const auto& [digits, e] : {std::pair{cut, exponent}, std::pair{bumped, bumped_exponent}}) {
            for (const char* format : {"%+03d", "%+04d"}) {
                char exponent_text[16];
                std::snprintf(exponent_text, sizeof exponent_text, format, e);
                const std::string text = digits.substr(0, 1) + "." + digits.substr(1) + "E" + exponent_text;
                // The expectation comes from strtof and not from up or down because a short cut
                // can lie further away than the two neighbours. At 1.0 with seven digits the
                // bumped text is 1.000001, several floats above hi.
                const Expect expect = Expect::value_of(reference_strtof(text.c_str()));
                check_field("near midpoint", "   " + text, expect);
                const std::string negative = "-" + text;
                check_field("near midpoint", negative, Expect::value_of(reference_strtof(negative.c_str())));
            }
        }
    }

    // Check the reference too, so the expectations here are known good.
    const std::string text = mid + "0001";
    // This text lies just above the midpoint, so strtof has to return hi. Many expectations in
    // this program come from strtof, so a library that rounds differently shows up here under its
    // own name and not as an error of the reader.
    check_true("strtof agrees", bits_of(reference_strtof(text.c_str())) == hi, "strtof(" + show(text) + ")");
}

void check_long_digits() {
    // Picked by hand around the places where the format changes: zero and the smallest subnormals,
    // the step from subnormal to normal, both sides of 1.0, 2^24 where the spacing grows from 1 to
    // 2, and the two largest finite values.
    std::vector<std::uint32_t> samples = {0x00000000, 0x00000001, 0x00000002, 0x007FFFFF, 0x00800000,
                                          0x00800001, 0x3F800000, 0x3F7FFFFF, 0x4B7FFFFF, 0x4B800000,
                                          0x4B800001, 0x4B800002, 0x7F7FFFFE, 0x7F7FFFFF};
    // The odd step makes the low bit alternate from one sample to the next, so ties are tested
    // rounding down as well as up. Stopping short of 0x7F7FFFFF keeps every pattern finite, as
    // check_midpoints requires.
    for (std::uint32_t b = 0; b < 0x7F7FFFFF; b += 7919) samples.push_back(b);
    parallel_for(samples.size(), 64, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t i = first; i < last; ++i) check_midpoints(samples[i]);
    });

    // Ties and their neighbours at 2^24, in long forms.
    const std::string zeros(700, '0');
    // 16777217 lies halfway between the floats 16777216 and 16777218 and goes to the even
    // 16777216. The single 1 after 700 zeros lifts the value off the tie, so a reader that drops
    // far digits without noting that they were nonzero fails here.
    check_field("long", "16777217" + zeros + "1e-" + std::to_string(zeros.size() + 1),
                Expect::value_of(16777218.0f));
    check_field("long", "16777217." + zeros, Expect::value_of(16777216.0f));
    check_field("long", "16777217." + zeros + "1", Expect::value_of(16777218.0f));
    check_field("long", "16777218." + std::string(700, '9'), Expect::value_of(16777218.0f));
    check_field("long", "16777219." + zeros, Expect::value_of(16777220.0f));
    check_field("long", "0." + std::string(23, '0') + "16777217e31", Expect::value_of(16777216.0f));
    check_field("long", "16777217" + std::string(34, '0') + "e-34", Expect::value_of(16777216.0f));

    // Tens of thousands of digits, the exponent written in full.
    const std::string many(60000, '0');
    // These exponents stay below 65536, so all their digits count and they must cancel the 60000
    // zeros exactly.
    check_field("many digits", "1" + many + "e-60000", Expect::value_of(1.0f));
    check_field("many digits", "0." + many + "15e60001", Expect::value_of(1.5f));
    check_field("many digits", "16777217" + many + "1e-60001", Expect::value_of(16777218.0f));
    check_field("many digits", "16777217." + many + "e0", Expect::value_of(16777216.0f));

    // Exponents with skipped digits: only the digits read while the exponent
    // was below 65536 count (6554012345 reads as 65540), and the mantissa's
    // digits can bring such a value back into range.
    const std::string zeros65539(65539, '0');
    // The sizes are chosen to cancel the capped exponent. In "0." + 65539 zeros + "1" the 1 stands
    // in place 65540, so the text means 1e-65540, and an exponent that reads as 65540 brings it
    // back to 1.
    const std::string zeros65540(65540, '0');
    check_field("capped", "0." + zeros65539 + "1e6554012345", Expect::value_of(1.0f));
    check_field("capped", "-1" + zeros65540 + "e-6554099", Expect::value_of(-1.0f));
    check_field("capped", "1" + zeros65540 + ".000e-6554099", Expect::value_of(1.0f));
    // The last of the eight digits stands in place 65547, and 6554712345 reads as 65547, so the
    // value is 16777217, a tie. The 300 zeros behind it must not disturb that, while the 1 added
    // in the next case must.
    check_field("capped", "0." + zeros65539 + "16777217" + std::string(300, '0') + "e6554712345",
                Expect::value_of(16777216.0f));
    check_field("capped", "0." + zeros65539 + "16777217" + std::string(300, '0') + "1e6554712345",
                Expect::value_of(16777218.0f));
    check_field("capped", "16777217" + zeros65540 + ".e-6554012", Expect::value_of(16777216.0f));
    check_field("capped", "16777217" + zeros65540 + ".0001e-6554012", Expect::value_of(16777218.0f));
    // 6558512 reads as 65585, which leaves 10^-45. The smallest subnormal is about 1.4e-45 and
    // half of it about 7.006e-46, so 1e-45 and 7.1e-46 round up to it while 7e-46 and 1e-46 become
    // zero.
    check_field("capped", "1" + zeros65540 + "e-6558512", Expect::value(0x00000001));   // 1e-45
    check_field("capped", "1" + zeros65540 + "e-6558612", Expect::value_of(0.0f));      // 1e-46
    check_field("capped", "7" + zeros65540 + "e-6558612", Expect::value_of(0.0f));      // 7e-46
    check_field("capped", "71" + zeros65540 + "e-6558712", Expect::value(0x00000001));  // 7.1e-46
    // 6557812 reads as 65578, and 65578 - 65540 = 38. The cases that follow use the same scale to
    // step over the largest finite value into infinity.
    check_field("capped", "0." + zeros65539 + "1e6557812", Expect::value_of(1e38f));     // 1e38
    check_field("capped", "0." + zeros65539 + "1e6557912", Expect::value(0x7F800000));  // 1e39
    check_field("capped", "0." + zeros65539 + "34028235e6557812", Expect::value_of(FLT_MAX));
    check_field("capped", "0." + zeros65539 + "34028236e6557812", Expect::value(0x7F800000));
    // Without a nonzero digit the exponent has no effect: the result is zero with the sign that
    // was written, never infinity.
    check_field("capped", "0." + zeros65539 + "e6557912", Expect::value_of(0.0f));
    check_field("capped", "-0.0e6557912345", Expect::value_of(-0.0f));

    // A million digits.
    const std::string million(1000000, '0');
    check_field("million", "1" + million + "e-1000000", Expect::value(0x7F800000));  // exponent reads as 100000
    // The exponent reads as 100000 here too. That is far too little to make up for a million
    // leading zeros, so the expected result is zero.
    check_field("million", "0." + million + "15e1000002", Expect::value_of(0.0f));
    check_field("million", "1" + million + "e-1000", Expect::value(0x7F800000));
    check_field("million", "0." + million + "1e1000", Expect::value_of(0.0f));
    check_field("million", million, Expect::value_of(0.0f));
    check_field("million", "-." + million, Expect::value_of(-0.0f));
    check_field("million", "1" + million, Expect::value(0x7F800000));
    check_field("million", "0." + million + "1", Expect::value_of(0.0f));
    check_field("million", "1." + million + "1", Expect::value_of(1.0f));
    check_field("million", "16777217." + million + "1", Expect::value_of(16777218.0f));
}

// ---------------------------------------------------------- fixed examples

void check_examples() {
    const float inf = INFINITY;
    const Expect empty = Expect::fails(NumberErrorKind::Empty);
    const Expect invalid = Expect::fails(NumberErrorKind::Invalid);
    struct Case {
        std::string text;
        Expect expect;
    };
    // The table sets the reader's contract. Overflow is no error but gives infinity, and underflow
    // gives zero with its sign. NaN has one fixed pattern plus the sign bit. Only an empty text is
    // Empty; everything else that does not parse is Invalid, including forms strtof accepts, such
    // as 0x10 and nan(1), which is why the expected values are written out here.
    const std::vector<Case> cases = {
        {"1.5", Expect::value_of(1.5f)},
        {"+1.5", Expect::value_of(1.5f)},
        {"1.5E+00", Expect::value_of(1.5f)},
        {"0.15e1", Expect::value_of(1.5f)},
        {".5", Expect::value_of(0.5f)},
        {"+.5", Expect::value_of(0.5f)},
        {"5.", Expect::value_of(5.0f)},
        {"1E5", Expect::value_of(100000.0f)},
        {"1e+05", Expect::value_of(100000.0f)},
        {"1e0005", Expect::value_of(100000.0f)},
        {"16777217", Expect::value_of(16777216.0f)},
        {"16777219", Expect::value_of(16777220.0f)},
        {"3.4028235e38", Expect::value_of(FLT_MAX)},
        {"3.4028236e38", Expect::value_of(inf)},
        {"1e39", Expect::value_of(inf)},
        {"-1e39", Expect::value_of(-inf)},
        {"7e-46", Expect::value_of(0.0f)},
        {"-7e-46", Expect::value_of(-0.0f)},
        {"7.1e-46", Expect::value(0x00000001)},
        {"1.4e-45", Expect::value(0x00000001)},
        {"-1.4e-45", Expect::value(0x80000001)},
        {"1.17549435E-38", Expect::value(0x00800000)},
        {"1.17549421E-38", Expect::value(0x007FFFFF)},
        {"INF", Expect::value_of(inf)},
        {"Infinity", Expect::value_of(inf)},
        {"+inf", Expect::value_of(inf)},
        {"iNfInItY", Expect::value_of(inf)},
        {"-infinity", Expect::value_of(-inf)},
        {"-INF", Expect::value_of(-inf)},
        {"NaN", Expect::value(0x7FC00000)},
        {"nan", Expect::value(0x7FC00000)},
        {"+nAN", Expect::value(0x7FC00000)},
        {"-nan", Expect::value(0xFFC00000)},
        {"-0", Expect::value_of(-0.0f)},
        {"0", Expect::value_of(0.0f)},
        {"-0.0e-5", Expect::value_of(-0.0f)},
        {"-0.00000E+00", Expect::value_of(-0.0f)},
        {"0.00000E+00", Expect::value_of(0.0f)},
        {"0e99999", Expect::value_of(0.0f)},
        {"-0e99999", Expect::value_of(-0.0f)},
        {"0.000e-99999", Expect::value_of(0.0f)},
        {"-0.000e-99999", Expect::value_of(-0.0f)},
        {"1e99999", Expect::value_of(inf)},
        {"-1e99999", Expect::value_of(-inf)},
        {"1e-99999", Expect::value_of(0.0f)},
        {"-1e-99999", Expect::value_of(-0.0f)},
        {"1e65535", Expect::value_of(inf)},
        {"1e655359", Expect::value_of(inf)},
        {"1e6553600000000000000000000000000000000", Expect::value_of(inf)},
        {"1e-6553600000000000000000000000000000000", Expect::value_of(0.0f)},
        {"0e6553600000000000000000000000000000000", Expect::value_of(0.0f)},
        {"1e00000000000000000000000000000000000001", Expect::value_of(10.0f)},
        {"123.456e-0000000000000000000000000002", Expect::value_of(1.23456f)},
        {" 1.23456E+00", Expect::value_of(1.23456f)},
        {"-1.23456789E-05", Expect::value_of(-1.23456789E-05f)},
        {"1.5e-40", Expect::value_of(1.5e-40f)},
        {"", empty},
        {".", invalid},
        {"+", invalid},
        {"-", invalid},
        {"e5", invalid},
        {".e5", invalid},
        {"1e", invalid},
        {"1e+", invalid},
        {"1e+-5", invalid},
        {"1..5", invalid},
        {"--1", invalid},
        {"+-1", invalid},
        {"1.234567-100", invalid},
        {"1.0D+00", invalid},
        {"1d5", invalid},
        {"0x10", invalid},
        {"1_000", invalid},
        {"1,5", invalid},
        {"1f", invalid},
        {"1. 5", invalid},
        {"infinite", invalid},
        {"nan1", invalid},
        {"in", invalid},
        {"infinit", invalid},
        {"-nan(1)", invalid},
        {"1e5.", invalid},
        {"1.5e5e5", invalid},
        {"\xD9\xA1\xD9\xA2", invalid},              // Arabic-Indic 1 2
        {"\xEF\xBC\x91\xEF\xBC\x92", invalid},      // fullwidth 1 2
        {"1\xEF\xBC\x92", invalid},                 // 1, fullwidth 2
        {"\xE2\x80\x8B" "1.5", invalid},            // U+200B is not White_Space
        {"1.5\xEF\xBB\xBF", invalid},               // nor is U+FEFF
        {"1.5\xC2\xA0x", invalid},
        {"1.23456E+0", Expect::value_of(1.23456f)},
        {"1.23456E+0001", Expect::value_of(12.3456f)},
        {"1.23456E", invalid},
        {"1.23456E+", invalid},
        {"1.23456E+0x", invalid},
        {"+-1.23456E+00", invalid},
        {"1.23456E+00 x", invalid},
        {"1.23456E+00-", invalid},
        {"9.99999999999999999999E+00", Expect::value_of(10.0f)},
        {"1.2345678901234567890E+00", Expect::value_of(std::strtof("1.2345678901234567890", nullptr))},
    };

    // The 25 White_Space characters, and blanks as VANTROS writes them.
    const std::vector<std::string> spaces = {
        "\t", "\n", "\v", "\f", "\r", " ", "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
        "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
        "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    // Guards the list itself: an entry lost in an edit would otherwise quietly reduce the padding
    // tests below.
    check_true("whitespace table", spaces.size() == 25, "25 White_Space characters");

    // Padding must never change a result, so each case is repeated with blanks and with every
    // White_Space character on either side and keeps its expectation, errors included. The empty
    // text stays Empty under any padding.
    for (const Case& c : cases) {
        check_field("example", c.text, c.expect);
        check_field("example", "    " + c.text, c.expect);
        check_field("example", "  " + c.text + "  ", c.expect);
        for (const std::string& w : spaces) {
            check_field("padded", w + c.text, c.expect);
            check_field("padded", c.text + w, c.expect);
            check_field("padded", w + w + c.text + " " + w, c.expect);
        }
    }
    // A field of whitespace only is empty.
    std::string all;
    for (const std::string& w : spaces) {
        check_field("blank", w, empty);
        all += w;
    }
    // Fifty whitespace characters of one, two and three bytes in a row: trimming has to go through
    // all of them and end with nothing.
    check_field("blank", all + all, empty);
    // Whitespace inside a number is not trimmed.
    for (const std::string& w : spaces) check_field("inner space", "1" + w + "5", invalid);

    check_true("error names", tarvel::number_error_name(NumberErrorKind::Empty) == "Empty", "Empty");
    check_true("error names", tarvel::number_error_name(NumberErrorKind::Invalid) == "Invalid", "Invalid");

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
            // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop
            // would never end. The original byte is among the 256 values, so the unchanged layout
            // is simply tested again.
            for (int b = 0; b < 256; ++b) {
                std::string changed = base;
                changed[i] = static_cast<char>(b);
                check_same("layout replaced", changed);
            }
            check_same("layout shortened", base.substr(0, i) + base.substr(i + 1));
            // The list holds the characters that mean something in a number, along with '/' and
            // ':', the direct neighbours of '0' and '9' in ASCII, which catch a digit range that
            // is off by one. The character goes in before byte i.
            for (char c : std::string_view(" 0.9+-Ee\t:/x")) {
                check_same("layout lengthened", base.substr(0, i) + c + base.substr(i));
            }
        }
    }

    // Texts whose binary64 quotient or product lands exactly on a binary32
    // rounding midpoint although the decimal value does not: the fast path
    // must not take the tie. For the first five, converting the binary64
    // value to binary32 would give the wrong neighbour.
    const char* const near_ties[] = {
        "5.85052973E+21", "8.04624287E+26", "8.96981543E+28", "9.49766107E+23", "9.67498269E-11",
        "1.15498636E+23", "1.63364931E+21", "1.44373295E+22", "2.88746590E+22", "2.30997272E+23",
        "3.74751039E+24", "2.48237791E-12", "2.65092267E-05", "4.77805429E-06", "6.82972221E-08",
        "4.96475582E-12", "5.30184534E-05",
    };
    for (const char* text : near_ties) {
        for (const char* sign : {" ", "-"}) {
            // The blank or minus sign keeps the text at one width for both signs. strtof skips the
            // leading blank, so it can be given the same field.
            const std::string field = std::string(sign) + text;
            check_field("near tie", field, Expect::value_of(reference_strtof(field.c_str())));
        }
    }

    // Every layout of "%W.PE" for a set of values, against strtof.
    const double values[] = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-30, 1e30, 3.4028235e38, 1.17549435e-38,
                             1.4e-45, 5e-324, 1e-300, 1e300, 123456789.0, 9.999999999e-23, 9.999999999e22};
    for (double v : values) {
        // Goes from no decimals, where the text has no point at all ("1E+00"), to 20, far more
        // digits than a binary32 holds. The values are doubles, so 1e300 and 5e-324 also produce
        // three-digit exponents that must end in infinity and zero.
        for (int precision = 0; precision <= 20; ++precision) {
            for (const char* format : {"%*.*E", "%*.*e"}) {
                char text[128];
                std::snprintf(text, sizeof text, format, precision + 10, precision, v);
                check_field("layout", text, Expect::value_of(reference_strtof(text)));
            }
        }
    }
}

// -------------------------------------------------------------------- count

void check_counts() {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expect;
    };
    // One leading '+' and any number of zeros are allowed, and the largest count is 2^64 - 1. The
    // values just above it, and one ten times as large, are there because a wrapped 64-bit sum
    // could look like a valid small number. A minus sign is refused even for "-0".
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
        // Comparing optionals covers both sides: two empty ones are equal, and an empty one never
        // equals a number, not even 0.
        check_true("parse_count", got == c.expect,
                   "parse_count(" + show(c.text) + ") = " + (got ? std::to_string(*got) : "none"));
    }
}

// ------------------------------------------------------ UTF-8 and tokens

// Reference: decode one scalar value at a time from the definition.
bool reference_utf8(std::string_view s) {
    // Sorts lead bytes by their length bits alone, so C0, C1 and F5 to F7 get through at first and
    // are refused later by the value they decode to. A stray continuation byte or F8 and above
    // fits no branch and fails at once.
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (b < 0x80) { n = 1; cp = b; }
        else if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
        else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
        else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
        else return false;
        // Must come before the loop, which reads n - 1 further bytes. It also makes a sequence cut
        // off by the end of the text invalid.
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // Indexed by sequence length, with entry 0 unused. C0 80 decodes to 0, below the two-byte
        // minimum 0x80, and is refused as overlong. ED A0 80 gives the surrogate D800 and F4 90 80
        // 80 gives 0x110000, which the other two conditions catch.
        const std::uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Does not check its argument: a surrogate would come out as three bytes that are not valid UTF-8,
// so callers have to skip that range. For 0x20AC the top four bits give E2, the next six 82 and
// the last six AC.
std::string encode(std::uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

// Written as ranges, separately from the byte strings in check_examples, so a slip in one of the
// two lists is not repeated in the other. U+200B falls just outside the range that ends at U+200A.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

void check_utf8() {
    // Every byte string of 1 to 3 bytes, and every 4-byte string with a
    // lead byte of F0..F7, each also embedded at offsets that land in the
    // 32-byte, 8-byte and byte-wise parts of the scan.
    const std::string ascii(80, 'a');
    // At 31 a sequence of two or more bytes crosses the 32-byte mark, and at 39 it crosses the
    // 8-byte mark at 40, so blocks that split a character are covered too.
    static constexpr std::size_t offsets[] = {0, 5, 31, 39, 70};
    auto check = [&](const char* bytes, std::size_t n) {
        const std::string_view s(bytes, n);
        // The same answer holds for the embedded forms. The letter 'a' is no continuation byte, so
        // the text around the bytes can neither complete a broken sequence nor damage a good one.
        const bool expect = reference_utf8(s);
        bool ok = tarvel::is_valid_utf8(s) == expect;
        for (std::size_t offset : offsets) {
            char buf[96];
            std::memcpy(buf, ascii.data(), offset);
            std::memcpy(buf + offset, bytes, n);
            // The buffer holds 80 letters plus n bytes in total, at most 83 of its 96. The second
            // view below ends right behind the tested bytes, so a cut-off sequence is also seen at
            // the very end of a text.
            std::memcpy(buf + offset + n, ascii.data(), 80 - offset);
            const std::string_view embedded(buf, 80 + n);
            ok = ok && tarvel::is_valid_utf8(embedded) == expect &&
                 tarvel::is_valid_utf8(embedded.substr(0, offset + n)) == expect;
        }
        report.checked.fetch_add(1, std::memory_order_relaxed);
        if (!ok) report.mismatch("is_valid_utf8(" + show(s) + ") should be " + (expect ? "true" : "false"));
    };
    // Counts through all 2^24 three-byte strings. The shorter ones are the prefixes b[0] and b[0]
    // b[1], taken only when the bytes after them are zero, so each of the 256 and 65536 prefixes
    // is checked once.
    parallel_for(1 << 24, 1 << 14, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t v = first; v < last; ++v) {
            const char b[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
            check(b, 3);
            if ((v & 0xFFFF) == 0) check(b, 1);
            if ((v & 0xFF) == 0) check(b, 2);
        }
    });
    // 8 * 2^24 values: the bits above the low 24 run from 0 to 7 and select the lead byte F0 to
    // F7. These strings are tested on their own, without the surrounding letters.
    parallel_for(std::uint64_t{8} << 24, 1 << 16, [&](std::uint64_t first, std::uint64_t last) {
        for (std::uint64_t v = first; v < last; ++v) {
            const char b[4] = {static_cast<char>(0xF0 | (v >> 24)), static_cast<char>(v >> 16),
                               static_cast<char>(v >> 8), static_cast<char>(v)};
            const std::string_view s(b, 4);
            const bool expect = reference_utf8(s);
            report.checked.fetch_add(1, std::memory_order_relaxed);
            if (tarvel::is_valid_utf8(s) != expect) {
                report.mismatch("is_valid_utf8(" + show(s) + ") should be " + (expect ? "true" : "false"));
            }
        }
    });
    check_true("utf8", tarvel::is_valid_utf8(""), "empty text is valid");
    // A long mixed text, and the same text with one byte broken anywhere.
    std::string mixed;
    // The filler length, cp % 23, varies from one character to the next, so the sequences start at
    // different alignments in the text.
    for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0x10FFFFu, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu}) {
        mixed += encode(cp) + std::string(cp % 23, 'x');
    }
    check_true("utf8", tarvel::is_valid_utf8(mixed), "mixed text is valid");
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        // Two continuation bytes and two bytes that never occur in UTF-8. The reference decides
        // each case, since putting 0x80 or 0xBF in place of another continuation byte can leave
        // the text valid.
        for (unsigned char b : {0x80, 0xBF, 0xC0, 0xFF}) {
            std::string broken = mixed;
            broken[i] = static_cast<char>(b);
            check_true("utf8", tarvel::is_valid_utf8(broken) == reference_utf8(broken), "broken " + show(broken));
        }
        // A prefix that ends inside a character must be invalid and one that ends between
        // characters valid. i = 0 gives the empty text.
        check_true("utf8", tarvel::is_valid_utf8(mixed.substr(0, i)) == reference_utf8(mixed.substr(0, i)),
                   "prefix " + show(mixed.substr(0, i)));
    }

    // Every scalar value: whitespace at the front and the end, sequence length.
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        // Surrogates are not scalar values and have no valid encoding, so the helpers are not
        // asked about them.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string c = encode(cp);
        const std::size_t expect = is_white_space(cp) ? c.size() : 0;
        const std::string before = "x" + c, after = c + "x";
        // One character is tried alone, before and after a letter, and between other whitespace.
        // If it is White_Space it must disappear from every result; if not, it must survive whole,
        // with all its bytes. The results are compared inside the same expression that builds the
        // strings, so a view into such a temporary is still valid.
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
    // C2 begins U+0085 and U+00A0, and E2 80 begins several spaces. Without their last byte they
    // must count as no whitespace, and the helper must not look past the end for it.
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
    // An empty token stands for a line with nothing but whitespace. U+FEFF and U+200B are not
    // White_Space, so they stay attached to the token behind them.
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
    std::fprintf(stderr, "usage: field_check [--stride N] [--threads N]\n");
    // 2 for a wrong command line, so that a script can tell it from the 1 that main returns for
    // mismatches.
    std::exit(2);
}

std::uint64_t number_argument(const char* text) {
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    std::from_chars_result r = std::from_chars(text, end, value);
    // The whole argument must be a decimal number without sign or blanks. Zero is refused because
    // check_all_patterns divides by the stride. usage() does not return, so a value that gets past
    // this line is valid.
    if (r.ec != std::errc() || r.ptr != end || value == 0) usage();
    return value;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t stride = 1;
    // hardware_concurrency may return 0 when the number is unknown. This is set before the first
    // section runs, and later only --threads changes it, so parallel_for can read it without
    // synchronisation.
    thread_count = std::max(1u, std::thread::hardware_concurrency());
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // The test on argc sends an option without its value to usage(). When the value is there,
        // ++i consumes it so that it is not read as an option.
        if (arg == "--stride" && i + 1 < argc) {
            stride = number_argument(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            // The limit is applied while the number still has 64 bits. Narrowing first would turn
            // 2^32 into 0 threads.
            thread_count = static_cast<unsigned>(std::min<std::uint64_t>(number_argument(argv[++i]), 1024));
        } else {
            usage();
        }
    }

    const auto start = std::chrono::steady_clock::now();
    auto section = [&](const char* name, const std::function<void()>& run) {
        const auto t0 = std::chrono::steady_clock::now();
        // The printed figures are differences against these two values, so run must have finished
        // all its work when it returns. parallel_for guarantees that by joining its threads.
        const std::uint64_t c0 = report.checked.load(), m0 = report.mismatches.load();
        run();
        std::printf("%-14s %12llu checks, %llu mismatches, %.2f s\n", name,
                    static_cast<unsigned long long>(report.checked.load() - c0),
                    static_cast<unsigned long long>(report.mismatches.load() - m0), seconds_since(t0));
        // When the output goes to a pipe or a file it is buffered, and without the flush a
        // finished section would not show while a long one is running.
        std::fflush(stdout);
    };

    std::printf("field_check: stride %llu, %u threads\n", static_cast<unsigned long long>(stride), thread_count);
    section("examples", check_examples);
    section("counts", check_counts);
    section("utf8/space", check_utf8);
    section("long digits", check_long_digits);
    std::uint64_t patterns = 0;
    section("bit patterns", [&] { patterns = check_all_patterns(stride); });
    std::printf("finite bit patterns checked: %llu (each: shortest, %%12.5E, %%15.8E)\n",
                static_cast<unsigned long long>(patterns));

    const std::uint64_t mismatches = report.mismatches.load();
    for (const std::string& d : report.details) std::printf("MISMATCH %s\n", d.c_str());
    // details holds at most 12 texts, so 30 mismatches print 12 lines and "... and 18 more".
    if (mismatches > report.details.size()) {
        std::printf("... and %llu more\n", static_cast<unsigned long long>(mismatches - report.details.size()));
    }
    std::printf("total: %llu checks, %llu mismatches, %.2f s\n",
                static_cast<unsigned long long>(report.checked.load()),
                static_cast<unsigned long long>(mismatches), seconds_since(start));
    return mismatches == 0 ? 0 : 1;
}
