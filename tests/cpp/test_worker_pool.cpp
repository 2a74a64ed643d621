// Tests of the worker pool: sizing from the environment, thread start-up, piece order, failures, reuse and fork.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "failure_capture.hpp"
#include "kernel/kernel.hpp"
#include "kernel/worker_pool.hpp"
#include "scoped_env.hpp"

#if defined(__SANITIZE_THREAD__)
// The fork test starts threads in a child of a multi-threaded process, which is what it checks.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> indices_up_to(std::uint64_t count) {
    std::vector<std::uint64_t> indices(count);
    std::iota(indices.begin(), indices.end(), 0);
    return indices;
}

template <class Callable>
void run_each(kernel::worker_pool_lease& lease, const std::vector<std::uint64_t>& indices, Callable callable) {
    kernel::run_tasks(lease, indices, kernel::make_task_ref(callable));
}

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

std::size_t threads_in_process() {
    std::size_t count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return 0;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
    return count;
}

// A joined thread can linger in /proc for a moment after pthread_join returns, so counts are
// taken once they have stopped changing, and expected counts are waited for.
std::size_t settled_threads_in_process() {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    std::size_t count = threads_in_process();
    for (int same = 0; same < 5 && std::chrono::steady_clock::now() < give_up;) {
        std::this_thread::sleep_for(5ms);
        const std::size_t now = threads_in_process();
        same = now == count ? same + 1 : 0;
        count = now;
    }
    return count;
}

// Lingering threads only ever make the count too high, never too low.
bool threads_in_process_fall_to(std::size_t most) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (threads_in_process() > most) {
        if (std::chrono::steady_clock::now() > give_up) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

using kernel_test::scoped_env;

// A pool that the environment has just been read for: a different count forces a new one.
kernel::worker_pool_lease fresh_pool(std::uint32_t workers) {
    { kernel::worker_pool_lease other = kernel::set_up_worker_pool(workers == 1 ? 2 : 1); }
    return kernel::set_up_worker_pool(workers);
}

struct count_case {
    std::uint32_t num_threads;
    const char* num_threads_setting;
    const char* threads_setting;
    std::uint32_t processors;
    std::uint32_t expected;
};

TEST(WorkerCount, FollowsTheArgumentThenTheTwoSettingsThenTheProcessors) {
    const count_case cases[] = {
        {5, "9", "7", 8, 5},         // an explicit count ignores the environment
        {256, nullptr, nullptr, 8, 255},
        {4294967295u, nullptr, nullptr, 8, 255},
        {0, "3", "7", 8, 3},
        {0, "0", "7", 8, 8},         // 0 in the first means the processors; the second is not read
        {0, "0", nullptr, 0, 1},     // processors unknown
        {0, "000", "7", 4, 4},
        {0, nullptr, "6", 8, 6},
        {0, "abc", "6", 8, 6},
        {0, "", "6", 8, 6},
        {0, " 3", "6", 8, 6},
        {0, "+3", "6", 8, 6},
        {0, "-2", "6", 8, 6},
        {0, "3x", "6", 8, 6},
        {0, "99999999999999999999999", "6", 8, 6},  // too big to be a number
        {0, nullptr, "0", 8, 8},
        {0, nullptr, "-1", 8, 8},
        {0, nullptr, "x", 8, 8},
        {0, nullptr, nullptr, 8, 8},
        {0, nullptr, nullptr, 0, 1},
        {0, "1000", nullptr, 8, 255},
        {0, nullptr, "300", 8, 255},
        {0, nullptr, nullptr, 300, 255},
    };
    for (const count_case& c : cases) {
        EXPECT_EQ(kernel::resolve_worker_count(c.num_threads, c.num_threads_setting, c.threads_setting, c.processors),
                  c.expected)
            << "num_threads " << c.num_threads << ", first " << (c.num_threads_setting ? c.num_threads_setting : "unset")
            << ", second " << (c.threads_setting ? c.threads_setting : "unset") << ", processors " << c.processors;
    }
}

TEST(WorkerCount, SetUpReadsTheEnvironmentOnlyForZero) {
    const scoped_env first("CROP_MERGE_NUM_THREADS", "3");
    const scoped_env second("CROP_MERGE_THREADS", "5");
    EXPECT_EQ(kernel::set_up_worker_pool(0).workers(), 3u);
    EXPECT_EQ(kernel::set_up_worker_pool(2).workers(), 2u);
    {
        const scoped_env unset_first("CROP_MERGE_NUM_THREADS", nullptr);
        EXPECT_EQ(kernel::set_up_worker_pool(0).workers(), 5u);
    }
    const scoped_env zero_first("CROP_MERGE_NUM_THREADS", "0");
    EXPECT_EQ(kernel::set_up_worker_pool(0).workers(), std::min(kernel::available_processors(), kernel::most_workers));
}

TEST(StackSize, SettingIsABytesCountWithAFloorAndADefault) {
    const std::size_t smallest = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    EXPECT_EQ(kernel::resolve_stack_size(nullptr), 2u << 20);
    EXPECT_EQ(kernel::resolve_stack_size(""), 2u << 20);
    EXPECT_EQ(kernel::resolve_stack_size("lots"), 2u << 20);
    EXPECT_EQ(kernel::resolve_stack_size("4M"), 2u << 20);
    EXPECT_EQ(kernel::resolve_stack_size("99999999999999999999999"), 2u << 20);
    EXPECT_EQ(kernel::resolve_stack_size("4194304"), 4194304u);
    EXPECT_EQ(kernel::resolve_stack_size("0"), smallest);
    EXPECT_EQ(kernel::resolve_stack_size("1"), smallest);
}

// The smallest stack among the workers of the pool.
std::size_t stack_size_of_workers(kernel::worker_pool_lease& lease) {
    std::mutex lock;
    std::vector<std::size_t> sizes;
    run_each(lease, indices_up_to(6), [&](std::uint64_t) {
        pthread_attr_t attributes;
        std::size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstacksize(&attributes, &size);
            pthread_attr_destroy(&attributes);
        }
        const std::lock_guard hold(lock);
        sizes.push_back(size);
    });
    EXPECT_EQ(sizes.size(), 6u);
    return sizes.empty() ? 0 : *std::min_element(sizes.begin(), sizes.end());
}

