// NumPy's C API for this module: its headers, set up to call through the one table that
// require_numpy_api loads, and the loader itself.
#pragma once

#include <Python.h>

// Every file uses the table under this name; only numpy_api.cpp defines it. import_array() is
// never used: the loader below does its work with this module's own checks and messages.
#define PY_ARRAY_UNIQUE_SYMBOL crop_merge_numpy_api_table
#ifndef CROP_MERGE_DEFINES_NUMPY_API_TABLE
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace native {

// Makes NumPy's array API table usable, loading it at the first use in the process; every NumPy
// macro may be used after it returns. Needs the interpreter lock. A load that fails stores
// nothing, so the next use tries again; the failure is raised as kernel::internal_failure
// "Failed to access NumPy array API capsule: <the Python exception that stopped the load>".
void require_numpy_api();

}  // namespace native
