// Point trimming: dropping a main_row's points that lie past the cut_point towards its near_point.
#pragma once

#include <span>

#include "geometry.hpp"
#include "kernel.hpp"
#include "points.hpp"

namespace kernel {

// True when the point (x at element 2, y at element 3) survives the trim against one
// connected_row. Raises the index failure for a point of fewer than 4 elements, before
// anything else is looked at.
bool keep_point(std::span<const double> point_values, const point& cut_point, const point& near_point,
                double tolerance);

// Copies of the points that keep_point keeps, in their order; `points` is left unchanged.
point_list remove_points_past_center(const point_list& points, const point& cut_point, const point& near_point,
                                     double tolerance);

}  // namespace kernel
