// Point trimming: the keep rule for one point and the pass over a row's points.
#include "trimming.hpp"

#include <cmath>
#include <source_location>

namespace kernel {

namespace {

constexpr std::size_t x_element = 2;
constexpr std::size_t y_element = 3;

// One axis of the keep rule. `towards_greater` is true when the near bound lies at greater
// coordinates than the cut bound; a coordinate is kept on this axis when it does not pass the
// cut bound in that direction, or when it reaches the near bound.
struct axis_rule {
    bool towards_greater;
    double cut_bound;
    double near_bound;

    bool within_cut(double coordinate) const noexcept {
        return towards_greater ? coordinate <= cut_bound : coordinate >= cut_bound;
    }
    bool reaches_near(double coordinate) const noexcept {
        return towards_greater ? coordinate >= near_bound : coordinate <= near_bound;
    }
};

// The keep rule of one trim, worked out once from the cut_point, near_point and tolerance;
// every point of the trim is then tested against the same bounds.
struct keep_rule {
    bool within_tolerance;
    axis_rule x;
    axis_rule y;

    bool keeps(double point_x, double point_y) const noexcept {
        if (within_tolerance) {
            return !std::isnan(point_x) && !std::isnan(point_y);
        }
        return (x.within_cut(point_x) && y.within_cut(point_y)) ||
               (x.reaches_near(point_x) && y.reaches_near(point_y));
    }
};

// Each bound is one rounded addition or subtraction of the tolerance; comparing the coordinate
// with it is not the same as comparing a difference with the tolerance.
axis_rule make_axis_rule(bool towards_greater, double cut, double near, double tolerance) {
    if (towards_greater) {
        return axis_rule{true, cut + tolerance, near + tolerance};
    }
    return axis_rule{false, cut - tolerance, near - tolerance};
}

keep_rule make_keep_rule(const point& cut_point, const point& near_point, double tolerance) {
    // The direction of each axis comes from the coordinates themselves, not from the distance.
    // An equal axis or a NaN anywhere falls to the last case: towards smaller x, greater y.
    bool x_greater = false;
    bool y_greater = true;
    if (cut_point.x < near_point.x && cut_point.y < near_point.y) {
        x_greater = true;
        y_greater = true;
    } else if (cut_point.x < near_point.x && cut_point.y > near_point.y) {
        x_greater = true;
        y_greater = false;
    } else if (cut_point.x > near_point.x && cut_point.y > near_point.y) {
        x_greater = false;
        y_greater = false;
    }
    return keep_rule{distance(cut_point, near_point) < tolerance, make_axis_rule(x_greater, cut_point.x, near_point.x, tolerance),
                     make_axis_rule(y_greater, cut_point.y, near_point.y, tolerance)};
}

bool keeps_point(const keep_rule& rule, std::span<const double> point_values,
                 const std::source_location& where = std::source_location::current()) {
    if (point_values.size() <= y_element) {
        detail::raise_index_failure("element", point_values.size() <= x_element ? x_element : y_element,
                                    point_values.size(), where);
    }
    return rule.keeps(point_values[x_element], point_values[y_element]);
}

}  // namespace

bool keep_point(std::span<const double> point_values, const point& cut_point, const point& near_point,
                double tolerance) {
    return keeps_point(make_keep_rule(cut_point, near_point, tolerance), point_values);
}

point_list remove_points_past_center(const point_list& points, const point& cut_point, const point& near_point,
                                     double tolerance) {
    point_list kept(points.width());
    if (points.empty()) {
        return kept;
    }
    const keep_rule rule = make_keep_rule(cut_point, near_point, tolerance);
    kept.reserve(points.size());
    for (std::size_t k = 0; k < points.size(); ++k) {
        const std::span<const double> point_values = points.point(k);
        if (keeps_point(rule, point_values)) {
            kept.append(point_values);
        }
    }
    return kept;
}

}  // namespace kernel
