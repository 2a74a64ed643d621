// Test helper: a raw-mode pseudo-terminal whose output is collected on a thread of its own.
#pragma once

#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

namespace kernel_test {

// The terminal side is fd(); what is written there is read off the other side at once, so that
// a writer never blocks on a full buffer. Raw mode keeps the bytes as written.
class pseudo_terminal {
public:
    // `columns` 0 leaves the width unknown.
    explicit pseudo_terminal(unsigned short columns = 0) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        if (::openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        termios mode{};
        ::tcgetattr(slave_, &mode);
        ::cfmakeraw(&mode);
        ::tcsetattr(slave_, TCSANOW, &mode);
        reader_ = std::thread([this] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(master_, buffer, sizeof buffer)) > 0) {
                const std::lock_guard hold(lock_);
                received_.append(buffer, static_cast<std::size_t>(got));
            }
        });
    }
    ~pseudo_terminal() { close_and_collect(); }
    pseudo_terminal(const pseudo_terminal&) = delete;
    pseudo_terminal& operator=(const pseudo_terminal&) = delete;

    int fd() const { return slave_; }

    // Closes the terminal side and returns everything written there. Every other descriptor of
    // the terminal side must be closed first, or the reader never sees the end.
    std::string close_and_collect() {
        if (slave_ >= 0) {
            ::close(slave_);
            slave_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
        const std::lock_guard hold(lock_);
        return received_;
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::thread reader_;
    std::mutex lock_;
    std::string received_;
};

}  // namespace kernel_test
