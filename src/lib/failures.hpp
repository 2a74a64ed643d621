// The module's failure boundary: the failures that end a call become Python exceptions here,
// internal failures as PanicException and exhausted memory as MemoryError.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <source_location>

#include "kernel/failure_state.hpp"

namespace native {

// Sets the Python exception for the C++ exception being handled: PanicException carrying an
// internal_failure's message, MemoryError for a memory failure. Call only inside a catch block.
// When even that cannot be done, writes the diagnostic "uncaught panic at ffi boundary" and
// aborts the process, since nothing can be reported to Python then. Not noexcept: making the
// exception can wait for the interpreter lock, and so meet pthread_exit (below).
void convert_current_failure(const std::source_location& where = std::source_location::current());

// Runs `body` inside the boundary: its result, or `on_failure` with the Python exception set
// after any C++ exception that leaves it. A thread that cannot make the state it needs to throw
// gets MemoryError before the body runs. The one thing that passes is the forced unwind with
// which the interpreter ends a thread (pthread_exit, as for a daemon thread that wants the
// interpreter lock back during finalisation): that must reach the thread's start unchanged, so
// nothing on its way may be noexcept or swallow it.
template <class result_type, class body_type>
result_type run_at_boundary(result_type on_failure, body_type&& body) {
    if (!kernel::prepare_thread_for_failures()) {
        PyErr_NoMemory();
        return on_failure;
    }
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        convert_current_failure();
        return on_failure;
    }
}

}  // namespace native
