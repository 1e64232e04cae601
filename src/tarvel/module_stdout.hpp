// The module's own line-buffered writer to file descriptor 1. It never goes
// through the interpreter's sys.stdout.
#pragma once

#include <initializer_list>
#include <string_view>

#include "interrupt_check.hpp"

namespace tarvel {

// Writes the pieces of one formatted text, in order, under the writer's
// process-wide lock. When it returns, every line of the text that ends with a
// line feed has been handed to the operating system. A closed descriptor
// (EBADF) drops the text silently; any other write error throws ModuleFailure
// texts::stdout_failed. A write interrupted by a signal runs `on_interrupt`
// (without the writer's lock) and is repeated.
void module_stdout(std::initializer_list<std::string_view> pieces, const InterruptCheck& on_interrupt = {});

}  // namespace tarvel
