// The process-wide locks of the system, and the one fork discipline that covers all of them.
#pragma once

#include <cstdint>

namespace kernel {

// Every lock that lives as long as the process, in the order in which a thread may take them: a
// thread that holds one takes only locks further down the list.
enum class process_lock : unsigned {
    worker_pool,         // held by a run from its pool set-up to its end
    failure_state,       // held while a thread makes its per-thread failure state, or a pool starts threads
    failure_diagnostic,  // held while one whole diagnostic is written
};

// A fork waits until it holds every process-wide lock, in order, and lets them go again on both
// sides of the fork: so the child never inherits a lock that one of the parent's other threads
// held, and no thread finds one of them held for ever. A fork thus waits for a run in progress
// to end, which needs nothing of the forking thread. The pool's own lock is its workers', whom a
// child does not have, so a child never touches that pool; the module's one-time set-ups hold no
// lock at all.
void lock(process_lock which) noexcept;
void unlock(process_lock which) noexcept;

// How many forks lie between the process that first asked and this one: the same fork handlers
// that let the locks go advance it in every child. What a process leaves behind for its forks (a
// pool's threads, a mark saying that one of its threads is making something) is recorded with the
// generation of its making, and a process whose generation differs knows it as its parent's. A
// process id cannot tell that: a child in a new pid namespace, or one that is given a pid that has
// been freed, may have the very pid of the process that made it. The first call installs the
// handlers, so whatever records a generation is covered by them from then on.
std::uint64_t fork_generation() noexcept;

// Holds one process-wide lock for a scope.
class process_lock_hold {
public:
    explicit process_lock_hold(process_lock which) noexcept : which_(which) { lock(which_); }
    ~process_lock_hold() { unlock(which_); }
    process_lock_hold(const process_lock_hold&) = delete;
    process_lock_hold& operator=(const process_lock_hold&) = delete;

private:
    process_lock which_;
};

}  // namespace kernel
