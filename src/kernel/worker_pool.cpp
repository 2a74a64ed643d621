// The worker pool on POSIX threads: sizing from the environment, start-up, halving and stealing, failures.
#include "worker_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "failure.hpp"
#include "failure_state.hpp"
#include "kernel.hpp"
#include "process_lock.hpp"

namespace kernel {

namespace {

// A decimal count made of digits only; nothing else, not even a sign or blanks, counts as a number.
std::optional<std::uint64_t> parse_count(const char* text) noexcept {
    if (text == nullptr || *text == '\0') {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char* next = text; *next != '\0'; ++next) {
        if (*next < '0' || *next > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(*next - '0');
        if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, digit, &value)) {
            return std::nullopt;
        }
    }
    return value;
}

// One run of tasks: what every piece calls, and the failure that the run ends with.
struct run_state {
    std::span<const std::uint64_t> indices;
    task_ref task;
    bool failed = false;         // guarded by the pool's lock, like the two below
    std::size_t failed_at = 0;   // place in `indices` of the lowest-placed failure so far
    std::exception_ptr failure{};
};

// The second half of a cut stretch, waiting for an idle worker. It lives in the frame of the
// worker that cut it, which does not return before the offer is done, so it needs no allocation.
struct piece_offer {
    run_state* run;
    std::size_t begin;
    std::size_t end;
    std::uint32_t splits;  // how many more times the stretch may be halved before it becomes a piece
    piece_offer* older = nullptr;
    piece_offer* newer = nullptr;
    bool taken = false;    // by a worker other than the one that cut it
    bool done = false;
};

}  // namespace

struct worker_pool {
    std::mutex lock;
    std::condition_variable work_offered;  // idle workers wait here for an offer
    std::condition_variable progress;      // start-up, finished offers, and offers for waiting holders
    // Open offers, oldest (and so largest) first; guarded by `lock` like everything below.
    piece_offer* oldest_offer = nullptr;
    piece_offer* newest_offer = nullptr;
    std::uint32_t holders_waiting = 0;
    std::uint32_t started = 0;
    std::uint32_t unprepared = 0;  // started, but could not make their failure state, and so ended
    bool stopping = false;
    std::uint32_t size = 0;
    std::size_t stack_size = 0;
    std::uint32_t created = 0;  // threads[0, created) exist; touched only by the pool's owner
    std::array<pthread_t, most_workers> threads{};
    std::uint64_t generation = 0;           // the fork generation of the process whose threads these are
    worker_pool* next_abandoned = nullptr;  // only in a forked child; see forget_pool_left_by_a_fork
};

