// Writing a whole run of bytes to a file descriptor.
#include "output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kernel {

void write_all(int fd, std::string_view bytes) noexcept {
    const char* next = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        next += written;
        left -= static_cast<std::size_t>(written);
    }
}

}  // namespace kernel
