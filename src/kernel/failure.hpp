// Raising the failures that end a call: the diagnostic on standard error, and the checked sizes
// of the system's own buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "kernel.hpp"

namespace kernel {

// Writes the failure diagnostic for `message` at `where` on the calling thread, then throws
// internal_failure carrying `message`. Every internal_failure of the system is raised here.
[[noreturn]] void raise_internal_failure(std::string message,
                                         const std::source_location& where = std::source_location::current());

// Writes the failure diagnostic alone: a line break, the header naming the thread, its
// operating-system id and `where`, the message, then the backtrace or (the first time in
// the process) the note on turning backtraces on. Whole diagnostics never interleave.
void write_failure_diagnostic(std::string_view message, const std::source_location& where);

// The number of doubles in a block of rows x columns; throws memory_failure when the block's
// byte size does not fit the address space.
std::size_t checked_element_count(std::uint64_t rows, std::uint64_t columns);

}  // namespace kernel