namespace {

// The process-wide pool, guarded by process_lock::worker_pool.
worker_pool* process_pool = nullptr;
// Pools inherited over fork() whose threads do not exist in this process: never touched again,
// only kept reachable so that leak checkers do not mistake them for lost memory.
worker_pool* abandoned_pools = nullptr;

// A pool made before a fork (in an ancestor of this process) has no workers here; set-up drops it.
void forget_pool_left_by_a_fork() noexcept {
    if (process_pool != nullptr && process_pool->generation != fork_generation()) {
        process_pool->next_abandoned = abandoned_pools;
        abandoned_pools = process_pool;
        process_pool = nullptr;
    }
}

void link_offer(worker_pool& pool, piece_offer& offer) noexcept {
    offer.older = pool.newest_offer;
    offer.newer = nullptr;
    if (pool.newest_offer != nullptr) {
        pool.newest_offer->newer = &offer;
    } else {
        pool.oldest_offer = &offer;
    }
    pool.newest_offer = &offer;
}

void unlink_offer(worker_pool& pool, piece_offer& offer) noexcept {
    (offer.older != nullptr ? offer.older->newer : pool.oldest_offer) = offer.newer;
    (offer.newer != nullptr ? offer.newer->older : pool.newest_offer) = offer.older;
    offer.older = offer.newer = nullptr;
}

void record_failure(worker_pool& pool, run_state& run, std::size_t place, std::exception_ptr failure) {
    const std::lock_guard hold(pool.lock);
    if (!run.failed || place < run.failed_at) {
        run.failed = true;
        run.failed_at = place;
        run.failure = std::move(failure);
    }
}

// A piece: its tasks one after the other, up to the first that fails.
void run_piece(worker_pool& pool, run_state& run, std::size_t begin, std::size_t end) {
    for (std::size_t place = begin; place < end; ++place) {
        try {
            run.task.call(run.task.context, run.indices[place]);
        } catch (abi::__forced_unwind&) {
            throw;  // the thread is being ended (pthread_exit): nothing to record, only to let through
        } catch (...) {
            record_failure(pool, run, place, std::current_exception());
            return;
        }
    }
}

void run_taken_offer(worker_pool& pool, piece_offer& offer, std::unique_lock<std::mutex>& hold);

// Runs indices [begin, end) of the run on the calling worker. While splits remain, the stretch is
// halved: the first half runs here at once, the second is offered to idle workers and run here
// afterwards unless one of them took it, in which case this worker helps with other offers until
// the taker is done.
void run_stretch(worker_pool& pool, run_state& run, std::size_t begin, std::size_t end, std::uint32_t splits) {
    const std::size_t length = end - begin;
    if (length < 2 || splits == 0) {
        run_piece(pool, run, begin, end);
        return;
    }
    const std::size_t middle = begin + length / 2;
    const std::uint32_t half_splits = splits / 2;
    piece_offer second{&run, middle, end, half_splits};
    {
        const std::lock_guard hold(pool.lock);
        link_offer(pool, second);
        if (pool.holders_waiting > 0) {
            pool.progress.notify_all();
        }
    }
    pool.work_offered.notify_one();

    run_stretch(pool, run, begin, middle, half_splits);

    std::unique_lock hold(pool.lock);
    if (!second.taken) {
        unlink_offer(pool, second);
        hold.unlock();
        run_stretch(pool, run, middle, end, half_splits);
        return;
    }
    while (!second.done) {
        if (pool.oldest_offer != nullptr) {
            run_taken_offer(pool, *pool.oldest_offer, hold);
            continue;
        }
        ++pool.holders_waiting;
        pool.progress.wait(hold);
        --pool.holders_waiting;
    }
}

// Takes `offer` (open, lock held) for the calling worker, runs it without the lock and marks it
// done. A stolen stretch may be cut about as finely again as the whole range.
void run_taken_offer(worker_pool& pool, piece_offer& offer, std::unique_lock<std::mutex>& hold) {
    unlink_offer(pool, offer);
    offer.taken = true;
    const std::uint32_t splits = std::max(offer.splits, pool.size);
    hold.unlock();
    run_stretch(pool, *offer.run, offer.begin, offer.end, splits);
    hold.lock();
    offer.done = true;
    pool.progress.notify_all();
}

void* worker_main(void* argument) {
    // A worker that could not throw a failure must not run tasks: it reports itself and ends.
    const bool prepared = prepare_thread_for_failures();
    worker_pool& pool = *static_cast<worker_pool*>(argument);
    std::unique_lock hold(pool.lock);
    ++pool.started;
    pool.unprepared += prepared ? 0 : 1;
    pool.progress.notify_all();
    if (!prepared) {
        return nullptr;
    }
    for (;;) {
        if (pool.stopping) {
            return nullptr;
        }
        if (pool.oldest_offer != nullptr) {
            run_taken_offer(pool, *pool.oldest_offer, hold);
            continue;
        }
        pool.work_offered.wait(hold);
    }
}

// Ends every worker of the pool and frees it; the lock must not be held.
void stop_pool(worker_pool* pool) noexcept {
    {
        const std::lock_guard hold(pool->lock);
        pool->stopping = true;
    }
    pool->work_offered.notify_all();
    for (std::uint32_t k = 0; k < pool->created; ++k) {
        pthread_join(pool->threads[k], nullptr);
    }
    delete pool;
}

[[noreturn]] void raise_set_up_failure(const char* step, int error, std::uint32_t worker, std::uint32_t size) {
    char buffer[256];
    const char* text = strerror_r(error, buffer, sizeof buffer);
    std::string message = "the worker pool could not be set up: ";
    message += step;
    if (size > 0) {
        message += " for worker thread ";
        message += std::to_string(worker + 1);
        message += " of ";
        message += std::to_string(size);
    }
    message += ": ";
    message += text;
    message += " (os error ";
    message += std::to_string(error);
    message += ')';
    raise_internal_failure(std::move(message));
}

// A new pool with `size` running workers on stacks of `stack_size` bytes; nothing is left running
// when it fails. A worker that started but could not make its failure state fails it as exhausted
// memory.
worker_pool* start_pool(std::uint32_t size, std::size_t stack_size) {
    pthread_attr_t attributes;
    if (const int error = pthread_attr_init(&attributes); error != 0) {
        raise_set_up_failure("the thread attributes could not be made", error, 0, 0);
    }
    struct attributes_guard {
        pthread_attr_t& attributes;
        ~attributes_guard() { pthread_attr_destroy(&attributes); }
    } attributes_owner{attributes};
    if (const int error = pthread_attr_setstacksize(&attributes, stack_size); error != 0) {
        raise_set_up_failure("the stack size could not be set", error, 0, 0);
    }

    auto* pool = new (std::nothrow) worker_pool;
    if (pool == nullptr) {
        throw memory_failure{sizeof(worker_pool)};
    }
    pool->size = size;
    pool->stack_size = stack_size;
    pool->generation = fork_generation();
    int error = 0;
    {
        // The workers make their failure state only once all of them have been started: starting
        // a thread takes memory as well, and must not take what a worker has just made sure of.
        const process_lock_hold starting(process_lock::failure_state);
        while (pool->created < size && error == 0) {
            error = pthread_create(&pool->threads[pool->created], &attributes, worker_main, pool);
            pool->created += error == 0 ? 1 : 0;
        }
    }
    if (error != 0) {
        const std::uint32_t failed = pool->created;
        stop_pool(pool);
        raise_set_up_failure("the thread could not be started", error, failed, size);
    }
    std::unique_lock hold(pool->lock);
    pool->progress.wait(hold, [&] { return pool->started == size; });
    const bool prepared = pool->unprepared == 0;
    hold.unlock();
    if (!prepared) {
        stop_pool(pool);
        throw memory_failure{failure_state_bytes()};
    }
    return pool;
}

}  // namespace

