// point_list: the points of one crop row, each a whole row of points_in_rows, stored back to back.
#pragma once

#include <cstddef>
#include <span>

#include "kernel.hpp"

namespace kernel {

class point_list {
public:
    // An empty list of points that are `width` numbers long.
    explicit point_list(std::size_t width) noexcept : width_(width) {}

    std::size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    std::size_t width() const noexcept { return width_; }

    // Point k's numbers; k must be below size().
    std::span<const double> point(std::size_t k) const noexcept {
        return {values_.data() + k * width_, width_};
    }
    // All numbers of all points, point after point.
    std::span<const double> values() const noexcept { return {values_.data(), count_ * width_}; }

    // Copies `point`, which must hold width() numbers, to the end; throws memory_failure.
    void append(std::span<const double> point);
    // Makes room for `count` points in all without further allocation; throws memory_failure.
    void reserve(std::size_t count);

private:
    double_buffer values_;
    std::size_t width_ = 0;
    std::size_t count_ = 0;
};

}  // namespace kernel
