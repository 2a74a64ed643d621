// The per-thread state that a thread needs before it can throw: made while memory is there, or
// refused without ending the process.
#pragma once

#include <cstddef>

namespace kernel {

// Makes the C++ runtime's per-thread exception state on the calling thread; false when the memory
// for it cannot be had, and then the thread must throw nothing at all. The runtime keeps that
// state in thread-local storage, which the C library allocates at its first use in a thread when
// the runtime was loaded after the process started (as it is under a module that the interpreter
// loads), and the C library ends the whole process when that allocation fails. So a thread that
// has yet to get its block first gets, and gives back, the memory that the C library will ask for
// just after. Every thread that may throw one of the system's failures calls this before it starts
// its work; where the block is there already, it costs one question to the C library.
bool prepare_thread_for_failures() noexcept;

// The bytes that the C library allocates for that state in each thread; 0 when it has none.
std::size_t failure_state_bytes() noexcept;

}  // namespace kernel
