// Tests of the keep rule and of remove_points_past_center.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "failure_capture.hpp"
#include "kernel/trimming.hpp"

namespace {

using kernel::point;
using kernel::point_list;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Points of four elements, key columns first, from their (x, y).
point_list points_at(const std::vector<point>& positions) {
    point_list points(4);
    for (const point& p : positions) {
        const double values[] = {1.0, 2.0, p.x, p.y};
        points.append(values);
    }
    return points;
}

std::vector<point> positions_of(const point_list& points) {
    std::vector<point> positions;
    for (std::size_t k = 0; k < points.size(); ++k) {
        positions.push_back(point{points.point(k)[2], points.point(k)[3]});
    }
    return positions;
}

std::string text_of(const std::vector<point>& positions) {
    std::ostringstream text;
    for (const point& p : positions) {
        text << '(' << p.x << ", " << p.y << ") ";
    }
    return text.str();
}

struct trim_case {
    const char* name;
    point cut_point;
    point near_point;
    double tolerance;
    std::vector<point> kept;
    std::vector<point> dropped;
};

void PrintTo(const trim_case& c, std::ostream* out) { *out << c.name; }

const trim_case trim_cases[] = {
    // Each direction of the cut, with points on both bounds.
    {"case 1", {2, 2}, {4, 4}, 0.5, {{1, 1}, {2.5, 2.5}, {4.5, 4.5}, {5, 5}}, {{3, 3}, {2, 5}, {5, 2}}},
    {"case 2", {2, 4}, {4, 2}, 0.5, {{1, 5}, {2.5, 3.5}, {4.5, 1.5}, {5, 1}}, {{3, 3}, {1, 1}}},
    {"case 3", {4, 4}, {2, 2}, 0.5, {{5, 5}, {3.5, 3.5}, {1.5, 1.5}, {1, 1}}, {{3, 3}, {1, 5}}},
    {"case 4", {4, 2}, {2, 4}, 0.5, {{5, 1}, {3.5, 2.5}, {1.5, 4.5}, {1, 5}}, {{3, 3}, {5, 5}}},
    // An equal axis takes the last case, whatever the other axis does.
    {"equal y, near to the right", {2, 3}, {4, 3}, 0.5, {{3, 3}, {5, 3}, {1, 4}, {3, 4}}, {{1, 3}}},
    {"equal y, near to the left", {5, 0}, {4, 0}, 0.5, {{4.5, 0}, {5, 0}, {3, 1}, {6, -1}}, {{0, 0}, {3, 0}}},
    {"NaN cut point", {nan, nan}, {4, 4}, 0.5, {{3.5, 4.5}, {3, 5}}, {{5, 5}, {1, 1}}},
    {"within tolerance", {4, 4}, {4.25, 4.25}, 0.5, {{9, 9}, {inf, 0}, {-inf, -inf}}, {{nan, 0}, {0, nan}}},
    // d equal to the tolerance is not within it.
    {"distance equal to tolerance", {2, 2}, {2, 2.5}, 0.5, {{2, 2}}, {{9, 9}}},
    {"cut point on near point, positive tolerance", {3, 3}, {3, 3}, 0.25, {{3, 3}, {-7, 100}, {inf, -inf}},
     {{nan, 3}}},
    {"cut point on near point, zero tolerance", {3, 3}, {3, 3}, 0.0, {{3, 3}, {4, 2}, {2, 4}}, {{4, 4}, {2, 2}}},
    {"NaN tolerance", {2, 2}, {4, 4}, nan, {}, {{1, 1}, {5, 5}, {3, 3}}},
    {"infinite tolerance", {2, 2}, {4, 4}, inf, {{3, 3}, {-1e300, 1e300}, {inf, -inf}}, {{nan, nan}}},
    {"negative tolerance", {2, 2}, {4, 4}, -0.5, {{1.5, 1.5}, {3.5, 3.5}}, {{2, 2}, {3, 3}}},
    {"infinite coordinates compared like numbers", {2, 2}, {4, 4}, 0.5, {{-inf, -inf}, {inf, inf}},
     {{inf, -inf}, {-inf, inf}, {nan, 1}}},
    // The squares overflow, so d is +inf and never within a finite tolerance, although the two
    // points are only 2e200 apart.
    {"overflowing distance", {-1e200, 0}, {1e200, 0}, 1e300, {{0, 0}}, {{-inf, 0}}},
};

class trim_cases_test : public testing::TestWithParam<trim_case> {};

TEST_P(trim_cases_test, keeps_exactly_the_listed_points) {
    const trim_case& c = GetParam();
    std::vector<point> all;
    std::vector<point> expected;
    // Interleave kept and dropped points so that the result's order is tested too.
    for (std::size_t k = 0; k < std::max(c.kept.size(), c.dropped.size()); ++k) {
        if (k < c.dropped.size()) all.push_back(c.dropped[k]);
        if (k < c.kept.size()) {
            all.push_back(c.kept[k]);
            expected.push_back(c.kept[k]);
        }
    }
    for (const point& p : all) {
        const double values[] = {0.0, 0.0, p.x, p.y};
        const bool expected_kept = std::find_if(c.kept.begin(), c.kept.end(), [&](const point& q) {
                                       return std::bit_cast<std::uint64_t>(q.x) == std::bit_cast<std::uint64_t>(p.x) &&
                                              std::bit_cast<std::uint64_t>(q.y) == std::bit_cast<std::uint64_t>(p.y);
                                   }) != c.kept.end();
        EXPECT_EQ(kernel::keep_point(values, c.cut_point, c.near_point, c.tolerance), expected_kept)
            << "(" << p.x << ", " << p.y << ")";
    }
    const point_list result = kernel::remove_points_past_center(points_at(all), c.cut_point, c.near_point, c.tolerance);
    EXPECT_EQ(text_of(positions_of(result)), text_of(expected));
}

INSTANTIATE_TEST_SUITE_P(cases, trim_cases_test, testing::ValuesIn(trim_cases), kernel_test::case_name<trim_case>);

TEST(remove_points_past_center, bounds_are_one_rounded_addition) {
    // 0.1 + 0.2 rounds to 0.30000000000000004, so x = 0.30000000000000004 lies on the cut bound,
    // while x - 0.1 > 0.2 would say it lies past it.
    const double x = 0.1 + 0.2;
    const double values[] = {0.0, 0.0, x, -10.0};
    EXPECT_TRUE(kernel::keep_point(values, point{0.1, -10}, point{5, 10}, 0.2));
    const double past[] = {0.0, 0.0, std::nextafter(x, 1.0), -10.0};
    EXPECT_FALSE(kernel::keep_point(past, point{0.1, -10}, point{5, 10}, 0.2));
}

TEST(remove_points_past_center, distance_squares_are_rounded_before_they_are_summed) {
    // The exact distance of these two points rounds to the tolerance, and so does a sum that
    // fuses one square into the addition, either way round; rounding both squares first gives
    // one unit in the last place less, which is within tolerance. A point between the bounds
    // tells which distance was taken.
    const point cut_point{0.18, 0.14};
    const point near_point{2.32, 1.59};
    const double tolerance = 0x1.4ae07cdc15e5cp+1;
    const double between[] = {0.0, 0.0, 3.5, 3.5};
    EXPECT_TRUE(kernel::keep_point(between, cut_point, near_point, tolerance));
    EXPECT_FALSE(kernel::keep_point(between, cut_point, near_point, std::nextafter(tolerance, 0.0)));
}

TEST(remove_points_past_center, copies_whole_points_bit_for_bit_in_order) {
    point_list points(6);
    const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'0000'0001u});
    const std::vector<std::vector<double>> rows = {
        {7.0, 8.0, 1.0, 1.0, payload_nan, -0.0},   // kept
        {7.0, 8.0, 3.0, 3.0, 1.0, 2.0},            // dropped
        {-0.0, 4.9e-324, 5.0, 5.0, inf, 1e-300},  // kept
    };
    for (const auto& row : rows) {
        points.append(row);
    }
    const point_list kept = kernel::remove_points_past_center(points, point{2, 2}, point{4, 4}, 0.5);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.width(), 6u);
    for (std::size_t e = 0; e < 6; ++e) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(kept.point(0)[e]), std::bit_cast<std::uint64_t>(rows[0][e]));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(kept.point(1)[e]), std::bit_cast<std::uint64_t>(rows[2][e]));
    }
    EXPECT_EQ(points.size(), 3u);  // the input is untouched
}

TEST(remove_points_past_center, short_points_fail_before_anything_else) {
    struct short_case {
        std::size_t width;
        const char* message;
    };
    const short_case cases[] = {
        {0, "index out of bounds: element index is 2 but the length is 0"},
        {2, "index out of bounds: element index is 2 but the length is 2"},
        {3, "index out of bounds: element index is 3 but the length is 3"},
    };
    for (const auto& c : cases) {
        point_list points(c.width);
        const std::vector<double> values(c.width, 0.0);
        points.append(values);
        // Also within tolerance and with a NaN tolerance: the width is tested first.
        for (double tolerance : {0.5, 100.0, nan}) {
            EXPECT_EQ(kernel_test::failure_message([&] {
                          kernel::remove_points_past_center(points, point{2, 2}, point{4, 4}, tolerance);
                      }),
                      c.message);
            EXPECT_EQ(kernel_test::failure_message(
                          [&] { kernel::keep_point(points.point(0), point{2, 2}, point{4, 4}, tolerance); }),
                      c.message);
        }
        // An empty list of such points never fails.
        EXPECT_TRUE(kernel::remove_points_past_center(point_list(c.width), point{2, 2}, point{4, 4}, 0.5).empty());
    }
}

}  // namespace
