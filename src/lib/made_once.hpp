// made_once: a process-wide value made at its first use, under the interpreter lock, by a set-up
// that may run Python code; it holds no lock of its own, so neither a nested use nor a fork can
// leave a thread waiting for ever.
#pragma once

#include <Python.h>

#include <pthread.h>
#include <time.h>

#include <cstdint>

#include "kernel/process_lock.hpp"

namespace native {

template <class value_type>
class made_once {
public:
    using discard_type = void (*)(value_type*);

    // `discard` lets go of a value made in vain, when a nested use stored one first.
    constexpr explicit made_once(discard_type discard = nullptr) noexcept : discard_(discard) {}
    made_once(const made_once&) = delete;
    made_once& operator=(const made_once&) = delete;

    // The stored value, or the one that `make` makes now: make() runs with the interpreter lock
    // held and returns null with a Python exception set on failure, in which case nothing is
    // stored and the next use tries again. Everything here is guarded by the interpreter lock.
    // While another thread of this process is making the value, this one lets go of the
    // interpreter lock and waits for it, since the maker needs the lock back whenever its Python
    // code has let it go. A nested use on the thread that is making the value (Python code of
    // the set-up, a signal handler during it) makes one itself rather than wait for itself; so
    // does a forked child whose maker stayed behind in the parent, which it knows by the fork
    // generation and never by the process id, which a child may share with its parent.
    template <class maker_type>
    value_type* get(maker_type&& make) {
        while (value_ == nullptr && maker_.is_another_thread()) {
            wait_a_moment();
        }
        if (value_ != nullptr) {
            return value_;
        }
        const maker_mark mark(maker_);
        value_type* made = make();
        if (made == nullptr) {
            return nullptr;
        }
        if (value_ != nullptr) {
            if (discard_ != nullptr) {
                discard_(made);
            }
            return value_;
        }
        value_ = made;
        return made;
    }

private:
    // Who is making the value: a thread of the process of that fork generation, if any.
    struct maker {
        bool making = false;
        std::uint64_t generation = 0;
        pthread_t thread{};

        bool is_another_thread() const noexcept {
            return making && generation == kernel::fork_generation() && pthread_equal(thread, pthread_self()) == 0;
        }
    };

    // Marks the calling thread as the maker for a scope, which a forced unwind ends too, and puts
    // back whatever mark was there before.
    class maker_mark {
    public:
        explicit maker_mark(maker& current) noexcept : current_(current), before_(current) {
            current_ = {true, kernel::fork_generation(), pthread_self()};
        }
        ~maker_mark() { current_ = before_; }
        maker_mark(const maker_mark&) = delete;
        maker_mark& operator=(const maker_mark&) = delete;

    private:
        maker& current_;
        const maker before_;
    };

    static void wait_a_moment() {
        constexpr timespec moment{0, 1'000'000};  // 1 ms
        Py_BEGIN_ALLOW_THREADS
        nanosleep(&moment, nullptr);
        Py_END_ALLOW_THREADS
    }

    value_type* value_ = nullptr;
    maker maker_{};
    discard_type discard_;
};

// The discard of a made_once that holds a Python object.
template <class object_type>
void release_made_object(object_type* object) {
    Py_DECREF(reinterpret_cast<PyObject*>(object));
}

}  // namespace native
