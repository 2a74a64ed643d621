// The process-wide locks as POSIX mutexes, taken by a fork before it happens and let go on both sides.
#include "process_lock.hpp"

#include <pthread.h>

#include <cstddef>

namespace kernel {

namespace {

constexpr std::size_t lock_count = static_cast<std::size_t>(process_lock::failure_diagnostic) + 1;

pthread_mutex_t locks[lock_count] = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_MUTEX_INITIALIZER};
pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;

pthread_mutex_t& mutex_of(process_lock which) noexcept { return locks[static_cast<std::size_t>(which)]; }

void take_all_before_fork() noexcept {
    for (pthread_mutex_t& mutex : locks) {
        pthread_mutex_lock(&mutex);
    }
}

// In the child the forking thread is the only one, and it holds them all: letting them go is all
// that the child needs. The lock's users notice for themselves what else the fork left behind
// (the pool's workers, for one, are not in the child).
void let_all_go_after_fork() noexcept {
    for (std::size_t k = lock_count; k > 0; --k) {
        pthread_mutex_unlock(&locks[k - 1]);
    }
}

// A lock that was never taken cannot be held at a fork, so the handlers need to be there only
// from the first lock on.
void install_fork_handlers() noexcept {
    pthread_atfork(take_all_before_fork, let_all_go_after_fork, let_all_go_after_fork);
}

}  // namespace

void lock(process_lock which) noexcept {
    pthread_once(&fork_handlers_once, install_fork_handlers);
    pthread_mutex_lock(&mutex_of(which));
}

void unlock(process_lock which) noexcept { pthread_mutex_unlock(&mutex_of(which)); }

}  // namespace kernel
