// The process-wide pool of worker threads that runs one task per index, dividing the range by halving and stealing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kernel {

// No more workers than this are ever started, however many are asked for.
inline constexpr std::uint32_t most_workers = 255;
inline constexpr std::size_t default_stack_size = std::size_t{2} << 20;

// The number of workers a pool asked for `num_threads` starts: num_threads itself when it is not 0,
// otherwise the count the two settings give (`num_threads_setting` is CROP_MERGE_NUM_THREADS,
// `threads_setting` the older CROP_MERGE_THREADS, nullptr when unset), falling back to `processors`;
// always between 1 and most_workers.
std::uint32_t resolve_worker_count(std::uint32_t num_threads, const char* num_threads_setting,
                                   const char* threads_setting, std::uint32_t processors) noexcept;

// The processors this process may run on, from its affinity mask; 1 when that cannot be read.
std::uint32_t available_processors() noexcept;

// The stack size of a worker, in bytes, for the CROP_MERGE_STACK_SIZE `setting` (nullptr when unset):
// a decimal byte count, raised to the platform's minimum when below it; default_stack_size when
// unset or not a count that fits the address space.
std::size_t resolve_stack_size(const char* setting) noexcept;

// A task closure: calls `call(context, index)`. Nothing is owned; the callable outlives the run.
struct task_ref {
    void* context;
    void (*call)(void* context, std::uint64_t index);
};

template <class Callable>
task_ref make_task_ref(Callable& callable) noexcept {
    return {&callable, [](void* context, std::uint64_t index) { (*static_cast<Callable*>(context))(index); }};
}

struct worker_pool;

// The process-wide pool, held by one caller from its set-up to the end of its run. While a lease
// exists no other caller can set up, replace or run the pool.
class worker_pool_lease {
public:
    worker_pool_lease(worker_pool_lease&& other) noexcept;
    worker_pool_lease& operator=(worker_pool_lease&&) = delete;
    worker_pool_lease(const worker_pool_lease&) = delete;
    worker_pool_lease& operator=(const worker_pool_lease&) = delete;
    ~worker_pool_lease();

    std::uint32_t workers() const noexcept;

private:
    friend worker_pool_lease set_up_worker_pool(std::uint32_t num_threads);
    friend void run_tasks(worker_pool_lease& lease, std::span<const std::uint64_t> indices, task_ref task);
    explicit worker_pool_lease(worker_pool* pool) noexcept : pool_(pool) {}

    worker_pool* pool_;
};

// Makes the process-wide pool have the workers that resolve_worker_count gives for `num_threads`
// (the environment and processors of this moment) on stacks of the size CROP_MERGE_STACK_SIZE now
// asks for, keeping the pool of an earlier call when both are the same and replacing it otherwise, and returns once every worker has started. A
// worker thread that cannot be started fails the set-up with an internal_failure; no worker of
// the failed set-up is left running then. Throws memory_failure when the pool cannot be allocated.
worker_pool_lease set_up_worker_pool(std::uint32_t num_threads);

// Runs `task` once for every element of `indices` on the pool's workers, never on the calling
// thread, and returns when every piece of the range has ended. Each piece runs in ascending order
// and stops at its first failing task; the others run on. Afterwards the failure of the
// lowest-placed failing task, if any, is rethrown here as it was thrown.
void run_tasks(worker_pool_lease& lease, std::span<const std::uint64_t> indices, task_ref task);

}  // namespace kernel
