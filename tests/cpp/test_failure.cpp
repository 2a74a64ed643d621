// Tests of the failure diagnostic: its layout on standard error, the once-only note, backtraces,
// and the source positions that the kernel's failures report.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string_view>
#include <source_location>
#include <string>
#include <thread>
#include <vector>

#include "failure_capture.hpp"
#include "kernel/failure.hpp"
#include "kernel/geometry.hpp"
#include "kernel/keys.hpp"
#include "kernel/merge.hpp"
#include "kernel/trimming.hpp"
#include "matrix_builder.hpp"

namespace {

// Provokes kernel failures and checks the exact text that reaches standard error. Most tests pass
// a lambda to run_in_child, which forks, collects the child's output and returns it with the exit
// status. Expectations run in the parent, because one that failed in the child would be lost with
// that process. The text is compared whole with strings built from header and note, or eaten from
// the front by the take functions. Children inherit the note's state through fork, so a test asks
// note_still_unwritten before it insists on the note.
struct child_result {
    pid_t pid = -1;
    int exit_status = -1;
    std::string stderr_text;
};

// Whether the note on backtraces is still unwritten in this process. ctest runs every test in a
// process of its own, in which nothing was raised before; a run of the whole executable has
// written the note in an earlier test, and its children inherit that.
bool note_still_unwritten() { return testing::UnitTest::GetInstance()->test_to_run_count() == 1; }

// Runs `body` in a child process, which inherits the note's state but keeps what it writes to
// itself, and returns what the child wrote on standard error.
child_result run_in_child(const std::function<void()>& body) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe failed";
        // The default result keeps exit_status at -1, so a caller's check for 0 stops its test.
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_ends[0]);
        ::dup2(pipe_ends[1], STDERR_FILENO);
        ::close(pipe_ends[1]);
        // An exception that left the child's branch would unwind into the forked copy of the test
        // runner, which would carry on as a second run. _exit also skips exit handlers and stdio
        // flushing, so output buffered by the parent before the fork is not written twice.
        try {
            body();
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    child_result result;
    result.pid = pid;
    char chunk[4096];
    // End of file arrives only when no write end is open, which is why the parent closes its own
    // copy first. Draining the pipe before waitpid matters too: a child with more output than the
    // pipe holds would block, and the parent would wait forever.
    for (;;) {
        const ssize_t got = ::read(pipe_ends[0], chunk, sizeof chunk);
        if (got <= 0) break;
        result.stderr_text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code and is reported as -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Meant for use inside a child: a wrong outcome ends the process with a code of its own, 4 for a
// changed message and 5 for a return without a throw. Code 3 from run_in_child means that some
// other exception escaped.
void raise_and_catch(const std::string& message, const std::source_location& where) {
    try {
        kernel::raise_internal_failure(message, where);
    } catch (const kernel::internal_failure& failure) {
        if (failure.message != message) std::_Exit(4);
        return;
    }
    std::_Exit(5);  // raise_internal_failure returned
}

const std::string note =
    "note: run with `CROP_MERGE_BACKTRACE=1` environment variable to display a backtrace\n";

std::string header(pid_t thread_id, const std::source_location& where) {
    return "\nthread '<unnamed>' (" + std::to_string(thread_id) + ") panicked at " + where.file_name() + ":" +
           std::to_string(where.line()) + ":" + std::to_string(where.column()) + ":\n";
}

// Consumes `prefix` from the front of `text`.
bool take(std::string_view& text, std::string_view prefix) {
    // substr clamps to the length of the text, so a prefix longer than what is left compares
    // unequal instead of throwing. On a mismatch the text stays as it was.
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Takes the whole run of leading digits, so "12:3" becomes ":3". Without a leading digit it
// returns false and removes nothing.
bool take_number(std::string_view& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    text.remove_prefix(digits);
    return digits > 0;
}

// Consumes one header line, "\nthread '<unnamed>' (<id>) panicked at <file>:<line>:<column>:\n".
bool take_header(std::string_view& text, std::string_view file) {
    // The chain stops at the first piece that doesn't match, but the pieces before it stay
    // consumed.
    return take(text, "\nthread '<unnamed>' (") && take_number(text) && take(text, ") panicked at ") &&
           take(text, file) && take(text, ":") && take_number(text) && take(text, ":") && take_number(text) &&
           take(text, ":\n");
}

TEST(failure_diagnostic, layout_and_the_note_once_per_process) {
    // The two positions are on different lines, so swapped or repeated headers would show. They
    // are taken outside the lambda because the parent needs the same values to build the expected
    // text.
    const std::source_location first = std::source_location::current();
    const std::source_location second = std::source_location::current();
    const child_result child = run_in_child([&] {
        ::unsetenv("CROP_MERGE_BACKTRACE");
        raise_and_catch("first failure", first);
        raise_and_catch("second failure", second);
    });
    ASSERT_EQ(child.exit_status, 0);
    // The child is single-threaded, so its one thread's id is its process id.
    const std::string with_note =
        header(child.pid, first) + "first failure\n" + note + header(child.pid, second) + "second failure\n";
    if (note_still_unwritten()) {
        EXPECT_EQ(child.stderr_text, with_note);
    } else {
        const std::string without_note =
            header(child.pid, first) + "first failure\n" + header(child.pid, second) + "second failure\n";
        EXPECT_TRUE(child.stderr_text == with_note || child.stderr_text == without_note) << child.stderr_text;
    }
    // The expected headers are built from file_name() itself, so only this check pins the spelling
    // of the path.
    EXPECT_STREQ(first.file_name(), "tests/cpp/test_failure.cpp");
}

TEST(failure_diagnostic, backtrace_setting) {
    struct setting_case {
        const char* value;
        bool backtrace;
    };
    // "0" is the one value here that turns the backtrace off.
    const setting_case cases[] = {{"0", false}, {"1", true}, {"short", true}, {"full", true}};
    for (const auto& c : cases) {
        const child_result child = run_in_child([&] {
            ::setenv("CROP_MERGE_BACKTRACE", c.value, 1);
            raise_and_catch("with a setting", std::source_location::current());
        });
        ASSERT_EQ(child.exit_status, 0) << c.value;
        EXPECT_EQ(child.stderr_text.find("\nwith a setting\n") != std::string::npos, true) << c.value;
        EXPECT_EQ(child.stderr_text.find("stack backtrace:\n") != std::string::npos, c.backtrace) << c.value;
        // With a backtrace the note must be absent, whatever ran before. With "0" it is certain to
        // appear only if no earlier test wrote it. Each child is forked from the parent, so the
        // note written for "0" doesn't use it up for later cases.
        if (c.backtrace || note_still_unwritten()) {
            EXPECT_EQ(child.stderr_text.find(note) != std::string::npos, !c.backtrace) << c.value;
        }
    }
}

TEST(failure_diagnostic, whole_diagnostics_never_interleave) {
    constexpr int thread_count = 4;
    constexpr int per_thread = 25;
    const child_result child = run_in_child([] {
        ::unsetenv("CROP_MERGE_BACKTRACE");
        std::vector<std::thread> threads;
        for (int t = 0; t < thread_count; ++t) {
            // t is captured by value because the loop changes it while the threads run.
            threads.emplace_back([t] {
                for (int k = 0; k < per_thread; ++k) {
                    kernel::write_failure_diagnostic("message " + std::to_string(t) + "." + std::to_string(k),
                                                     std::source_location::current());
                }
            });
        }
        for (auto& thread : threads) thread.join();
    });
    ASSERT_EQ(child.exit_status, 0);
    // Every diagnostic must come out whole: header, message line, perhaps the note.
    int blocks = 0;
    std::string_view rest = child.stderr_text;
    // A diagnostic cut into by another breaks the pattern and ends the loop early, which the
    // checks on the leftover text and on the count of 4 * 25 = 100 blocks then report.
    while (!rest.empty() && take_header(rest, "tests/cpp/test_failure.cpp") && take(rest, "message ") &&
           take_number(rest) && take(rest, ".") && take_number(rest) && take(rest, "\n")) {
        // The result is ignored because the note may follow any one block, whichever thread came
        // first.
        take(rest, note);
        ++blocks;
    }
    EXPECT_EQ(rest, "");
    EXPECT_EQ(blocks, thread_count * per_thread);
    // Both searches give npos when there is no note and the same position when there is one; they
    // differ only for two or more.
    EXPECT_EQ(child.stderr_text.find(note), child.stderr_text.rfind(note));  // never more than one note
    if (note_still_unwritten()) {
        EXPECT_NE(child.stderr_text.find(note), std::string::npos);
    }
}

TEST(failure_diagnostic, kernel_failures_name_their_source_file) {
    // These inputs are deliberately too narrow or too short, so that each call below fails inside
    // the kernel.
    const kernel::float_matrix two_columns = kernel_test::matrix_of({{0.0, 1.0}});
    const kernel::float_matrix no_columns = kernel_test::filled_matrix(1, 0, 0.0);
    const kernel::float_vector short_tail{1.0, 2.0};
    kernel::point_list short_points(3);
    const double short_point[] = {0.0, 0.0, 0.0};
    short_points.append(short_point);
    struct source_case {
        const char* file;
        std::function<void()> action;
    };
    const source_case cases[] = {
        {"src/kernel/merge.cpp",
         [&] { kernel::merge_points_removing_overlap(kernel::row_view{two_columns, 0}, no_columns, no_columns, 0.0); }},
        {"src/kernel/keys.cpp", [&] { kernel::gather_row_points(no_columns, kernel::main_key{}); }},
        {"src/kernel/keys.cpp", [&] { kernel::find_row_information(kernel::float_matrix(), kernel::main_key{}); }},
        {"src/kernel/geometry.cpp", [&] { kernel::find_cut_point(short_tail, short_tail); }},
        {"src/kernel/trimming.cpp",
         [&] { kernel::remove_points_past_center(short_points, kernel::point{}, kernel::point{}, 0.0); }},
    };
    for (const auto& c : cases) {
        const auto failure = kernel_test::capture_failure(c.action);
        ASSERT_TRUE(failure.has_value()) << c.file;
        // take_header shortens only this view, so the full diagnostic is still there for the
        // message search and for the output on failure.
        std::string_view diagnostic = failure->diagnostic;
        EXPECT_TRUE(take_header(diagnostic, c.file)) << failure->diagnostic;
        EXPECT_NE(failure->diagnostic.find("\n" + failure->message + "\n"), std::string::npos);
    }
}

}  // namespace