std::uint32_t resolve_worker_count(std::uint32_t num_threads, const char* num_threads_setting,
                                   const char* threads_setting, std::uint32_t processors) noexcept {
    std::uint64_t count = num_threads;
    if (count == 0) {
        const std::optional<std::uint64_t> first = parse_count(num_threads_setting);
        const std::optional<std::uint64_t> second = first ? std::nullopt : parse_count(threads_setting);
        if (first && *first > 0) {
            count = *first;
        } else if (second && *second > 0) {
            count = *second;
        } else {
            count = processors;
        }
    }
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(count, 1, most_workers));
}

std::uint32_t available_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<std::uint32_t>(count) : 1;
}

std::size_t resolve_stack_size(const char* setting) noexcept {
    const std::optional<std::uint64_t> bytes = parse_count(setting);
    if (!bytes || *bytes > std::numeric_limits<std::size_t>::max()) {
        return default_stack_size;
    }
    const auto smallest = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    return std::max(static_cast<std::size_t>(*bytes), smallest);
}

worker_pool_lease::worker_pool_lease(worker_pool_lease&& other) noexcept : pool_(std::exchange(other.pool_, nullptr)) {}

worker_pool_lease::~worker_pool_lease() {
    if (pool_ != nullptr) {
        unlock(process_lock::worker_pool);
    }
}

std::uint32_t worker_pool_lease::workers() const noexcept { return pool_->size; }

worker_pool_lease set_up_worker_pool(std::uint32_t num_threads) {
    const std::uint32_t size = resolve_worker_count(num_threads, std::getenv("CROP_MERGE_NUM_THREADS"),
                                                    std::getenv("CROP_MERGE_THREADS"), available_processors());
    const std::size_t stack_size = resolve_stack_size(std::getenv("CROP_MERGE_STACK_SIZE"));
    lock(process_lock::worker_pool);
    struct unlock_unless_leased {
        bool leased = false;
        ~unlock_unless_leased() {
            if (!leased) {
                unlock(process_lock::worker_pool);
            }
        }
    } guard;
    forget_pool_left_by_a_fork();
    if (process_pool != nullptr && (process_pool->size != size || process_pool->stack_size != stack_size)) {
        stop_pool(std::exchange(process_pool, nullptr));
    }
    if (process_pool == nullptr) {
        process_pool = start_pool(size, stack_size);
    }
    guard.leased = true;
    return worker_pool_lease(process_pool);
}

void run_tasks(worker_pool_lease& lease, std::span<const std::uint64_t> indices, task_ref task) {
    worker_pool& pool = *lease.pool_;
    if (indices.empty()) {
        return;
    }
    run_state run{indices, task};
    piece_offer whole{&run, 0, indices.size(), pool.size};
    std::unique_lock hold(pool.lock);
    link_offer(pool, whole);
    pool.work_offered.notify_one();
    pool.progress.wait(hold, [&] { return whole.done; });
    hold.unlock();
    if (run.failed) {
        std::rethrow_exception(run.failure);
    }
}

}  // namespace kernel
