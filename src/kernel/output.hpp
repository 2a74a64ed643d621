// Writing a whole run of bytes to a file descriptor, for the diagnostics and the progress bar.
#pragma once

#include <string_view>

namespace kernel {

// Writes every byte of `bytes` to `fd`, going on after interrupted and partial writes. A
// descriptor that refuses them ends the write quietly: neither a diagnostic nor a frame of the
// progress bar may fail what it reports on.
void write_all(int fd, std::string_view bytes) noexcept;

}  // namespace kernel
