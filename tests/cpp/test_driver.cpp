// Tests of multithreaded_merging: the empty and single-row runs, group order, failures, the result's layout, the bar,
// failures in a forked child.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "failure_capture.hpp"
#include "kernel/kernel.hpp"
#include "matrix_builder.hpp"
#include "pseudo_terminal.hpp"
#include "scoped_env.hpp"

namespace {

using namespace std::chrono_literals;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

using kernel_test::child_end;
using kernel_test::describe_status;
using kernel_test::matrix_of;
using kernel_test::wait_for_child;

std::vector<std::vector<double>> rows_of(const kernel::float_matrix& matrix) {
    std::vector<std::vector<double>> rows(matrix.rows());
    for (std::size_t r = 0; r < matrix.rows(); ++r) {
        for (std::size_t c = 0; c < matrix.columns(); ++c) {
            rows[r].push_back(matrix.at(r, c));
        }
    }
    return rows;
}

// Crop rows without connected rows: every row keeps all points of its main_row, so the tests
// see the driver's grouping and order, not the trimming. Main row k has the key (k, 1); points
// carry (key, x, y, a tag) and are interleaved between rows.
constexpr std::size_t point_columns = 6;

std::vector<double> point(double key, double tag) { return {key, 1, tag * 0.5, -tag, tag, key * 100 + tag}; }

kernel::float_matrix field_points() {
    return matrix_of(point_columns, {point(1, 1), point(2, 2), point(1, 3), point(3, 4), point(2, 5), point(1, 6),
                                       point(4, 7), point(3, 8)});
}

std::vector<std::vector<double>> points_of(double key) {
    std::vector<std::vector<double>> points;
    for (const auto& row : rows_of(field_points())) {
        if (row[0] == key) {
            points.push_back(row);
        }
    }
    return points;
}

// Row information for main rows 1 to `last`; any other main row has none.
kernel::float_matrix field_information(int last) {
    std::vector<std::vector<double>> rows;
    for (int key = 1; key <= last; ++key) {
        rows.push_back({static_cast<double>(key), 0, 0, 0, 1});
    }
    return matrix_of(5, rows);
}

kernel::float_matrix crop_rows(const std::vector<int>& main_keys) {
    std::vector<std::vector<double>> rows;
    for (const int key : main_keys) {
        rows.push_back({0, static_cast<double>(key), 1, nan});
    }
    return matrix_of(4, rows);
}

std::vector<std::vector<double>> expected_groups_in_order(const std::vector<int>& main_keys) {
    std::vector<std::vector<double>> expected;
    for (const int key : main_keys) {
        for (const auto& p : points_of(key)) {
            expected.push_back(p);
        }
    }
    return expected;
}

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// The thread ids named by the failure diagnostics in `output`.
std::vector<long> diagnostic_threads(const std::string& output) {
    std::vector<long> threads;
    const std::string header = "thread '<unnamed>' (";
    for (std::size_t at = output.find(header); at != std::string::npos; at = output.find(header, at + 1)) {
        threads.push_back(std::strtol(output.c_str() + at + header.size(), nullptr, 10));
    }
    return threads;
}

std::string no_match_message(int key) {
    return "no row_information row has the main_row's key (" + std::to_string(key) + ", 1)";
}

TEST(Driver, EmptyRunReadsNothingAndKeepsTheWidth) {
    // Neither of these could be read: too narrow for any key.
    const kernel::float_matrix points = matrix_of(1, {{7}, {8}, {9}});
    const kernel::float_matrix information = matrix_of(2, {{1, 1}});
    for (const std::uint32_t workers : {0u, 1u, 4u}) {
        const kernel::float_matrix result =
            kernel::multithreaded_merging(matrix_of(11, {}), points, information, 0.5, workers);
        EXPECT_EQ(result.rows(), 0u);
        EXPECT_EQ(result.columns(), 1u);
    }
    const kernel::float_matrix wide =
        kernel::multithreaded_merging(matrix_of(11, {}), matrix_of(9, {}), information, 0.5, 2);
    EXPECT_EQ(wide.rows(), 0u);
    EXPECT_EQ(wide.columns(), 9u);
}

TEST(Driver, SingleRowRunsOnTheCallingThreadAndMoreOnWorkers) {
    const kernel::float_matrix result =
        kernel::multithreaded_merging(crop_rows({1}), field_points(), field_information(4), 0.5, 4);
    EXPECT_EQ(rows_of(result), points_of(1));

    struct thread_case {
        std::vector<int> rows;
        std::uint32_t workers;
        bool on_caller;
    };
    const thread_case cases[] = {{{9}, 4, true}, {{9}, 1, true}, {{9, 9}, 4, false}, {{9, 9}, 1, false}};
    for (const thread_case& c : cases) {
        const auto failure = kernel_test::capture_failure([&] {
            kernel::multithreaded_merging(crop_rows(c.rows), field_points(), field_information(4), 0.5, c.workers);
        });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->message, no_match_message(9));
        const std::vector<long> threads = diagnostic_threads(failure->diagnostic);
        ASSERT_FALSE(threads.empty());
        for (const long thread : threads) {
            EXPECT_EQ(thread == thread_id(), c.on_caller) << c.rows.size() << " rows, " << c.workers << " workers";
        }
    }
}

