// made_once: a process-wide value made once under the interpreter lock, never while it is held
// by a waiting thread, and made again on the next use after a failed attempt.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

namespace native {

template <class value_type>
class made_once {
public:
    constexpr made_once() noexcept = default;
    made_once(const made_once&) = delete;
    made_once& operator=(const made_once&) = delete;

    // The stored value, or the one that `make` returns now: make() runs with the interpreter lock
    // and the guard held and returns null with a Python exception set on failure, in which case
    // nothing is stored. A thread that has to wait for the guard lets go of the interpreter lock
    // while it waits, so a maker that runs Python code (imports) and drops the lock meanwhile
    // cannot deadlock with it.
    template <class maker_type>
    value_type* get(maker_type&& make) {
        if (value_type* ready = value_.load(std::memory_order_acquire)) {
            return ready;
        }
        Py_BEGIN_ALLOW_THREADS
        guard_.lock();
        Py_END_ALLOW_THREADS
        const std::lock_guard hold(guard_, std::adopt_lock);
        if (value_type* ready = value_.load(std::memory_order_acquire)) {
            return ready;
        }
        value_type* made = make();
        if (made != nullptr) {
            value_.store(made, std::memory_order_release);
        }
        return made;
    }

    // The value if it has been made, without waiting.
    value_type* peek() const noexcept { return value_.load(std::memory_order_acquire); }

private:
    std::atomic<value_type*> value_{nullptr};
    std::mutex guard_;
};

}  // namespace native
