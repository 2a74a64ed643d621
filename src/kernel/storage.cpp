// The owned storage types: double_buffer on the checked allocation path, float_vector,
// float_matrix and point_list.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "failure.hpp"
#include "kernel.hpp"
#include "points.hpp"

namespace kernel {

namespace {

// Clamps instead of wrapping, so a failure never reports a small size for a huge request. With
// 8-byte doubles the limit is 2^61 - 1, and a count of 2^61 gives 2^64 - 1.
constexpr std::uint64_t saturated_bytes(std::uint64_t count) noexcept {
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / sizeof(double);
    return count > limit ? std::numeric_limits<std::uint64_t>::max() : count * sizeof(double);
}

// Checks before multiplying: a wrapped product would allocate a block far smaller than the count
// implies.
std::size_t byte_size(std::size_t count) {
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        throw memory_failure{saturated_bytes(count)};
    }
    return count * sizeof(double);
}

}  // namespace

// A count returned from here can be multiplied by sizeof(double) without overflow. A zero factor
// gives 0.
std::size_t checked_element_count(std::uint64_t rows, std::uint64_t columns) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(rows, columns, &count)) {
        throw memory_failure{std::numeric_limits<std::uint64_t>::max()};
    }
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(double)) {
        throw memory_failure{saturated_bytes(count)};
    }
    return static_cast<std::size_t>(count);
}

// The elements start uninitialised, so whoever creates the buffer must write them before reading.
double_buffer::double_buffer(std::size_t count) {
    if (count == 0) {
        return;
    }
    const std::size_t bytes = byte_size(count);
    data_ = static_cast<double*>(std::malloc(bytes));
    if (data_ == nullptr) {
        throw memory_failure{bytes};
    }
    size_ = count;
}

double_buffer::double_buffer(double_buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

double_buffer& double_buffer::operator=(double_buffer&& other) noexcept {
    // Without this test a self-move would free the block and then keep the dangling pointer.
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

double_buffer::~double_buffer() { std::free(data_); }

// Keeps the elements that fit both sizes and leaves added ones uninitialised. The block may move,
// which invalidates pointers from data().
void double_buffer::resize(std::size_t count) {
    if (count == 0) {
        // Zero is kept away from realloc, whose null result for it could be mistaken for exhausted
        // memory.
        std::free(std::exchange(data_, nullptr));
        size_ = 0;
        return;
    }
    const std::size_t bytes = byte_size(count);
    // Held apart from data_ so that on failure the buffer still owns its old block at its old
    // size.
    void* grown = std::realloc(data_, bytes);
    if (grown == nullptr) {
        throw memory_failure{bytes};
    }
    data_ = static_cast<double*>(grown);
    size_ = count;
}

float_vector::float_vector(std::span<const double> values) : values_(values.size()) {
    if (!values.empty()) {
        std::memcpy(values_.data(), values.data(), values.size_bytes());
    }
}

float_vector::float_vector(std::initializer_list<double> values)
    : float_vector(std::span<const double>(values.begin(), values.size())) {}

float_matrix::float_matrix(double_buffer storage, std::size_t rows, std::size_t columns) noexcept
    : float_matrix(std::move(storage), rows, columns, 0, static_cast<std::ptrdiff_t>(columns), 1) {}

float_matrix::float_matrix(double_buffer storage, std::size_t rows, std::size_t columns, std::ptrdiff_t origin,
                           std::ptrdiff_t row_step, std::ptrdiff_t column_step) noexcept
    : storage_(std::move(storage)),
      rows_(rows),
      columns_(columns),
      origin_(origin),
      row_step_(row_step),
      column_step_(column_step) {}

// Steps count elements: 3 by 4 needs a row step of 4. A single row passes with any row step, as it
// is never taken.
bool float_matrix::is_row_major() const noexcept {
    return rows_ == 0 || columns_ == 0 ||
           (origin_ == 0 && column_step_ == 1 && (rows_ == 1 || row_step_ == static_cast<std::ptrdiff_t>(columns_)));
}

double_buffer float_matrix::take_storage() && noexcept {
    rows_ = 0;
    columns_ = 0;
    origin_ = row_step_ = column_step_ = 0;
    return std::move(storage_);
}

// values_.size() is the capacity in doubles, while count_ holds the points in use.
void point_list::reserve(std::size_t count) {
    const std::size_t needed = checked_element_count(count, width_);
    if (needed > values_.size()) {
        values_.resize(needed);
    }
}

// The point must hold at least width_ values and must not view this list's own storage, which
// growth may move.
void point_list::append(std::span<const double> point) {
    const std::size_t end = checked_element_count(count_ + 1, width_);
    if (end > values_.size()) {
        // Doubling keeps appends amortised constant time.
        constexpr std::size_t largest = std::numeric_limits<std::size_t>::max() / sizeof(double);
        // With width 4 and 12 doubles full, a fourth point needs 16 and gets 24.
        values_.resize(std::max(end, std::min(2 * values_.size(), largest)));
    }
    if (width_ != 0) {
        std::memcpy(values_.data() + count_ * width_, point.data(), width_ * sizeof(double));
    }
    // Raised last, so a failed growth leaves the list as it was.
    ++count_;
}

}  // namespace kernel
