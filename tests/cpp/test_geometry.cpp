// Tests of the row-pair geometry: farthest pair, near points, midpoint, projection, cut point.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "case_name.hpp"
#include "failure_capture.hpp"
#include "kernel/geometry.hpp"

namespace {

using kernel::farthest_pair;
using kernel::float_vector;
using kernel::point;
using kernel::reference_points;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double largest_double = std::numeric_limits<double>::max();

// Bit-for-bit equality, so that -0.0 differs from +0.0. Any NaN equals any NaN: the sign and
// payload of a NaN made by arithmetic differ between processors (x86 and ARM).
bool same_bits(double actual, double expected) {
    if (std::isnan(actual) || std::isnan(expected)) {
        return std::isnan(actual) && std::isnan(expected);
    }
    return std::bit_cast<std::uint64_t>(actual) == std::bit_cast<std::uint64_t>(expected);
}

testing::AssertionResult same_bits(const point& actual, const point& expected) {
    if (same_bits(actual.x, expected.x) && same_bits(actual.y, expected.y)) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "got (" << actual.x << ", " << actual.y << "), expected (" << expected.x
                                       << ", " << expected.y << ")";
}

// A row_information tail: key_part_2 (unused here), then the three reference points.
float_vector tail_of(point p0, point p1, point p2) { return {99.0, p0.x, p0.y, p1.x, p1.y, p2.x, p2.y}; }

struct cut_case {
    const char* name;
    reference_points main_points;
    reference_points connected_points;
    farthest_pair pair;
    point cut_point;
    point near_point;
};

void PrintTo(const cut_case& c, std::ostream* out) { *out << c.name; }

const reference_points example_connected{{point{6, 2}, point{10, 2}, point{8, 3}}};

const cut_case cut_cases[] = {
    {"worked example", {{point{0, 0}, point{4, 0}, point{2, 1}}}, example_connected, {0, 1}, {5, 0}, {4, 0}},
    // (0, 0) and (2, 0) tie at distance 5; the earlier pair wins. Had the later won, the near and
    // far points would coincide and the cut_point would be NaN.
    {"tie goes to the first pair", {{point{0, 0}, point{2, 0}, point{0, 0}}},
     {{point{5, 0}, point{4, 0}, point{3, 0}}}, {0, 0}, {3, 0}, {2, 0}},
    {"all points equal", {{point{1, 1}, point{1, 1}, point{1, 1}}}, {{point{1, 1}, point{1, 1}, point{1, 1}}},
     {0, 0}, {nan, nan}, {1, 1}},
    // Point 1 is the near point because the pair's index is 0, although it lies on point 0.
    {"near point equal to far point", {{point{0, 0}, point{0, 0}, point{0.5, 0}}},
     {{point{10, 0}, point{11, 0}, point{12, 0}}}, {0, 2}, {nan, nan}, {0, 0}},
    // Pairs holding the NaN point are passed over, but it still becomes the near point by index.
    {"NaN reference point", {{point{nan, 0}, point{4, 0}, point{2, 1}}}, example_connected, {2, 1}, {nan, nan},
     {nan, 0}},
    // Squares that overflow make infinite distances; the first one visited wins.
    {"overflowing squares", {{point{0, 0}, point{1, 0}, point{2, 0}}}, {{point{1, 0}, point{1e200, 0}, point{3, 0}}},
     {0, 1}, {1, 0}, {1, 0}},
};

class cut_point_cases : public testing::TestWithParam<cut_case> {};

TEST_P(cut_point_cases, pair_cut_point_and_near_point) {
    const cut_case& c = GetParam();
    EXPECT_EQ(kernel::find_farthest_pair(c.main_points, c.connected_points), c.pair);
    const auto& m = c.main_points.points;
    const auto& k = c.connected_points.points;
    const kernel::cut_geometry cut = kernel::find_cut_point(tail_of(m[0], m[1], m[2]), tail_of(k[0], k[1], k[2]));
    EXPECT_TRUE(same_bits(cut.cut_point, c.cut_point));
    EXPECT_TRUE(same_bits(cut.near_point, c.near_point));
}

INSTANTIATE_TEST_SUITE_P(cases, cut_point_cases, testing::ValuesIn(cut_cases), kernel_test::case_name<cut_case>);

TEST(find_farthest_pair, nan_and_zero_distances_never_replace_the_start) {
    const reference_points all_nan{{point{nan, nan}, point{nan, 0}, point{0, nan}}};
    const reference_points origin{{point{0, 0}, point{0, 0}, point{0, 0}}};
    EXPECT_EQ(kernel::find_farthest_pair(all_nan, origin), (farthest_pair{0, 0}));
    EXPECT_EQ(kernel::find_farthest_pair(origin, origin), (farthest_pair{0, 0}));
    // Only the last pair is at a distance above zero and free of NaN.
    const reference_points main_points{{point{nan, 0}, point{nan, 0}, point{3, 4}}};
    const reference_points connected{{point{nan, 1}, point{0, nan}, point{0, 0}}};
    EXPECT_EQ(kernel::find_farthest_pair(main_points, connected), (farthest_pair{2, 2}));
}

TEST(find_farthest_pair, an_infinite_coordinate_beats_every_finite_distance) {
    const reference_points main_points{{point{0, 0}, point{-inf, 0}, point{1e300, 1e300}}};
    const reference_points connected{{point{0, 1}, point{5, 5}, point{1e3, -1e3}}};
    // (1, 0) is the first infinite distance; the overflowing squares of main point 2 come later.
    EXPECT_EQ(kernel::find_farthest_pair(main_points, connected), (farthest_pair{1, 0}));
}

TEST(midpoint, rounds_the_sum_before_halving) {
    EXPECT_TRUE(same_bits(kernel::midpoint(point{1, 2}, point{4, -3}), point{2.5, -0.5}));
    // The mean is finite, but the sum overflows first.
    EXPECT_TRUE(same_bits(kernel::midpoint(point{largest_double, 1}, point{largest_double, 1}), point{inf, 1}));
    EXPECT_TRUE(same_bits(kernel::midpoint(point{inf, 0}, point{-inf, 0}), point{nan, 0}));
}

TEST(project_point_onto_line, follows_the_fixed_order_of_operations) {
    EXPECT_TRUE(same_bits(kernel::project_point_onto_line(point{5, 1}, point{4, 0}, point{0, 0}), point{5, 0}));
    EXPECT_TRUE(same_bits(kernel::project_point_onto_line(point{0, 2}, point{0, 0}, point{2, 2}), point{1, 1}));
    // The sums start at +0.0: two products of -0.0 give t = +0.0 and keep the start's -0.0;
    // a sum started from the first product would give t = -0.0 and +0.0 coordinates.
    EXPECT_TRUE(same_bits(kernel::project_point_onto_line(point{-0.0, -0.0}, point{-0.0, -0.0}, point{-1, -1}),
                          point{-0.0, -0.0}));
    // A degenerate line divides by zero without a guard.
    EXPECT_TRUE(same_bits(kernel::project_point_onto_line(point{3, 1}, point{2, 2}, point{2, 2}), point{nan, nan}));
    const point off = kernel::project_point_onto_line(point{1, 0}, point{0, 0}, point{1e-200, 0});
    EXPECT_TRUE(std::isnan(off.x) || std::isinf(off.x));
}

TEST(project_point_onto_line, rounds_every_product_on_its_own) {
    // With these coordinates a multiply-add fused anywhere in the projection changes the last
    // bits of x.
    const point projected = kernel::project_point_onto_line(point{1.49, -2.54}, point{-4.52, -2.19}, point{-9.75, 0.47});
    EXPECT_TRUE(same_bits(projected, point{0x1.95c9c3151855p-2, -0x1.2c3028c05e99ap+2}));
}

TEST(find_cut_point, reads_reference_points_from_the_tail_after_key_part_2) {
    const float_vector main_tail{-1.0, 0, 0, 4, 0, 2, 1};
    const float_vector connected_tail{nan, 6, 2, 10, 2, 8, 3};
    const kernel::reference_points points = kernel::make_reference_points(main_tail);
    EXPECT_TRUE(same_bits(points.points[0], point{0, 0}));
    EXPECT_TRUE(same_bits(points.points[1], point{4, 0}));
    EXPECT_TRUE(same_bits(points.points[2], point{2, 1}));
    const kernel::cut_geometry cut = kernel::find_cut_point(main_tail, connected_tail);
    EXPECT_TRUE(same_bits(cut.cut_point, point{5, 0}));
    EXPECT_TRUE(same_bits(cut.near_point, point{4, 0}));
}

TEST(find_cut_point, incompatible_shapes_name_the_tail_length_main_tail_first) {
    const float_vector eleven_columns{0, 1, 2, 3, 4, 5, 6};
    const float_vector ten_columns{0, 1, 2, 3, 4, 5};
    const float_vector twelve_columns{0, 1, 2, 3, 4, 5, 6, 7};
    const float_vector five_columns{0};
    const float_vector empty_tail;
    struct shape_case {
        const float_vector& main_tail;
        const float_vector& connected_tail;
        const char* message;
    };
    const shape_case cases[] = {
        {ten_columns, twelve_columns,
         "incompatible shapes: a row_information tail of 5 numbers after key_part_2 cannot be arranged as 3 points "
         "of 2 coordinates"},
        {twelve_columns, eleven_columns,
         "incompatible shapes: a row_information tail of 7 numbers after key_part_2 cannot be arranged as 3 points "
         "of 2 coordinates"},
        {eleven_columns, five_columns,
         "incompatible shapes: a row_information tail of 0 numbers after key_part_2 cannot be arranged as 3 points "
         "of 2 coordinates"},
        {empty_tail, eleven_columns,
         "incompatible shapes: a row_information tail of 0 numbers after key_part_2 cannot be arranged as 3 points "
         "of 2 coordinates"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kernel_test::failure_message([&] { kernel::find_cut_point(c.main_tail, c.connected_tail); }),
                  c.message);
    }
}

}  // namespace
