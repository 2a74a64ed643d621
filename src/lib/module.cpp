// The module _native as the interpreter sees it: PyInit__native, the multi-phase module
// definition, and the execution slot that adds merge_points_removing_overlap and __all__.
#include <Python.h>

#include <string>

#include "arguments.hpp"
#include "failures.hpp"
#include "kernel/failure.hpp"
#include "py_ref.hpp"
#include "python_errors.hpp"

namespace native {

namespace {

int module_exec(PyObject* module);

// Static (so that __self__ reads None) and never listed in a method table, which refuses
// METH_STATIC: module_exec makes the function from it directly. The doc text is only the text
// signature, so the function has no docstring.
PyMethodDef method_def = {
    "merge_points_removing_overlap",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&merge_points_removing_overlap_entry)),
    METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
    "merge_points_removing_overlap(connected_crop_rows, points_in_rows, row_information, tolerance, num_threads)\n"
    "--\n\n",
};

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// Writable: the interpreter initialises its header.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_native",
    "",  // __doc__ is the empty string, not None
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

bool is_module(PyObject* object) noexcept {
    return Py_TYPE(object) == &PyModule_Type || PyType_IsSubtype(Py_TYPE(object), &PyModule_Type) != 0;
}

// The two steps of the slot whose failure is an internal failure rather than the interpreter's
// exception. The slot notes which one failed and raises it once its references are let go, since a
// reference must not go while the failure unwinds.
enum class slot_failure { none, no_empty_list, append_failed };

// The module's __all__ list, made empty and set when the attribute is missing; empty with a
// Python exception set on failure, and `failure` set where the empty list cannot be made.
py_ref module_all_list(PyObject* module, slot_failure& failure) {
    py_ref all = py_ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (all) {
        if (!PyList_Check(all.get())) {
            raise_cast_error(all.get(), "list");
            return {};
        }
        return all;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
        return {};
    }
    PyErr_Clear();
    all = py_ref::steal(PyList_New(0));
    if (!all) {
        failure = slot_failure::no_empty_list;
        return {};
    }
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) {
        return {};
    }
    return all;
}

// The slot's steps up to the internal failures, which it leaves to `execute`.
int add_function(PyObject* module, slot_failure& failure) {
    if (module == nullptr) {
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
        }
        return -1;
    }
    if (!is_module(module)) {
        raise_cast_error(module, "module");
        return -1;
    }
    py_ref module_name = py_ref::steal(PyModule_GetNameObject(module));
    if (!module_name) {
        return -1;
    }
    const py_ref function = py_ref::steal(PyCMethod_New(&method_def, module, module_name.get(), nullptr));
    module_name.reset();
    if (!function) {
        return -1;
    }
    const py_ref function_name = py_ref::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!function_name) {
        return -1;
    }
    if (!PyUnicode_Check(function_name.get())) {
        raise_cast_error(function_name.get(), "str");
        return -1;
    }
    const py_ref all = module_all_list(module, failure);
    if (!all) {
        return -1;
    }
    // In place on the module's own list object; a subclass's append is not called. __all__ names
    // the function before it is set, so a failure below leaves it named there.
    if (PyList_Append(all.get(), function_name.get()) < 0) {
        failure = slot_failure::append_failed;
        return -1;
    }
    if (PyObject_SetAttr(module, function_name.get(), function.get()) < 0) {
        return -1;
    }
    return 0;
}

int execute(PyObject* module) {
    slot_failure failure = slot_failure::none;
    const int status = add_function(module, failure);
    // Its references are let go by now; the Python exception that explains the failure is pending.
    switch (failure) {
    case slot_failure::none:
        break;
    case slot_failure::no_empty_list:
        PyErr_WriteUnraisable(nullptr);
        kernel::raise_internal_failure("PyObject pointer is null");
    case slot_failure::append_failed:
        kernel::raise_internal_failure("could not append the function's name to __all__: " +
                                       describe_pending_exception());
    }
    return status;
}

int module_exec(PyObject* module) {
    return run_at_boundary<int>(-1, [module] { return execute(module); }, [] {});
}

}  // namespace

}  // namespace native

PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&native::module_def); }
