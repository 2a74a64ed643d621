// The merging kernel's public face: the owned float types, the failures that end a call,
// and the entry point multithreaded_merging. Nothing here knows about Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <span>
#include <string>

namespace kernel {

// The failure that aborts a call. Raised only through raise_internal_failure (failure.hpp),
// which has already written the diagnostic on standard error by the time this is thrown.
struct internal_failure {
    std::string message;
};

// A buffer of the system's own could not be obtained: the allocation was refused, or its
// size does not fit the address space. requested_bytes saturates at UINT64_MAX.
struct memory_failure {
    std::uint64_t requested_bytes;
};

namespace detail {
[[noreturn]] void raise_index_failure(const char* what, std::size_t index, std::size_t length,
                                      const std::source_location& where);
}

// An owned block of doubles, obtained through the one checked allocation path. An empty
// buffer holds no memory at all.
class double_buffer {
public:
    double_buffer() noexcept = default;
    // Uninitialised storage for `count` doubles; throws memory_failure.
    explicit double_buffer(std::size_t count);
    double_buffer(double_buffer&& other) noexcept;
    double_buffer& operator=(double_buffer&& other) noexcept;
    double_buffer(const double_buffer&) = delete;
    double_buffer& operator=(const double_buffer&) = delete;
    ~double_buffer();

    double* data() noexcept { return data_; }
    const double* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }

    // Grows (or shrinks) to `count` doubles, keeping the common prefix; throws memory_failure.
    void resize(std::size_t count);

private:
    double* data_ = nullptr;
    std::size_t size_ = 0;
};

// An owned one-dimensional array of 64-bit floats; every read is checked against its size.
class float_vector {
public:
    float_vector() noexcept = default;
    explicit float_vector(std::span<const double> values);
    float_vector(std::initializer_list<double> values);

    std::size_t size() const noexcept { return values_.size(); }
    std::span<const double> values() const noexcept { return {values_.data(), values_.size()}; }

    double at(std::size_t index, const std::source_location& where = std::source_location::current()) const {
        if (index >= values_.size()) {
            detail::raise_index_failure("element", index, values_.size(), where);
        }
        return values_.data()[index];
    }

private:
    double_buffer values_;
};

// An owned two-dimensional array of 64-bit floats, read by (row, column); every read is checked
// against its shape. Element (r, c) lies at origin + r * row_step + c * column_step of its buffer,
// so a copy may keep the memory order of whatever it was copied from.
class float_matrix {
public:
    float_matrix() noexcept = default;
    // A row-major matrix over `storage`, which must hold rows * columns doubles.
    float_matrix(double_buffer storage, std::size_t rows, std::size_t columns) noexcept;
    // A matrix over `storage` with the given layout, in elements; every element must lie inside it.
    float_matrix(double_buffer storage, std::size_t rows, std::size_t columns, std::ptrdiff_t origin,
                 std::ptrdiff_t row_step, std::ptrdiff_t column_step) noexcept;

    std::size_t rows() const noexcept { return rows_; }
    std::size_t columns() const noexcept { return columns_; }

    double at(std::size_t row, std::size_t column,
              const std::source_location& where = std::source_location::current()) const {
        if (row >= rows_) {
            detail::raise_index_failure("row", row, rows_, where);
        }
        if (column >= columns_) {
            detail::raise_index_failure("column", column, columns_, where);
        }
        return storage_.data()[origin_ + static_cast<std::ptrdiff_t>(row) * row_step_ +
                               static_cast<std::ptrdiff_t>(column) * column_step_];
    }

    // True when the elements lie in row-major order from the start of the buffer.
    bool is_row_major() const noexcept;
    // Hands the buffer on (for a row-major matrix, its elements in order); the matrix is left empty.
    double_buffer take_storage() && noexcept;

private:
    double_buffer storage_;
    std::size_t rows_ = 0;
    std::size_t columns_ = 0;
    std::ptrdiff_t origin_ = 0;
    std::ptrdiff_t row_step_ = 0;
    std::ptrdiff_t column_step_ = 0;
};

// A read-only view of one row of a matrix; reads are checked like the matrix's own.
struct row_view {
    const float_matrix& matrix;
    std::size_t row;

    std::size_t size() const noexcept { return matrix.columns(); }
    double at(std::size_t column, const std::source_location& where = std::source_location::current()) const {
        return matrix.at(row, column, where);
    }
};

// Trims every row's points against its connected rows on a pool of `num_threads` workers
// (0: the pool's default) and returns the surviving points as a row-major matrix with the
// width of points_in_rows. Throws internal_failure or memory_failure, so the calling thread must
// have made its per-thread failure state first (prepare_thread_for_failures, failure_state.hpp).
float_matrix multithreaded_merging(const float_matrix& connected_crop_rows, const float_matrix& points_in_rows,
                                   const float_matrix& row_information, double tolerance,
                                   std::uint32_t num_threads);

}  // namespace kernel
