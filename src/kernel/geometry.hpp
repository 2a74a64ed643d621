// Row-pair geometry: from the row_information tails of a main_row and one connected_row to the
// cut_point and the main_row's near_point.
#pragma once

#include <array>
#include <cstddef>

#include "kernel.hpp"

namespace kernel {

// A position in the plane, x first.
struct point {
    double x = 0.0;
    double y = 0.0;
};

// The three reference points of one row, point p from row_information columns 5 + 2p and 6 + 2p.
struct reference_points {
    std::array<point, 3> points;
};

// Indexes into the main_row's and the connected_row's reference points.
struct farthest_pair {
    std::size_t main_index = 0;
    std::size_t connected_index = 0;

    friend bool operator==(const farthest_pair&, const farthest_pair&) = default;
};

// What a trim needs of one row pair.
struct cut_geometry {
    point cut_point;
    point near_point;  // the main_row's
};

// The distance of a and b: the square root of the sum of the two squared differences, each of the
// squares and the sum rounded on its own. No hypotenuse routine, so squares that overflow give +inf.
double distance(const point& a, const point& b);

// The reference points of a row_information tail (key_part_2, then six numbers); raises the
// incompatible-shapes failure when the tail holds anything but six numbers after key_part_2.
reference_points make_reference_points(const float_vector& row_information_tail);

// The first pair, in main-major order, at the strictly largest distance; (0, 0) when no
// distance exceeds zero. NaN distances never win.
farthest_pair find_farthest_pair(const reference_points& main_points, const reference_points& connected_points);

// ((a.x + b.x) * 0.5, (a.y + b.y) * 0.5), the sum rounded before the halving.
point midpoint(const point& a, const point& b);

// The orthogonal projection of p onto the line through start and end. A degenerate line
// (start == end) gives NaN or infinite coordinates, by IEEE division.
point project_point_onto_line(const point& p, const point& start, const point& end);

// The cut_point and the main_row's near_point of a main_row and one of its connected rows.
cut_geometry find_cut_point(const float_vector& main_tail, const float_vector& connected_tail);

}  // namespace kernel