TEST(Driver, OneWorkerKeepsTheRowOrder) {
    const std::vector<int> rows = {3, 1, 4, 2, 1, 2, 3};  // a main_row named several times counts each time
    for (int repeat = 0; repeat < 3; ++repeat) {
        const kernel::float_matrix result =
            kernel::multithreaded_merging(crop_rows(rows), field_points(), field_information(4), 0.5, 1);
        EXPECT_EQ(rows_of(result), expected_groups_in_order(rows));
    }
}

TEST(Driver, ManyWorkersKeepEachGroupWhole) {
    std::vector<int> rows;
    for (int k = 0; k < 200; ++k) {
        rows.push_back(k % 4 + 1);
    }
    const kernel::float_matrix result =
        kernel::multithreaded_merging(crop_rows(rows), field_points(), field_information(4), 0.5, 8);
    const std::vector<std::vector<double>> got = rows_of(result);
    // Walk the result group by group: each must be one main_row's points, complete and in order.
    std::map<int, int> groups_seen;
    std::size_t at = 0;
    while (at < got.size()) {
        const int key = static_cast<int>(got[at][0]);
        const std::vector<std::vector<double>> group = points_of(key);
        ASSERT_LE(at + group.size(), got.size());
        EXPECT_TRUE(std::equal(group.begin(), group.end(), got.begin() + static_cast<std::ptrdiff_t>(at)))
            << "group at " << at;
        at += group.size();
        ++groups_seen[key];
    }
    EXPECT_EQ(groups_seen, (std::map<int, int>{{1, 50}, {2, 50}, {3, 50}, {4, 50}}));
}

TEST(Driver, ResultIsOneRowMajorBlockOfWholePoints) {
    kernel::float_matrix result =
        kernel::multithreaded_merging(crop_rows({2, 3}), field_points(), field_information(4), 0.5, 1);
    ASSERT_EQ(result.rows(), 4u);
    ASSERT_EQ(result.columns(), point_columns);
    EXPECT_TRUE(result.is_row_major());
    std::vector<double> expected;
    for (const auto& p : expected_groups_in_order({2, 3})) {
        expected.insert(expected.end(), p.begin(), p.end());
    }
    const kernel::double_buffer storage = std::move(result).take_storage();
    ASSERT_EQ(storage.size(), expected.size());
    EXPECT_EQ(std::vector<double>(storage.data(), storage.data() + storage.size()), expected);
}

TEST(Driver, NoSurvivingPointIsNoFailure) {
    // Main rows 5 and 6 have row information but no points.
    const kernel::float_matrix result =
        kernel::multithreaded_merging(crop_rows({5, 6, 5}), field_points(), field_information(6), 0.5, 3);
    EXPECT_EQ(result.rows(), 0u);
    EXPECT_EQ(result.columns(), point_columns);
}

