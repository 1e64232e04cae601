// The forced unwind of a thread that the interpreter ends: at finalization a
// daemon thread that asks for the interpreter lock is ended with
// pthread_exit(), which unwinds its stack as an exception of its own kind,
// abi::__forced_unwind. Every handler that would catch it must throw it on,
// so that the thread ends as any daemon thread does.
#pragma once

#include <cxxabi.h>

// For a function with a handler `catch (abi::__forced_unwind&)`. The unwind
// is not a C++ object, so that handler binds its reference to null, by
// design; UndefinedBehaviorSanitizer's null check would report the binding.
// (Not inlined, as inlined code takes the caller's checks.)
#define TARVEL_RETHROWS_FORCED_UNWIND __attribute__((noinline, no_sanitize("null")))
