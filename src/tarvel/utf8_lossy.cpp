#include "utf8_lossy.hpp"

#include "text.hpp"

namespace tarvel {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the front of `s`, or 0 with
// `maximal` set to the length of the maximal ill-formed subpart (at least 1).
std::size_t well_formed_prefix(std::string_view s, std::size_t& maximal) noexcept {
    const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[0]));
    if (lead.length == 1) return 1;
    if (lead.length == 0) {
        maximal = 1;
        return 0;
    }
    std::size_t i = 1;
    for (; i < lead.length && i < s.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (i == 1 ? b < lead.second_low || b > lead.second_high : !is_utf8_continuation(b)) break;
    }
    if (i == lead.length) return i;
    maximal = i;
    return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    while (!bytes.empty()) {
        std::size_t maximal = 0;
        std::size_t n = well_formed_prefix(bytes, maximal);
        if (n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            out.append(replacement);
            bytes.remove_prefix(maximal);
        }
    }
    return out;
}

}  // namespace tarvel
