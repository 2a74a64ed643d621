// The module's failure boundary: the failures that end a call become Python exceptions here,
// internal failures as PanicException and exhausted memory as MemoryError. A failure is first
// caught and kept as plain data, so that its C++ exception is over before the call lets go of a
// Python reference or runs Python code; only then is it raised as a Python exception.
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <source_location>
#include <string>

#include "kernel/failure_state.hpp"

namespace native {

// A failure that ended a body, caught.
struct caught_failure {
    enum class kind { internal, memory };
    kind what = kind::internal;
    std::string message;                // internal: the failure's message
    std::uint64_t requested_bytes = 0;  // memory: the bytes asked for; 0 when not known
};

// Keeps the C++ exception being handled in `caught`. Call only inside a catch block. Runs no
// Python code. A failure that is not one of the system's own gets here the diagnostic that raising
// one writes.
void keep_current_failure(caught_failure& caught, const std::source_location& where) noexcept;

// Sets the Python exception for `caught`: PanicException carrying an internal failure's message,
// or MemoryError. Where PanicException cannot be made or raised, the Python exception that
// stopped it stays pending instead, or MemoryError where there is none; the diagnostic is on
// standard error already. Not noexcept: making the exception runs Python code (its class's
// __init__), which can end the thread by pthread_exit (below).
void raise_caught_failure(const caught_failure& caught);

// Runs `body` inside the boundary and returns its result, or `on_failure` with the Python
// exception set after any C++ exception that leaves it. `let_go` runs once the body has ended
// either way, outside any unwinding and before a failure is raised: it drops what the body
// borrowed from the boundary's frame. A thread that cannot make the state it needs to throw gets
// MemoryError before the body runs. The one thing that passes is the forced unwind with which
// the interpreter ends a thread (pthread_exit, as for a daemon thread that wants the interpreter
// lock back during finalisation): that must reach the thread's start unchanged, so nothing on its
// way may be noexcept or swallow it.
template <class result_type, class body_type, class let_go_type>
result_type run_at_boundary(result_type on_failure, body_type&& body, let_go_type&& let_go,
                            const std::source_location& where = std::source_location::current()) {
    if (!kernel::prepare_thread_for_failures()) {
        PyErr_NoMemory();
        return on_failure;
    }
    result_type result = on_failure;
    caught_failure caught;
    bool failed = false;
    try {
        result = body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        keep_current_failure(caught, where);
        failed = true;
    }
    let_go();
    if (failed) {
        raise_caught_failure(caught);
        return on_failure;
    }
    return result;
}

}  // namespace native