// The smallest stack among the workers of a new pool.
std::size_t stack_size_of_workers() {
    kernel::worker_pool_lease lease = fresh_pool(3);
    return stack_size_of_workers(lease);
}

TEST(StackSize, AChangedSettingReplacesAPoolOfTheSameCount) {
    // Sizes above every stack this process made so far, so that each pool gets stacks of its own,
    // and more than four times the other tests' sizes, which the C library's stack cache therefore
    // never hands on to them.
    const std::size_t first = (96u << 20) + 4096;
    const std::size_t second = (112u << 20) + 4096;
    {
        const scoped_env setting("CROP_MERGE_STACK_SIZE", std::to_string(first).c_str());
        kernel::worker_pool_lease lease = fresh_pool(3);
        EXPECT_GE(stack_size_of_workers(lease), first);
        EXPECT_LT(stack_size_of_workers(lease), second);
    }
    const scoped_env setting("CROP_MERGE_STACK_SIZE", std::to_string(second).c_str());
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(3);
    EXPECT_GE(stack_size_of_workers(lease), second);
}

TEST(StackSize, WorkersGetTheStackSizeAsked) {
    // The C library may hand a new thread the cached stack of an ended one, as long as it is big
    // enough; a size above every stack this process made so far gets a stack of its own.
    const std::size_t asked = (20u << 20) + 3 * 4096;
    {
        const scoped_env setting("CROP_MERGE_STACK_SIZE", std::to_string(asked).c_str());
        const std::size_t size = stack_size_of_workers();
        EXPECT_GE(size, asked);
        EXPECT_LT(size, asked + (256u << 10));
    }
    {
        const scoped_env unset("CROP_MERGE_STACK_SIZE", nullptr);
        EXPECT_GE(stack_size_of_workers(), 2u << 20);
    }
}

TEST(WorkerPool, StartsAtMost255Workers) {
    std::size_t before = 0;
    {
        kernel::worker_pool_lease one = fresh_pool(1);
        before = settled_threads_in_process() - 1;
    }
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(256);
    EXPECT_EQ(lease.workers(), 255u);
    EXPECT_TRUE(threads_in_process_fall_to(before + 255)) << threads_in_process() << " threads, not " << before + 255;

    // Every one of them works: 255 tasks that only finish once all 255 run at the same time.
    std::mutex lock;
    std::condition_variable all_arrived;
    std::set<long> workers;
    bool timed_out = false;
    run_each(lease, indices_up_to(255), [&](std::uint64_t) {
        std::unique_lock hold(lock);
        workers.insert(thread_id());
        all_arrived.notify_all();
        if (!all_arrived.wait_for(hold, 30s, [&] { return workers.size() == 255; })) {
            timed_out = true;
        }
    });
    EXPECT_FALSE(timed_out);
    EXPECT_EQ(workers.size(), 255u);
    EXPECT_EQ(workers.count(thread_id()), 0u) << "the calling thread ran a task";
}

