// Converting the failures that end a call: internal_failure into PanicException (a class made
// once per process, derived from BaseException only), memory failures into MemoryError.
#include "failures.hpp"

#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/failure.hpp"
#include "kernel/kernel.hpp"
#include "made_once.hpp"
#include "py_ref.hpp"

namespace native {

namespace {

constexpr const char* generic_failure_message = "internal failure without a message";

made_once<PyObject> panic_exception_class{release_made_object<PyObject>};

PyObject* make_panic_exception_class() {
    // Not a module attribute: the class belongs to the process, not to one module object.
    return PyErr_NewExceptionWithDoc(
        "_native.PanicException",
        "An internal failure that ended a call of _native; its argument is the failure's message. "
        "Derived from BaseException, so that handlers for Exception do not swallow it.",
        PyExc_BaseException, nullptr);
}

// A step of making or raising PanicException failed: the exception that stopped it (a
// RecursionError, a MemoryError, whatever the class's own __init__ raised) is the call's.
void report_failed_raise() {
    if (PyErr_Occurred() == nullptr) {
        PyErr_NoMemory();
    }
}

void raise_panic_exception(const std::string& message) {
    PyObject* panic_exception = panic_exception_class.get(make_panic_exception_class);
    if (panic_exception == nullptr) {
        report_failed_raise();
        return;
    }
    const std::string_view text = message.empty() ? std::string_view(generic_failure_message) : message;
    const py_ref argument = py_ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!argument) {
        report_failed_raise();
        return;
    }
    const py_ref instance = py_ref::steal(PyObject_CallOneArg(panic_exception, argument.get()));
    if (!instance) {
        report_failed_raise();
        return;
    }
    PyErr_SetObject(panic_exception, instance.get());
}

// Not one of the system's own failures: it gets the diagnostic that raising one writes. When
// memory runs out on the way, that is the failure kept.
void keep_foreign_failure(caught_failure& caught, const char* what, const std::source_location& where) noexcept {
    try {
        std::string message = what;
        kernel::write_failure_diagnostic(message.empty() ? generic_failure_message : message, where);
        caught = {caught_failure::kind::internal, std::move(message), 0};
    } catch (const std::bad_alloc&) {
        caught = {caught_failure::kind::memory, {}, 0};
    }
}

}  // namespace

void keep_current_failure(caught_failure& caught, const std::source_location& where) noexcept {
    try {
        throw;
    } catch (kernel::internal_failure& failure) {
        // Its diagnostic was written when it was raised.
        caught = {caught_failure::kind::internal, std::move(failure.message), 0};
    } catch (const kernel::memory_failure& failure) {
        // The process goes on: the caller can free memory and try again.
        caught = {caught_failure::kind::memory, {}, failure.requested_bytes};
    } catch (const std::bad_alloc&) {
        caught = {caught_failure::kind::memory, {}, 0};
    } catch (const std::exception& failure) {
        keep_foreign_failure(caught, failure.what(), where);
    } catch (...) {
        keep_foreign_failure(caught, generic_failure_message, where);
    }
}

void raise_caught_failure(const caught_failure& caught) {
    if (caught.what == caught_failure::kind::internal) {
        raise_panic_exception(caught.message);
    } else if (caught.requested_bytes > 0) {
        PyErr_Format(PyExc_MemoryError, "memory allocation of %llu bytes failed",
                     static_cast<unsigned long long>(caught.requested_bytes));
    } else {
        PyErr_NoMemory();
    }
}

}  // namespace native