TEST(Driver, LowestFailingRowIsTheCallsFailure) {
    // Rows 3 and 7 name main rows without row information.
    const std::vector<int> rows = {1, 2, 3, 13, 4, 1, 2, 17, 3, 4};
    for (const std::uint32_t workers : {1u, 2u, 16u}) {
        const auto failure = kernel_test::capture_failure([&] {
            kernel::multithreaded_merging(crop_rows(rows), field_points(), field_information(4), 0.5, workers);
        });
        ASSERT_TRUE(failure.has_value());
        const std::string& diagnostics = failure->diagnostic;
        EXPECT_EQ(failure->message, no_match_message(13)) << workers << " workers";
        EXPECT_NE(diagnostics.find(no_match_message(13)), std::string::npos);
        if (workers == 16) {
            // Each row is a piece of its own there, so row 7 runs and fails too.
            EXPECT_NE(diagnostics.find(no_match_message(17)), std::string::npos) << diagnostics;
        }
    }
    // A failed call leaves nothing behind for the next.
    const kernel::float_matrix result =
        kernel::multithreaded_merging(crop_rows({1, 4}), field_points(), field_information(4), 0.5, 16);
    EXPECT_EQ(result.rows(), 4u);
}

// Points so wide that no buffer can hold one: every column is the same number, so the matrix
// itself needs only one.
kernel::float_matrix unholdable_points(double key) {
    kernel::double_buffer storage(1);
    storage.data()[0] = key;
    const std::size_t columns = std::numeric_limits<std::size_t>::max() / sizeof(double) + 1;
    return kernel::float_matrix(std::move(storage), 2, columns, 0, 0, 0);
}

TEST(Driver, MemoryFailureOfARowReachesTheCaller) {
    const kernel::float_matrix information = matrix_of(5, {{1, 0, 0, 0, 1}});
    for (const std::size_t rows : {1u, 5u}) {
        std::optional<std::uint64_t> requested;
        try {
            kernel::multithreaded_merging(crop_rows(std::vector<int>(rows, 1)), unholdable_points(1), information, 0.5,
                                          4);
        } catch (const kernel::memory_failure& failure) {
            requested = failure.requested_bytes;
        }
        ASSERT_TRUE(requested.has_value()) << rows << " rows";
        EXPECT_GT(*requested, std::uint64_t{std::numeric_limits<std::size_t>::max() / 2});
    }
}

// Runs `call` with standard error on a pseudo-terminal and returns what it showed there.
template <class Call>
std::string on_terminal_stderr(Call call) {
    const kernel_test::scoped_env term("TERM", "xterm");
    const kernel_test::scoped_env no_color("NO_COLOR", nullptr);
    kernel_test::pseudo_terminal terminal;
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(terminal.fd(), STDERR_FILENO);
    call();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return terminal.close_and_collect();
}

TEST(Driver, BarEndsAtNOfNOnSuccessAndStaysUnfinishedOnFailure) {
    const std::string success = on_terminal_stderr([] {
        kernel::multithreaded_merging(crop_rows({1, 2, 3, 4, 1, 2, 3}), field_points(), field_information(4), 0.5, 3);
    });
    EXPECT_NE(success.find("] 7/7 (0s)"), std::string::npos) << success;
    EXPECT_EQ(success.back(), '\n');

    const std::string failure = on_terminal_stderr([] {
        try {
            kernel::multithreaded_merging(crop_rows({1, 2, 9, 4}), field_points(), field_information(4), 0.5, 1);
        } catch (const kernel::internal_failure&) {
        }
    });
    EXPECT_NE(failure.find("] 1/4 ("), std::string::npos) << "the first row's frame" << failure;
    EXPECT_EQ(failure.find("] 4/4 ("), std::string::npos) << "a final frame after a failure" << failure;
    EXPECT_EQ(failure.find("\r\x1b[K", failure.find("panicked")), std::string::npos) << "a frame after the failure";
    EXPECT_NE(failure.find(no_match_message(9)), std::string::npos);
}

// Standard error on /dev/null for a scope: the fork test makes thousands of failing calls, each
// with its diagnostics and backtraces, and the test log needs none of them.
class stderr_to_dev_null {
public:
    stderr_to_dev_null() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ < 0 || null < 0) {
            ADD_FAILURE() << "standard error could not be put on /dev/null";
        } else {
            ::dup2(null, STDERR_FILENO);
        }
        if (null >= 0) {
            ::close(null);
        }
    }
    ~stderr_to_dev_null() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
    }
    stderr_to_dev_null(const stderr_to_dev_null&) = delete;
    stderr_to_dev_null& operator=(const stderr_to_dev_null&) = delete;

private:
    int saved_ = -1;
};

// Several rows, all without row information: each worker that takes one fails and writes a
// diagnostic, so the diagnostic's lock is taken on many threads.
bool failing_call_fails(std::uint32_t workers) {
    try {
        kernel::multithreaded_merging(crop_rows(std::vector<int>(8, 9)), field_points(), field_information(4), 0.5,
                                      workers);
    } catch (const kernel::internal_failure&) {
        return true;
    }
    return false;
}

