// Eight bytes of text read as one 64-bit word.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tarvel {

// The eight bytes at `p` as one word, the first byte in the low bits on every
// host.
inline std::uint64_t load64(const unsigned char* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    return word;
}

}  // namespace tarvel
