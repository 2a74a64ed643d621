// The process-wide locks as POSIX mutexes, taken by a fork before it happens and let go on both
// sides, and the fork generation that the child's side advances.
#include "process_lock.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace kernel {

namespace {

constexpr std::size_t lock_count = static_cast<std::size_t>(process_lock::failure_diagnostic) + 1;

pthread_mutex_t locks[lock_count] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER,
                                     PTHREAD_MUTEX_INITIALIZER};
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;
// Written only by the child's handler, when the forking thread is the child's only thread.
std::atomic<std::uint64_t> generation{0};

pthread_mutex_t& mutex_of(process_lock which) noexcept { return locks[static_cast<std::size_t>(which)]; }

void take_all_before_fork() noexcept {
    for (pthread_mutex_t& mutex : locks) {
        pthread_mutex_lock(&mutex);
    }
}

void let_all_go_after_fork() noexcept {
    for (std::size_t k = lock_count; k > 0; --k) {
        pthread_mutex_unlock(&locks[k - 1]);
    }
}

// In the child the forking thread is the only one, and it holds every lock: letting them go is
// all that the locks need. What else the fork left behind (the parent's pool, whose workers are
// not in the child; a set-up that a thread of the parent was making) its users recognise by the
// new generation.
void enter_child_after_fork() noexcept {
    generation.fetch_add(1, std::memory_order_relaxed);
    let_all_go_after_fork();
}

// Installed at the first lock or the first look at the generation: a lock that was never taken
// cannot be held at a fork, and nothing was recorded with a generation before.
void install_fork_handlers() noexcept {
    pthread_atfork(take_all_before_fork, let_all_go_after_fork, enter_child_after_fork);
}

void ensure_fork_handlers() noexcept { pthread_once(&fork_handlers_once, install_fork_handlers); }

}  // namespace

void lock(process_lock which) noexcept {
    ensure_fork_handlers();
    pthread_mutex_lock(&mutex_of(which));
}

void unlock(process_lock which) noexcept { pthread_mutex_unlock(&mutex_of(which)); }

std::uint64_t fork_generation() noexcept {
    ensure_fork_handlers();
    return generation.load(std::memory_order_relaxed);
}

}  // namespace kernel
