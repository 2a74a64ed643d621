// Raising an internal_failure: the diagnostic that the raising thread writes on standard error,
// the once-only note on backtraces, and the backtraces themselves.
#include "failure.hpp"

#include <execinfo.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "output.hpp"
#include "process_lock.hpp"

namespace kernel {

namespace {

enum class backtrace_form { none, short_form, full_form };

// Read from the environment anew at each failure. Unset or "0" gives none and exactly "full" gives
// the full form; any other value, such as "1", gives the short one.
backtrace_form requested_backtrace() noexcept {
    const char* setting = std::getenv("CROP_MERGE_BACKTRACE");
    if (setting == nullptr || std::strcmp(setting, "0") == 0) {
        return backtrace_form::none;
    }
    return std::strcmp(setting, "full") == 0 ? backtrace_form::full_form : backtrace_form::short_form;
}

// The short form leaves out the frames of the diagnostic itself and stops after a screenful.
__attribute__((noinline)) void append_backtrace(std::string& text, backtrace_form form) {
    constexpr int most_frames = 128;
    // The count holds only while both functions stay real stack frames, which is why each is
    // marked noinline.
    constexpr int own_frames = 2;  // append_backtrace and write_failure_diagnostic
    constexpr int short_frames = 24;
    void* frames[most_frames];
    const int count = ::backtrace(frames, most_frames);
    // With 40 frames captured, the short form runs from 2 up to 26 and prints 24 of them, numbered
    // from 0. The min keeps first within count on a very shallow stack, so the loop then prints
    // nothing.
    const int first = form == backtrace_form::full_form ? 0 : std::min(own_frames, count);
    const int last = form == backtrace_form::full_form ? count : std::min(count, first + short_frames);
    char** symbols = ::backtrace_symbols(frames, count);
    text += "stack backtrace:\n";
    for (int i = first; i < last; ++i) {
        text += "  ";
        text += std::to_string(i - first);
        text += ": ";
        text += symbols != nullptr ? symbols[i] : "?";
        text += '\n';
    }
    if (last < count) {
        text += "note: some frames were left out; set CROP_MERGE_BACKTRACE=full for the whole backtrace.\n";
    }
    // backtrace_symbols returns one malloc'ed block that holds the strings too, so a single free
    // releases it all; after a failed call it is null, each frame shows as "?" and the free does
    // nothing.
    std::free(symbols);
}

bool note_written = false;  // guarded by process_lock::failure_diagnostic

}  // namespace

__attribute__((noinline)) void write_failure_diagnostic(std::string_view message, const std::source_location& where) {
    const backtrace_form form = requested_backtrace();
    std::string text = "\nthread '<unnamed>' (";
    text += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    text += ") panicked at ";
    text += where.file_name();
    text += ':';
    text += std::to_string(where.line());
    text += ':';
    text += std::to_string(where.column());
    text += ":\n";
    text += message;
    text += '\n';

    // Held until the write is done, so it covers both the test and the setting of note_written as
    // well as the output.
    const process_lock_hold hold(process_lock::failure_diagnostic);
    if (form != backtrace_form::none) {
        append_backtrace(text, form);
    } else if (!note_written) {
        text += "note: run with `CROP_MERGE_BACKTRACE=1` environment variable to display a backtrace\n";
        note_written = true;
    }
    write_all(STDERR_FILENO, text);
}

void raise_internal_failure(std::string message, const std::source_location& where) {
    // Must come before the throw, which moves the message away. The diagnostic lock is already
    // released when unwinding starts.
    write_failure_diagnostic(message, where);
    throw internal_failure{std::move(message)};
}

namespace detail {

void raise_index_failure(const char* what, std::size_t index, std::size_t length, const std::source_location& where) {
    std::string message = "index out of bounds: ";
    message += what;
    message += " index is ";
    message += std::to_string(index);
    message += " but the length is ";
    message += std::to_string(length);
    // Passing where on makes the diagnostic name the place of the failed read; the default
    // argument would name this line instead.
    raise_internal_failure(std::move(message), where);
}

}  // namespace detail

}  // namespace kernel
