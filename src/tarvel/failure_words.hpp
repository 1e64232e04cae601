// tarvel's words for the failures of the reader core: the exact messages of
// the README's error table (message_texts.hpp), composed from a failure's
// facts, and the report line that says where the read stopped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "failure_facts.hpp"
#include "field_number.hpp"

namespace tarvel {

// A message with an underlying error: the site's text, ": " and the error's
// description. (A message without one is the site's text alone.)
std::string failure_message(std::string_view text, std::string_view description);

// The message of a failure of a read with `facts`; `line` is the line the
// failure hook was given with it (the count line of InvalidCount).
std::string failure_message(const FailureFacts& facts, std::string_view line);

// "Empty" or "Invalid": how a field that is not a number is described.
std::string_view number_error_name(NumberErrorKind kind) noexcept;

// The report line naming the file and the line at which the read stopped.
std::string read_position(std::string_view path, std::uint64_t line);

}  // namespace tarvel
