// Converting the failures that end a call: internal_failure into PanicException (a class made
// once per process, derived from BaseException only), memory failures into MemoryError.
#include "failures.hpp"

#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <string_view>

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

[[noreturn]] void abort_at_boundary(const std::source_location& where) noexcept {
    kernel::write_failure_diagnostic("uncaught panic at ffi boundary", where);
    std::abort();
}

void raise_panic_exception(const std::string& message, const std::source_location& where) {
    PyObject* panic_exception = panic_exception_class.get(make_panic_exception_class);
    if (panic_exception == nullptr) {
        abort_at_boundary(where);
    }
    const std::string_view text = message.empty() ? std::string_view(generic_failure_message) : message;
    const py_ref argument = py_ref::steal(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!argument) {
        abort_at_boundary(where);
    }
    const py_ref instance = py_ref::steal(PyObject_CallOneArg(panic_exception, argument.get()));
    if (!instance) {
        abort_at_boundary(where);
    }
    PyErr_SetObject(panic_exception, instance.get());
}

}  // namespace

void convert_current_failure(const std::source_location& where) {
    try {
        throw;
    } catch (const kernel::internal_failure& failure) {
        // Its diagnostic was written when it was raised.
        raise_panic_exception(failure.message, where);
    } catch (const kernel::memory_failure& failure) {
        // The process goes on: the caller can free memory and try again.
        PyErr_Format(PyExc_MemoryError, "memory allocation of %llu bytes failed",
                     static_cast<unsigned long long>(failure.requested_bytes));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& failure) {
        // Not one of the system's own failures; it gets the diagnostic that raising one writes.
        const std::string message = failure.what();
        kernel::write_failure_diagnostic(message.empty() ? generic_failure_message : message, where);
        raise_panic_exception(message, where);
    } catch (...) {
        kernel::write_failure_diagnostic(generic_failure_message, where);
        raise_panic_exception(generic_failure_message, where);
    }
}

}  // namespace native
