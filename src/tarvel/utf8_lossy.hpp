// Conversion of arbitrary bytes to valid UTF-8 for messages.
#pragma once

#include <string>
#include <string_view>

namespace tarvel {

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD
// (so a surrogate encoded in three bytes becomes three U+FFFD).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarvel
