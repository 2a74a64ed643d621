// Copying NumPy arrays of any memory layout into owned float_matrix values, calling the kernel,
// and wrapping its result matrix as a NumPy array without a copy.
#include "arrays.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "kernel/failure.hpp"
#include "kernel/kernel.hpp"
#include "made_once.hpp"
#include "numpy_api.hpp"
#include "py_ref.hpp"
#include "python_errors.hpp"

namespace native {

namespace {

constexpr std::int64_t item_bytes = sizeof(double);

// Where a copy that keeps the array's memory order starts in the array's memory, and its layout
// in elements, when the array's elements lie back to back.
struct block_layout {
    std::int64_t first_byte;  // relative to the array's data address; never positive
    std::ptrdiff_t origin;
    std::ptrdiff_t row_step;
    std::ptrdiff_t column_step;
};

// An axis of length 0 or 1 never steps, so its stride says nothing about the layout.
bool steps_by(std::int64_t length, std::int64_t stride, std::int64_t expected) noexcept {
    return length <= 1 || stride == expected || stride == -expected;
}

// C order or Fortran order, either axis possibly reversed.
std::optional<block_layout> find_block_layout(std::int64_t rows, std::int64_t columns, std::int64_t row_stride,
                                              std::int64_t column_stride) noexcept {
    std::int64_t row_step = 0;
    std::int64_t column_step = 0;
    if (steps_by(columns, column_stride, item_bytes) && steps_by(rows, row_stride, item_bytes * columns)) {
        column_step = columns <= 1 ? 1 : column_stride / item_bytes;
        row_step = rows <= 1 ? columns : row_stride / item_bytes;
    } else if (steps_by(rows, row_stride, item_bytes) && steps_by(columns, column_stride, item_bytes * rows)) {
        row_step = rows <= 1 ? 1 : row_stride / item_bytes;
        column_step = columns <= 1 ? rows : column_stride / item_bytes;
    } else {
        return std::nullopt;
    }
    const std::int64_t lowest = std::min<std::int64_t>(0, (rows - 1) * row_step) +
                                std::min<std::int64_t>(0, (columns - 1) * column_step);
    return block_layout{lowest * item_bytes, static_cast<std::ptrdiff_t>(-lowest),
                        static_cast<std::ptrdiff_t>(row_step), static_cast<std::ptrdiff_t>(column_step)};
}

// Reads the array's own fields: data address, dimensions and byte strides. Neither the strides
// nor the address need be multiples of 8, so elements are moved with memcpy, never loaded as
// doubles from the array's memory.
kernel::float_matrix copy_array(PyObject* object) {
    auto* array = reinterpret_cast<PyArrayObject*>(object);
    const std::int64_t rows = PyArray_DIM(array, 0);
    const std::int64_t columns = PyArray_DIM(array, 1);
    const std::int64_t row_stride = PyArray_STRIDE(array, 0);
    const std::int64_t column_stride = PyArray_STRIDE(array, 1);
    const char* data = PyArray_BYTES(array);

    const std::size_t count =
        kernel::checked_element_count(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(columns));
    const auto row_count = static_cast<std::size_t>(rows);
    const auto column_count = static_cast<std::size_t>(columns);
    if (count == 0) {
        return kernel::float_matrix(kernel::double_buffer(), row_count, column_count);
    }
    kernel::double_buffer storage(count);
    if (const std::optional<block_layout> block = find_block_layout(rows, columns, row_stride, column_stride)) {
        std::memcpy(storage.data(), data + block->first_byte, count * sizeof(double));
        return kernel::float_matrix(std::move(storage), row_count, column_count, block->origin, block->row_step,
                                    block->column_step);
    }
    double* next = storage.data();
    for (std::int64_t row = 0; row < rows; ++row) {
        const char* row_start = data + row * row_stride;
        for (std::int64_t column = 0; column < columns; ++column) {
            std::memcpy(next++, row_start + column * column_stride, sizeof(double));
        }
    }
    return kernel::float_matrix(std::move(storage), row_count, column_count);
}

// The owner object: keeps the result's buffer alive exactly as long as the result array.
struct result_owner {
    PyObject_HEAD
    kernel::double_buffer buffer;
};

void result_owner_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    std::destroy_at(&reinterpret_cast<result_owner*>(self)->buffer);
    type->tp_free(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

constexpr const char* result_owner_name = "_native.result_owner";

PyType_Slot result_owner_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the buffer of an array that _native returned.")},
    {0, nullptr},
};

PyType_Spec result_owner_spec = {
    result_owner_name, static_cast<int>(sizeof(result_owner)), 0, Py_TPFLAGS_DEFAULT, result_owner_slots,
};

made_once<PyTypeObject> result_owner_type{release_made_object<PyTypeObject>};

PyTypeObject* make_result_owner_type() {
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&result_owner_spec));
}

py_ref make_result_owner(kernel::double_buffer buffer) {
    PyTypeObject* type = result_owner_type.get(make_result_owner_type);
    if (type == nullptr) {
        kernel::raise_internal_failure(std::string("Failed to create the type ") + result_owner_name + ": " +
                                       describe_pending_exception());
    }
    py_ref owner = py_ref::steal(PyType_GenericAlloc(type, 0));
    if (!owner) {
        kernel::raise_internal_failure("Failed to create slice container: " + describe_pending_exception());
    }
    // The allocation is zeroed, which is an empty buffer; the result's buffer takes its place.
    new (&reinterpret_cast<result_owner*>(owner.get())->buffer) kernel::double_buffer(std::move(buffer));
    return owner;
}

// NumPy made no object: its exception is reported as unraisable and the owner let go, which frees
// the buffer, before the failure is raised.
[[noreturn]] void raise_null_array(py_ref& owner) {
    PyErr_WriteUnraisable(nullptr);
    owner.reset();
    kernel::raise_internal_failure("PyObject pointer is null");
}

// Never read: the data address of an empty result must not be null.
double empty_result_data = 0.0;

PyObject* wrap_result(kernel::float_matrix result) {
    require_numpy_api();
    if (!result.is_row_major()) {
        kernel::raise_internal_failure("the kernel's result matrix is not in row-major order");
    }
    const auto rows = static_cast<npy_intp>(result.rows());
    const auto columns = static_cast<npy_intp>(result.columns());
    py_ref owner = make_result_owner(std::move(result).take_storage());
    double* buffer_data = reinterpret_cast<result_owner*>(owner.get())->buffer.data();

    npy_intp dimensions[2] = {rows, columns};
    npy_intp strides[2] = {0, 0};
    if (rows > 0) {
        strides[0] = columns * static_cast<npy_intp>(sizeof(double));
        strides[1] = sizeof(double);
    }
    PyArray_Descr* descriptor = PyArray_DescrFromType(NPY_DOUBLE);
    if (descriptor == nullptr) {
        raise_null_array(owner);
    }
    // Takes over the descriptor's reference, also when it fails.
    PyObject* array = PyArray_NewFromDescr(&PyArray_Type, descriptor, 2, dimensions, strides,
                                           buffer_data != nullptr ? buffer_data : &empty_result_data,
                                           NPY_ARRAY_WRITEABLE, nullptr);
    if (array == nullptr) {
        raise_null_array(owner);
    }
    // Takes over the owner's reference; it cannot fail on an array that has no base yet.
    PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release());
    return array;
}

}  // namespace

PyObject* merge_held_arrays(PyObject* connected_crop_rows, PyObject* points_in_rows, PyObject* row_information,
                            double tolerance, std::uint32_t num_threads) {
    // Freed in the reverse order on every path: row_information's copy first.
    const kernel::float_matrix connected_copy = copy_array(connected_crop_rows);
    const kernel::float_matrix points_copy = copy_array(points_in_rows);
    const kernel::float_matrix information_copy = copy_array(row_information);

    // The interpreter lock stays held: the workers touch no Python object, and the caller's
    // other threads wait until the call returns.
    kernel::float_matrix result =
        kernel::multithreaded_merging(connected_copy, points_copy, information_copy, tolerance, num_threads);
    return wrap_result(std::move(result));
}

}  // namespace native
