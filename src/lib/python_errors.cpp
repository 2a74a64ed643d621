// The cast TypeError, the pending exception's capture and restore, and its description.
#include "python_errors.hpp"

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

std::string utf8_text(PyObject* text) {
    const py_ref bytes = py_ref::steal(PyUnicode_AsEncodedString(text, "utf-8", "backslashreplace"));
    if (!bytes) {
        PyErr_Clear();
        return "<text that cannot be shown>";
    }
    return std::string(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

std::string describe_pending_exception() {
    const py_ref exception = take_pending_exception();
    if (!exception) {
        return "SystemError: attempted to fetch exception but none was set";
    }
    std::string description;
    if (const py_ref name = type_qualname(Py_TYPE(exception.get())); name && PyUnicode_Check(name.get())) {
        description = utf8_text(name.get());
    } else {
        PyErr_Clear();
        description = Py_TYPE(exception.get())->tp_name;
    }
    const py_ref text = py_ref::steal(PyObject_Str(exception.get()));
    if (!text) {
        PyErr_Clear();
        return description + ": <exception str() failed>";
    }
    const std::string message = utf8_text(text.get());
    if (!message.empty()) {
        description += ": ";
        description += message;
    }
    return description;
}

}  // namespace native
