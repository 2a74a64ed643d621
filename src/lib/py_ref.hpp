// py_ref: the RAII owner of one Python reference, so that no early return can leak one.
#pragma once

#include <Python.h>

#include <utility>

namespace native {

class py_ref {
public:
    py_ref() noexcept = default;
    py_ref(py_ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    py_ref& operator=(py_ref&& other) {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    py_ref(const py_ref&) = delete;
    py_ref& operator=(const py_ref&) = delete;
    // Dropping a reference can run Python code (a __del__, a finaliser), and with it a wait for the
    // interpreter lock that ends the thread by pthread_exit: its forced unwind must be able to
    // pass, so these are not noexcept.
    ~py_ref() noexcept(false) { reset(); }

    // Takes over a reference the caller owns (a new reference from the C API); null stays empty.
    static py_ref steal(PyObject* object) noexcept { return py_ref(object); }
    // Takes a reference of its own to an object the caller only borrows.
    static py_ref borrow(PyObject* object) noexcept {
        Py_XINCREF(object);
        return py_ref(object);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    // Gives the reference up to the caller, who must drop it or hand it on.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    // A thread that the interpreter ends by pthread_exit (a daemon thread that wants the lock back
    // during finalisation) unwinds without the interpreter lock: it must not touch a reference
    // count then, and leaves the reference to the ending process.
    void reset() {
        PyObject* object = std::exchange(object_, nullptr);
        if (object != nullptr && PyGILState_Check() != 0) {
            Py_DECREF(object);
        }
    }

private:
    explicit py_ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

}  // namespace native
