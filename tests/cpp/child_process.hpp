// Test helper: waits for a forked child without letting a hung one hold the test up.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kernel_test {

struct child_end {
    bool hung = false;
    int status = 0;  // -1 when waitpid failed
};

// Waits for `pid` up to `deadline`; one still running then is killed and counts as hung.
inline child_end wait_for_child(pid_t pid, std::chrono::steady_clock::duration deadline) {
    const auto give_up = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (done == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return {true, status};
    }
    return {false, done == pid ? status : -1};
}

inline std::string describe_status(int status) {
    if (status == -1) {
        return "no status: waitpid failed";
    }
    if (WIFEXITED(status)) {
        return "exit status " + std::to_string(WEXITSTATUS(status));
    }
    return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "status " + std::to_string(status);
}

}  // namespace kernel_test
