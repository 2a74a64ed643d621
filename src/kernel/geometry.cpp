// Row-pair geometry: reference points, the farthest pair, the midpoint of the near points and its
// projection onto the main_row's line. Every operation is rounded on its own, in the order written.
#include "geometry.hpp"

#include <cmath>
#include <string>

#include "failure.hpp"

namespace kernel {

namespace {

constexpr std::size_t coordinates_per_point = 2;
constexpr std::size_t numbers_after_key = 3 * coordinates_per_point;

// Reference point 1 stands in for point 0 when point 0 is the row's member of the farthest pair;
// the choice is by index, so equal coordinates do not change it.
const point& near_point_of(const reference_points& row, std::size_t pair_index) {
    return pair_index != 0 ? row.points[0] : row.points[1];
}

}  // namespace

double distance(const point& a, const point& b) {
    const double dx = a.x - b.x;
    const double dy = a.y - b.y;
    const double dx_squared = dx * dx;
    const double dy_squared = dy * dy;
    return std::sqrt(dx_squared + dy_squared);
}

reference_points make_reference_points(const float_vector& row_information_tail) {
    const std::size_t after_key = row_information_tail.size() == 0 ? 0 : row_information_tail.size() - 1;
    if (after_key != numbers_after_key) {
        raise_internal_failure("incompatible shapes: a row_information tail of " + std::to_string(after_key) +
                               " numbers after key_part_2 cannot be arranged as 3 points of 2 coordinates");
    }
    const auto values = row_information_tail.values();
    reference_points row;
    for (std::size_t p = 0; p < row.points.size(); ++p) {
        row.points[p] = point{values[1 + coordinates_per_point * p], values[2 + coordinates_per_point * p]};
    }
    return row;
}

farthest_pair find_farthest_pair(const reference_points& main_points, const reference_points& connected_points) {
    farthest_pair best;
    double largest = +0.0;
    for (std::size_t i = 0; i < main_points.points.size(); ++i) {
        for (std::size_t j = 0; j < connected_points.points.size(); ++j) {
            const double pair_distance = distance(main_points.points[i], connected_points.points[j]);
            if (pair_distance > largest) {
                largest = pair_distance;
                best = farthest_pair{i, j};
            }
        }
    }
    return best;
}

point midpoint(const point& a, const point& b) {
    const double sum_x = a.x + b.x;
    const double sum_y = a.y + b.y;
    return point{sum_x * 0.5, sum_y * 0.5};
}

point project_point_onto_line(const point& p, const point& start, const point& end) {
    const point direction{end.x - start.x, end.y - start.y};
    const point offset{p.x - start.x, p.y - start.y};
    // Both sums start at +0.0, so a product of -0.0 comes out as +0.0, and run left to right.
    double numerator = +0.0;
    numerator = numerator + offset.x * direction.x;
    numerator = numerator + offset.y * direction.y;
    double denominator = +0.0;
    denominator = denominator + direction.x * direction.x;
    denominator = denominator + direction.y * direction.y;
    const double t = numerator / denominator;
    const double step_x = t * direction.x;
    const double step_y = t * direction.y;
    return point{start.x + step_x, start.y + step_y};
}

cut_geometry find_cut_point(const float_vector& main_tail, const float_vector& connected_tail) {
    const reference_points main_points = make_reference_points(main_tail);
    const reference_points connected_points = make_reference_points(connected_tail);
    const farthest_pair pair = find_farthest_pair(main_points, connected_points);
    const point& far_point = main_points.points[pair.main_index];
    const point& main_near_point = near_point_of(main_points, pair.main_index);
    const point& connected_near_point = near_point_of(connected_points, pair.connected_index);
    const point middle = midpoint(main_near_point, connected_near_point);
    return cut_geometry{project_point_onto_line(middle, main_near_point, far_point), main_near_point};
}

}  // namespace kernel
