// The body of the exported function: the held input arrays are copied into owned matrices, the
// kernel runs on the copies, and its result comes back as a NumPy array over the kernel's buffer.
#pragma once

#include <Python.h>

#include <cstdint>

namespace native {

// Copies the three held arrays (checked: NumPy arrays, two-dimensional, float64), runs the kernel
// on the copies and returns a new reference to the result array. The references stay the
// caller's, who drops them once this has returned or failed, so that none goes while a failure
// unwinds. Throws kernel::internal_failure or kernel::memory_failure; by then the copies are
// freed. Keeps the interpreter lock, and runs no Python code before the three copies are made, so
// the arrays are copied as they were when the caller last checked them.
PyObject* merge_held_arrays(PyObject* connected_crop_rows, PyObject* points_in_rows, PyObject* row_information,
                            double tolerance, std::uint32_t num_threads);

}  // namespace native