TEST(WorkerPool, OneWorkerRunsEveryTaskInAscendingOrder) {
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(1);
    std::vector<std::uint64_t> order;
    std::set<long> threads;
    run_each(lease, indices_up_to(100), [&](std::uint64_t index) {
        order.push_back(index);
        threads.insert(thread_id());
    });
    EXPECT_EQ(order, indices_up_to(100));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), thread_id());
}

TEST(WorkerPool, TasksReceiveTheElementsOfTheIndexArray) {
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(4);
    const std::vector<std::uint64_t> indices = {40, 7, 7, 1u << 20, 0};
    std::mutex lock;
    std::multiset<std::uint64_t> seen;
    run_each(lease, indices, [&](std::uint64_t index) {
        const std::lock_guard hold(lock);
        seen.insert(index);
    });
    EXPECT_EQ(seen, std::multiset<std::uint64_t>(indices.begin(), indices.end()));
    run_each(lease, {}, [&](std::uint64_t) { ADD_FAILURE() << "a task ran for an empty range"; });
}

struct failure_case {
    std::uint32_t workers;
    std::uint64_t tasks;
    std::set<std::uint64_t> failing;
    std::string expected_failure;
    std::set<std::uint64_t> expected_run;  // every task that runs, the failing ones included
};

TEST(WorkerPool, LowestFailingTaskWinsAndOnlyItsPieceStops) {
    auto everything_but = [](std::uint64_t count, std::set<std::uint64_t> left_out) {
        std::set<std::uint64_t> run;
        for (std::uint64_t k = 0; k < count; ++k) {
            if (left_out.count(k) == 0) {
                run.insert(k);
            }
        }
        return run;
    };
    // One worker cuts ten tasks once, into 0-4 and 5-9; sixteen cut them into pieces of one.
    const failure_case cases[] = {
        {16, 10, {3, 7}, "task 3", everything_but(10, {})},
        {16, 10, {7}, "task 7", everything_but(10, {})},
        {1, 10, {3, 7}, "task 3", everything_but(10, {4, 8, 9})},
        {1, 10, {1}, "task 1", everything_but(10, {2, 3, 4})},
        {1, 10, {6, 8}, "task 6", everything_but(10, {7, 8, 9})},
        {1, 10, {0, 9}, "task 0", everything_but(10, {1, 2, 3, 4})},
    };
    for (const failure_case& c : cases) {
        kernel::worker_pool_lease lease = kernel::set_up_worker_pool(c.workers);
        std::mutex lock;
        std::set<std::uint64_t> ran;
        std::string caught;
        try {
            run_each(lease, indices_up_to(c.tasks), [&](std::uint64_t index) {
                {
                    const std::lock_guard hold(lock);
                    ran.insert(index);
                }
                if (c.failing.count(index) != 0) {
                    throw kernel::internal_failure{"task " + std::to_string(index)};
                }
            });
        } catch (const kernel::internal_failure& failure) {
            caught = failure.message;
        }
        EXPECT_EQ(caught, c.expected_failure) << c.workers << " workers";
        EXPECT_EQ(ran, c.expected_run) << c.workers << " workers, first failure " << c.expected_failure;
    }
}

TEST(WorkerPool, LowerFailureWinsEvenWhenItHappensLater) {
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(16);
    std::mutex lock;
    std::condition_variable seven_failed;
    bool seven_done = false;
    bool three_waited = false;
    std::string caught;
    try {
        run_each(lease, indices_up_to(10), [&](std::uint64_t index) {
            if (index == 7) {
                {
                    const std::lock_guard hold(lock);
                    seven_done = true;
                }
                seven_failed.notify_all();
                throw kernel::internal_failure{"task 7"};
            }
            if (index == 3) {
                std::unique_lock hold(lock);
                three_waited = seven_failed.wait_for(hold, 30s, [&] { return seven_done; });
                throw kernel::internal_failure{"task 3"};
            }
        });
    } catch (const kernel::internal_failure& failure) {
        caught = failure.message;
    }
    EXPECT_TRUE(three_waited);
    EXPECT_EQ(caught, "task 3");
}

