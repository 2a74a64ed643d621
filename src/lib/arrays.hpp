// The body of the exported function: the held input arrays are copied into owned matrices, the
// kernel runs on the copies, and its result comes back as a NumPy array over the kernel's buffer.
#pragma once

#include <Python.h>

#include <cstdint>

#include "py_ref.hpp"

namespace native {

// Takes over the three held arrays (checked: NumPy arrays, two-dimensional, float64) and returns
// a new reference to the result array. Throws kernel::internal_failure or kernel::memory_failure;
// by then the copies are freed and the three references dropped. Keeps the interpreter lock, and
// runs no Python code before the three copies are made, so the arrays are copied as they were
// when the caller last checked them.
PyObject* merge_held_arrays(py_ref connected_crop_rows, py_ref points_in_rows, py_ref row_information,
                            double tolerance, std::uint32_t num_threads);

}  // namespace native
