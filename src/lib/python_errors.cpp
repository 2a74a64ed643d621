// The cast TypeError, the pending exception's capture and restore, and its description.
#include "python_errors.hpp"

#include <new>
#include <string_view>

namespace native {

py_ref type_qualname(PyTypeObject* type) {
    return py_ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__qualname__"));
}

void raise_cast_error(PyObject* object, PyObject* expected_name) {
    if (object == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%U'", expected_name);
        return;
    }
    const py_ref found = type_qualname(Py_TYPE(object));
    if (!found) {
        return;
    }
    // %S (its str) rather than %U, which would take a name that is not a str on trust.
    PyErr_Format(PyExc_TypeError, "'%S' object is not an instance of '%U'", found.get(), expected_name);
}

void raise_cast_error(PyObject* object, const char* expected_name) {
    const py_ref expected = py_ref::steal(PyUnicode_FromString(expected_name));
    if (!expected) {
        return;
    }
    raise_cast_error(object, expected.get());
}

py_ref take_pending_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return py_ref::steal(PyErr_GetRaisedException());
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return {};
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return py_ref::steal(value);
#endif
}

void restore_pending_exception(py_ref exception) {
    if (!exception) {
        return;
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception.release());
#else
    PyObject* value = exception.release();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

namespace {

// The C++ side of a description, which is built while Python references are held: it reports
// exhausted memory by its result rather than by a throw, which would let those references go
// while it unwinds.
bool append_text(std::string& text, std::string_view more) noexcept {
    try {
        text.append(more);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Appends a str's text as UTF-8; characters that UTF-8 cannot carry come out escaped.
bool append_utf8(std::string& text, PyObject* str) {
    const py_ref bytes = py_ref::steal(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return append_text(text, "<text that cannot be shown>");
    }
    return append_text(text, std::string_view(PyBytes_AS_STRING(bytes.get()),
                                              static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get()))));
}

bool describe(std::string& description, PyObject* exception) {
    if (exception == nullptr) {
        return append_text(description, "SystemError: attempted to fetch exception but none was set");
    }
    bool described = false;
    if (const py_ref name = type_qualname(Py_TYPE(exception)); name && PyUnicode_Check(name.get())) {
        described = append_utf8(description, name.get());
    } else {
        PyErr_Clear();
        described = append_text(description, Py_TYPE(exception)->tp_name);
    }
    if (!described) {
        return false;
    }
    const py_ref text = py_ref::steal(PyObject_Str(exception));
    if (!text) {
        PyErr_Clear();
        return append_text(description, ": <exception str() failed>");
    }
    if (PyUnicode_GET_LENGTH(text.get()) == 0) {
        return true;  // an empty message adds nothing
    }
    return append_text(description, ": ") && append_utf8(description, text.get());
}

}  // namespace

std::string describe_pending_exception() {
    std::string description;
    bool described = false;
    {
        const py_ref exception = take_pending_exception();
        described = describe(description, exception.get());
    }
    if (!described) {
        throw std::bad_alloc();
    }
    return description;
}

}  // namespace native