// Ends the process when its scope outlasts `limit`: a fork() or a join that never returns would
// otherwise hold CI up to its own timeout.
class watchdog {
public:
    watchdog(std::chrono::seconds limit, const char* what)
        : thread_([this, limit, what] {
              std::unique_lock hold(lock_);
              if (!ended_.wait_for(hold, limit, [this] { return done_; })) {
                  std::printf("%s did not end within %llds\n", what, static_cast<long long>(limit.count()));
                  std::fflush(stdout);
                  std::abort();
              }
          }) {}
    ~watchdog() {
        {
            const std::lock_guard hold(lock_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    watchdog(const watchdog&) = delete;
    watchdog& operator=(const watchdog&) = delete;

private:
    std::mutex lock_;
    std::condition_variable ended_;
    bool done_ = false;  // guarded by lock_
    std::thread thread_;
};

TEST(Driver, ForkedChildReportsFailuresWhileOtherThreadsFailToo) {
#if defined(__SANITIZE_ADDRESS__)
    // That runtime's allocator does not take its own locks around a fork, so a child of threads
    // that allocate can inherit one of them held and hang in its first malloc, whatever the kernel does.
    GTEST_SKIP() << "the address sanitizer's allocator is not safe across a fork of allocating threads";
#endif
#if defined(__SANITIZE_THREAD__)
    constexpr int most_forks = 400;
#else
    constexpr int most_forks = 4000;
#endif
    constexpr auto fork_time = 10s;
    // A child's whole call takes milliseconds; only a lock that nobody in the child will ever
    // release keeps it for seconds.
    constexpr auto child_deadline = 10s;
    constexpr std::uint32_t workers = 4;
    const watchdog bound(120s, "the fork test");

    // Backtraces keep the diagnostic's lock held for long, so a fork often lands while a parent
    // thread holds it.
    const kernel_test::scoped_env backtrace("CROP_MERGE_BACKTRACE", "full");
    const stderr_to_dev_null quiet;
    // Whatever a first failure sets up (the note, the unwinder) is in place before any fork.
    ASSERT_TRUE(failing_call_fails(workers));

    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::atomic<long> calls_without_failure{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < 2; ++k) {
        callers.emplace_back([&] {
            while (!stop.load()) {
                if (!failing_call_fails(workers)) {
                    ++calls_without_failure;
                }
                ++calls;
            }
        });
    }

    int forks = 0;
    int hung = 0;
    int failed = 0;
    int first_failed_status = 0;
    const pid_t parent = ::getpid();
    const auto stop_forking = std::chrono::steady_clock::now() + fork_time;
    // The first hung child settles the outcome; waiting out more deadlines would only slow the failure.
    while (forks < most_forks && hung == 0 && std::chrono::steady_clock::now() < stop_forking) {
        const pid_t pid = ::fork();
        if (pid == -1) {
            ADD_FAILURE() << "fork failed after " << forks << " forks";
            break;
        }
        if (pid == 0) {
            // A hung child must not outlive a parent that died before it could kill it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) {
                ::_exit(3);
            }
            // Stacks larger than any thread of the parent had: the child's C library cannot hand
            // it one of theirs, which a thread sanitizer would still count as in use.
            ::setenv("CROP_MERGE_STACK_SIZE", "67108864", 1);
            ::_exit(failing_call_fails(workers) ? 0 : 1);
        }
        ++forks;
        const child_end end = wait_for_child(pid, child_deadline);
        if (end.hung) {
            ++hung;
        } else if (!WIFEXITED(end.status) || WEXITSTATUS(end.status) != 0) {
            first_failed_status = failed++ == 0 ? end.status : first_failed_status;
        }
    }

    stop = true;
    for (std::thread& caller : callers) {
        caller.join();
    }
    EXPECT_EQ(hung, 0) << "of " << forks << " children, " << hung << " hung in their failing call";
    EXPECT_EQ(failed, 0) << "of " << forks << " children, " << failed << " ended badly, the first with "
                         << describe_status(first_failed_status);
    EXPECT_GT(forks, 0);
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(calls_without_failure.load(), 0) << "of " << calls.load() << " calls in the parent";
}

}  // namespace