TEST(WorkerPool, MemoryFailureOfATaskReachesTheCaller) {
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(4);
    std::uint64_t requested = 0;
    try {
        run_each(lease, indices_up_to(20), [&](std::uint64_t index) {
            if (index == 11) {
                throw kernel::memory_failure{123456789};
            }
        });
    } catch (const kernel::memory_failure& failure) {
        requested = failure.requested_bytes;
    }
    EXPECT_EQ(requested, 123456789u);
}

TEST(WorkerPool, LaterCallsWorkWithTheSameOrOtherCounts) {
    for (const std::uint32_t workers : {1u, 4u, 4u, 2u, 7u, 1u, 7u, 3u}) {
        kernel::worker_pool_lease lease = kernel::set_up_worker_pool(workers);
        EXPECT_EQ(lease.workers(), workers);
        std::atomic<std::uint64_t> sum{0};
        std::atomic<int> count{0};
        run_each(lease, indices_up_to(500), [&](std::uint64_t index) {
            sum += index;
            ++count;
        });
        EXPECT_EQ(count.load(), 500) << workers << " workers";
        EXPECT_EQ(sum.load(), 499u * 500u / 2u) << workers << " workers";
    }
}

TEST(WorkerPool, ThreadThatCannotStartFailsTheSetUpAndLeavesNothingRunning) {
    std::size_t before = 0;
    {
        kernel::worker_pool_lease one = fresh_pool(1);
        before = settled_threads_in_process() - 1;
    }
    std::string caught;
    {
        // A stack larger than any address space can hold.
        const std::string huge = std::to_string(std::numeric_limits<std::size_t>::max() & ~std::size_t{0xFFFFF});
        const scoped_env stack("CROP_MERGE_STACK_SIZE", huge.c_str());
        const auto failure = kernel_test::capture_failure([] { kernel::set_up_worker_pool(6); });
        ASSERT_TRUE(failure.has_value()) << "the set-up succeeded";
        caught = failure->message;
        EXPECT_NE(failure->diagnostic.find(caught), std::string::npos) << failure->diagnostic;
    }
    EXPECT_EQ(caught.rfind("the worker pool could not be set up: the thread could not be started for worker thread 1 of 6: ",
                           0),
              0u)
        << caught;
    EXPECT_NE(caught.find("(os error "), std::string::npos) << caught;
    EXPECT_TRUE(threads_in_process_fall_to(before)) << threads_in_process() << " threads, not " << before;

    // The failure does not stay with the process: the next set-up works.
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(6);
    std::atomic<int> count{0};
    run_each(lease, indices_up_to(12), [&](std::uint64_t) { ++count; });
    EXPECT_EQ(count.load(), 12);
}

// Forks, runs `child` there (its result is the exit status) and waits for it without hanging.
template <class Child>
void expect_child_succeeds(Child child, const char* what) {
    const pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        ::unsetenv("CROP_MERGE_STACK_SIZE");
        int status = 1;
        try {
            status = child() ? 0 : 1;
        } catch (...) {
            status = 2;
        }
        ::_exit(status);
    }
    const kernel_test::child_end end = kernel_test::wait_for_child(pid, 60s);
    if (end.hung) {
        ADD_FAILURE() << what << ": the child hung";
        return;
    }
    ASSERT_NE(end.status, -1) << what << ": " << kernel_test::describe_status(end.status);
    EXPECT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0)
        << what << ": child status " << end.status;
}

bool child_run_works(std::uint32_t workers) {
    kernel::worker_pool_lease lease = kernel::set_up_worker_pool(workers);
    std::atomic<std::uint64_t> sum{0};
    run_each(lease, indices_up_to(100), [&](std::uint64_t index) { sum += index; });
    return lease.workers() == workers && sum.load() == 4950;
}

// Gives this process a working pool of 3 workers whose stacks are too large for the C library of
// its forks to hand on to their new workers: a thread sanitizer still counts the parent's threads
// as alive in a child and would take a reused stack for a second thread of the same identity.
void make_parent_pool_of_three() {
    const scoped_env stack("CROP_MERGE_STACK_SIZE", "16777216");
    kernel::worker_pool_lease lease = fresh_pool(3);
    std::atomic<int> count{0};
    run_each(lease, indices_up_to(30), [&](std::uint64_t) { ++count; });
    ASSERT_EQ(count.load(), 30);
}

TEST(WorkerPool, ForkedChildGetsAWorkingPool) {
    make_parent_pool_of_three();
    if (HasFatalFailure()) {
        return;
    }
    expect_child_succeeds([] { return child_run_works(3); }, "same count");
    expect_child_succeeds([] { return child_run_works(5); }, "other count");
    expect_child_succeeds([] { return child_run_works(3) && child_run_works(2) && child_run_works(3); },
                          "several calls");
    // The parent's own pool is untouched by all this.
    EXPECT_TRUE(child_run_works(3));
}

