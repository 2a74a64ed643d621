// The entry that CPython calls for merge_points_removing_overlap.
#pragma once

#include <Python.h>

namespace native {

// Fast call with keywords: matches the five arguments, checks and converts them in parameter
// order, runs the body and turns every failure into a Python exception. `self` is null
// (the method is static) and ignored.
PyObject* merge_points_removing_overlap_entry(PyObject* self, PyObject* const* arguments,
                                              Py_ssize_t positional_count, PyObject* keyword_names);

}  // namespace native
