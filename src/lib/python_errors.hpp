// Python exceptions as this module raises and reports them: the cast TypeError, taking the
// pending exception out and putting it back, and its one-line description for failure messages.
#pragma once

#include <Python.h>

#include <string>

#include "py_ref.hpp"

namespace native {

// A type's __qualname__ as a new reference, or null with a Python exception set.
py_ref type_qualname(PyTypeObject* type);

// Sets TypeError "'<qualname of the object's type>' object is not an instance of '<expected>'",
// or "'None' is not an instance of '<expected>'" for None. When the type's name cannot be read,
// that failure is the pending exception instead.
void raise_cast_error(PyObject* object, PyObject* expected_name);
void raise_cast_error(PyObject* object, const char* expected_name);

// The pending exception, normalised, taken out of the interpreter's error state (null when none
// is pending), and the way back in. One place for the interpreter versions' different calls.
py_ref take_pending_exception();
void restore_pending_exception(py_ref exception);

// "<qualname of its type>: <str of it>" for the pending exception, which is cleared. With none
// pending, the SystemError that stands in for a failure reported without an exception. Throws
// std::bad_alloc when memory for the text runs out, but only once the exception is let go.
std::string describe_pending_exception();

}  // namespace native