// Forks a child that is pid 1 of a new pid namespace, runs `child` there and waits for it without
// hanging. Returns "works", or what went wrong: "refused <errno>" when the namespace cannot be made.
// The child ends when the calling process does: a pid 1 ignores every signal that would end it
// otherwise, from its own namespace. A process makes a new pid namespace only once.
template <class Child>
std::string run_as_pid_one(Child child, std::chrono::steady_clock::duration deadline) {
    if (::unshare(CLONE_NEWPID) != 0) {
        return "refused " + std::to_string(errno);
    }
    const pid_t pid = ::fork();
    if (pid == -1) {
        return "fork failed: " + std::string(std::strerror(errno));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        int status = 3;
        if (::getpid() == 1) {
            try {
                status = child() ? 0 : 1;
            } catch (...) {
                status = 2;
            }
        }
        ::_exit(status);
    }
    const kernel_test::child_end end = kernel_test::wait_for_child(pid, deadline);
    if (end.hung) {
        return "hung";
    }
    if (end.status != -1 && WIFEXITED(end.status) && WEXITSTATUS(end.status) <= 3) {
        const char* outcomes[] = {"works", "wrong result", "threw", "not pid 1"};
        return outcomes[WEXITSTATUS(end.status)];
    }
    return kernel_test::describe_status(end.status);
}

// A pid 1 makes a pool of 3 workers; pid 1 of a namespace inside its own, which has the same pid,
// runs `descendant`. The namespaces are made in a child, so that this process's later forks stay in
// its own. Returns one line for the descendant and one for the maker.
template <class Descendant>
std::string pid_one_descendant_report(Descendant descendant) {
    int report[2];
    if (::pipe(report) != 0 || ::fcntl(report[0], F_SETFL, O_NONBLOCK) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == -1) {
        return "fork failed";
    }
    if (pid == 0) {
        ::close(report[0]);
        ::unsetenv("CROP_MERGE_STACK_SIZE");
        auto write_line = [&](const std::string& line) {
            const std::string text = line + '\n';
            [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
        };
        const std::string maker = run_as_pid_one([&] {
            if (!child_run_works(3)) {
                return false;
            }
            write_line("descendant: " + run_as_pid_one([&] {
#if defined(__SANITIZE_THREAD__)
                // The C library hands the stacks of the maker's workers on to new workers of the
                // same stack size, and the thread sanitizer, which counts those workers as alive
                // here still, takes such a worker for a second thread of the same identity.
                ::setenv("CROP_MERGE_STACK_SIZE", "33558528", 1);
#endif
                return descendant();
            }, 20s));
            return true;
        }, 60s);
        write_line("maker: " + maker);
        ::_exit(0);
    }
    ::close(report[1]);
    const kernel_test::child_end end = kernel_test::wait_for_child(pid, 90s);
    std::string lines;
    char buffer[512];
    for (ssize_t got = 0; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        lines.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(report[0]);
    if (end.hung || end.status == -1 || !WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
        lines += "namespaces' parent: " + (end.hung ? std::string("hung") : kernel_test::describe_status(end.status));
    }
    return lines;
}

TEST(WorkerPool, ForkedPidOneOfANewerNamespaceGetsAWorkingPool) {
    make_parent_pool_of_three();
    if (HasFatalFailure()) {
        return;
    }
    // The descendant's first set-up finds the maker's pool of 3 workers, then it sets up another.
    const std::pair<const char*, std::vector<std::uint32_t>> cases[] = {
        {"same count first", {3, 5}},
        {"other count first", {5, 3}},
    };
    bool first = true;
    for (const auto& [what, counts] : cases) {
        const std::vector<std::uint32_t> calls = counts;
        const std::string report = pid_one_descendant_report(
            [calls] { return std::all_of(calls.begin(), calls.end(), [](std::uint32_t n) { return child_run_works(n); }); });
        if (const std::size_t refused = report.find("refused "); first && refused != std::string::npos) {
            const int error = std::atoi(report.c_str() + refused + 8);
            GTEST_SKIP() << "unshare(CLONE_NEWPID) is refused here: " << std::strerror(error) << " (errno " << error
                         << ")";
        }
        first = false;
        EXPECT_EQ(report, "descendant: works\nmaker: works\n") << what;
    }
    // The parent's own pool is untouched by all this.
    EXPECT_TRUE(child_run_works(3));
}

}  // namespace
