// Probe of the emulator: can the child of a process whose other threads are running start a thread?
// qemu-arm 7.2 aborts there on an internal assertion, whatever the program; the script then leaves
// out the tests that do this, and only those, instead of failing on the emulator's fault.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

int main() {
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) {
            ::usleep(1000);
        }
    });
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::thread child_thread([] {});
        child_thread.join();
        ::_exit(0);
    }
    int status = 1;
    const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
    stop.store(true);
    busy.join();
    const bool works = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("thread in a forked child of a threaded process: %s\n", works ? "works" : "fails");
    return works ? 0 : 1;
}
