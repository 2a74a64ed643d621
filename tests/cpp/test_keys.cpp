// Tests of key conversion, point gathering and the two row_information lookups.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <ostream>
#include <vector>

#include "failure_capture.hpp"
#include "kernel/keys.hpp"
#include "matrix_builder.hpp"

namespace {

using kernel::float_matrix;
using kernel::main_key;
using kernel_test::failure_message;
using kernel_test::matrix_of;

// Pins down how doubles become unsigned 32-bit keys and how rows are then found by them. The key
// sits in different columns for each input: 1 and 2 of a main row, 0 and 1 of a point, 0 and 4 of
// a row_information row. Gathering and the main lookup compare converted keys, while the connected
// lookup compares the doubles themselves. Tests build small matrices, turn results into plain
// vectors through rows_of and values_of, and read the text of expected failures through
// failure_message.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// The largest 32-bit unsigned value, at which conversion saturates.
constexpr std::uint32_t most = 4294967295u;

std::vector<std::vector<double>> rows_of(const kernel::point_list& points) {
    std::vector<std::vector<double>> rows;
    for (std::size_t k = 0; k < points.size(); ++k) {
        const auto point = points.point(k);
        rows.emplace_back(point.begin(), point.end());
    }
    return rows;
}

std::vector<double> values_of(const kernel::float_vector& vector) {
    return {vector.values().begin(), vector.values().end()};
}

struct conversion_case {
    double key_part;
    std::uint32_t expected;
};

// Prints the numbers rather than the struct's bytes, padding included, so that the cases are
// named alike on every machine.
void PrintTo(const conversion_case& c, std::ostream* out) { *out << std::setprecision(17) << c.key_part << " -> " << c.expected; }

class key_conversion : public testing::TestWithParam<conversion_case> {};

// A plain C++ cast is undefined for NaN and for values whose whole part doesn't fit the target
// type, so these results must come from explicit handling. NaN and negative values give 0, and
// values that are too large give the maximum.
TEST_P(key_conversion, truncates_and_saturates) {
    EXPECT_EQ(kernel::key_to_uint32(GetParam().key_part), GetParam().expected) << GetParam().key_part;
}

// The nextafter cases sit one step below a whole number, where rounding instead of truncating
// would show: the double just under 1.0 must give 0, and the one just under 4294967295.0 must give
// 4294967294.
INSTANTIATE_TEST_SUITE_P(
    edges, key_conversion,
    testing::Values(conversion_case{nan, 0}, conversion_case{-nan, 0}, conversion_case{-inf, 0},
                    conversion_case{-1e300, 0}, conversion_case{-3.0, 0}, conversion_case{-0.5, 0},
                    conversion_case{-0.0, 0}, conversion_case{0.0, 0}, conversion_case{4.9e-324, 0},
                    conversion_case{0.4, 0}, conversion_case{std::nextafter(1.0, 0.0), 0}, conversion_case{1.0, 1},
                    conversion_case{1.7, 1}, conversion_case{2.9, 2}, conversion_case{4294967294.0, 4294967294u},
                    conversion_case{std::nextafter(4294967295.0, 0.0), 4294967294u},
                    conversion_case{4294967295.0, most}, conversion_case{4294967295.5, most},
                    conversion_case{4294967296.0, most}, conversion_case{1e300, most},
                    conversion_case{std::numeric_limits<double>::max(), most}, conversion_case{inf, most}));

TEST(main_key, reads_column_1_then_column_2_and_never_column_0) {
    // Reading column 0 as the first part would turn its NaN into 0 and give (0, 1) for the first
    // row instead of (1, 5). In the second row -3.0 becomes 0 and 4294967296.0 saturates.
    const float_matrix rows = matrix_of({{nan, 1.2, 5.9}, {nan, -3.0, 4294967296.0}});
    EXPECT_EQ(kernel::form_main_key(kernel::row_view{rows, 0}), (main_key{1, 5}));
    EXPECT_EQ(kernel::form_main_key(kernel::row_view{rows, 1}), (main_key{0, most}));

    const float_matrix two_columns = matrix_of({{0.0, 1.0}});
    EXPECT_EQ(failure_message([&] { kernel::form_main_key(kernel::row_view{two_columns, 0}); }),
              "index out of bounds: column index is 2 but the length is 2");
    // With both columns missing, the failure names column 1, which shows that it is read before
    // column 2.
    const float_matrix one_column = matrix_of({{0.0}});
    EXPECT_EQ(failure_message([&] { kernel::form_main_key(kernel::row_view{one_column, 0}); }),
              "index out of bounds: column index is 1 but the length is 1");
}

TEST(gather_row_points, matches_converted_keys_in_row_order_with_duplicates) {
    // Key (1, 5) takes the rows at index 0, 2, 4 and 5: 1.7 and 1.99 truncate to 1, and 5.5
    // truncates to 5.
    const float_matrix points = matrix_of({
        {1.0, 5.0, 10.0, 11.0},
        {2.0, 5.0, 12.0, 13.0},  // part 1 differs
        {1.7, 5.5, 14.0, 15.0},
        {1.0, 6.0, 16.0, 17.0},  // part 2 differs
        {1.99, 5.0, 18.0, 19.0},
        {1.0, 5.0, 10.0, 11.0},  // a duplicate is gathered again
    });
    const kernel::point_list gathered = kernel::gather_row_points(points, main_key{1, 5});
    EXPECT_EQ(gathered.width(), 4u);
    // Conversion serves the comparison only; the gathered points keep their original doubles, such
    // as 1.7 and 5.5, key columns included.
    EXPECT_EQ(rows_of(gathered), (std::vector<std::vector<double>>{{1.0, 5.0, 10.0, 11.0},
                                                                    {1.7, 5.5, 14.0, 15.0},
                                                                    {1.99, 5.0, 18.0, 19.0},
                                                                    {1.0, 5.0, 10.0, 11.0}}));
}

TEST(gather_row_points, zero_key_collects_nan_negative_and_fractional_keys) {
    // The first three rows convert to (0, 0): NaN, negative values, -inf and fractions below 1 all
    // become 0. The last row converts to (1, 0) and is left out.
    const float_matrix points = matrix_of({{nan, -3.0, 1.0, 1.0}, {0.4, nan, 2.0, 2.0}, {-inf, 0.99, 3.0, 3.0},
                                           {1.0, 0.0, 4.0, 4.0}});
    EXPECT_EQ(kernel::gather_row_points(points, main_key{0, 0}).size(), 3u);
}

TEST(gather_row_points, copies_every_column_bit_for_bit) {
    // A NaN with extra bits set shows whether values are copied unchanged or replaced by some
    // other NaN.
    const double payload_nan = std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beefu});
    const float_matrix points = matrix_of({{3.0, 4.0, payload_nan, -inf, -0.0, 4.9e-324}});
    const kernel::point_list gathered = kernel::gather_row_points(points, main_key{3, 4});
    // Must stop the test on failure, because point(0) is read below.
    ASSERT_EQ(gathered.size(), 1u);
    const std::vector<double> expected{3.0, 4.0, payload_nan, -inf, -0.0, 4.9e-324};
    for (std::size_t k = 0; k < expected.size(); ++k) {
        // Bits are compared because NaN == NaN is false and -0.0 == 0.0 is true, so a comparison
        // of doubles would fail on a good copy and miss a lost sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(gathered.point(0)[k]), std::bit_cast<std::uint64_t>(expected[k]))
            << "column " << k;
    }
}

TEST(gather_row_points, reads_a_column_major_matrix_by_row) {
    // In column order the values begin 1, 9, 1, 1, so code that took neighbours in memory for a
    // row would see a wrong first point. The matching rows are the first and the third.
    const float_matrix points = kernel_test::column_major_matrix_of(4, {{1.0, 1.0, 2.0, 3.0}, {9.0, 9.0, 0.0, 0.0},
                                                                        {1.0, 1.0, 4.0, 5.0}});
    EXPECT_EQ(rows_of(kernel::gather_row_points(points, main_key{1, 1})),
              (std::vector<std::vector<double>>{{1.0, 1.0, 2.0, 3.0}, {1.0, 1.0, 4.0, 5.0}}));
}

TEST(gather_row_points, narrow_matrices) {
    // No rows: nothing is read, whatever the width.
    EXPECT_TRUE(kernel::gather_row_points(kernel_test::filled_matrix(0, 0, 0.0), main_key{1, 1}).empty());
    // Rows without columns: the first key read fails.
    EXPECT_EQ(failure_message([] { kernel::gather_row_points(kernel_test::filled_matrix(2, 0, 0.0), main_key{}); }),
              "index out of bounds: column index is 0 but the length is 0");
    // One column: column 1 is read only for a point whose column 0 matched.
    const float_matrix one_column = matrix_of({{2.0}, {3.0}});
    // Neither 2.0 nor 3.0 converts to 1, so the missing column is never asked for.
    EXPECT_TRUE(kernel::gather_row_points(one_column, main_key{1, 1}).empty());
    // Here 3.0 matches the first key part, so the read goes on to column 1 and fails.
    EXPECT_EQ(failure_message([&] { kernel::gather_row_points(one_column, main_key{3, 1}); }),
              "index out of bounds: column index is 1 but the length is 1");
    // Two columns gather; the points are only as wide as the matrix.
    const kernel::point_list two = kernel::gather_row_points(matrix_of({{1.0, 1.0}}), main_key{1, 1});
    EXPECT_EQ(two.size(), 1u);
    EXPECT_EQ(two.width(), 2u);
}

TEST(find_row_information, returns_the_tail_of_the_first_converted_match) {
    // For key (1, 5) the first row matches in column 0 but has 6 in column 4. The second matches
    // after truncation, 1.5 to 1 and 5.1 to 5, and wins over the exact match below it because it
    // comes first. The tail starts at column 4 and holds the unconverted 5.1.
    const float_matrix information = matrix_of({
        {1.0, 0.0, 0.0, 0.0, 6.0, 100.0, 101.0},
        {1.5, 9.0, 9.0, 9.0, 5.1, 200.0, 201.0},
        {1.0, 0.0, 0.0, 0.0, 5.0, 300.0, 301.0},  // same key, later: never used
    });
    EXPECT_EQ(values_of(kernel::find_row_information(information, main_key{1, 5})),
              (std::vector<double>{5.1, 200.0, 201.0}));
}

TEST(find_row_information, no_match_names_the_converted_key) {
    const float_matrix empty = kernel_test::filled_matrix(0, 11, 0.0);
    EXPECT_EQ(failure_message([&] { kernel::find_row_information(empty, main_key{3, 7}); }),
              "no row_information row has the main_row's key (3, 7)");
    // Half a match is not enough: column 0 gives 3, but column 4 gives 8 instead of 7. The message
    // is the same as for an empty matrix.
    const float_matrix information = matrix_of({{3.0, 0.0, 0.0, 0.0, 8.0, 0.0}});
    EXPECT_EQ(failure_message([&] { kernel::find_row_information(information, main_key{3, 7}); }),
              "no row_information row has the main_row's key (3, 7)");
}

TEST(find_row_information, narrow_matrices) {
    // Empty: the no-match failure, whatever the width.
    EXPECT_EQ(failure_message([] { kernel::find_row_information(kernel_test::filled_matrix(0, 0, 0.0), main_key{}); }),
              "no row_information row has the main_row's key (0, 0)");
    // A single row is enough to change the outcome from the no-match failure to a bounds failure,
    // since column 0 is now read.
    EXPECT_EQ(failure_message([] { kernel::find_row_information(kernel_test::filled_matrix(1, 0, 0.0), main_key{}); }),
              "index out of bounds: column index is 0 but the length is 0");
    // Four columns: column 4 is read only for a row whose column 0 matched.
    const float_matrix four = matrix_of({{1.0, 2.0, 2.0, 2.0}, {2.0, 2.0, 2.0, 2.0}});
    EXPECT_EQ(failure_message([&] { kernel::find_row_information(four, main_key{2, 2}); }),
              "index out of bounds: column index is 4 but the length is 4");
    // No row has 3 in column 0, so the search ends with the no-match failure although column 4
    // doesn't exist.
    EXPECT_EQ(failure_message([&] { kernel::find_row_information(four, main_key{3, 2}); }),
              "no row_information row has the main_row's key (3, 2)");
    // Five columns: a tail of key_part_2 alone.
    EXPECT_EQ(values_of(kernel::find_row_information(matrix_of({{2.0, 0.0, 0.0, 0.0, 2.0}}), main_key{2, 2})),
              std::vector<double>{2.0});
}

TEST(find_connected_row_information, compares_unconverted_floats) {
    const float_matrix information = matrix_of({
        {1.7, 0.0, 0.0, 0.0, 5.0, 10.0},
        {0.0, 0.0, 0.0, 0.0, 2.0, 20.0},
        {2.5, 0.0, 0.0, 0.0, 2.0, 30.0},
        {inf, 0.0, 0.0, 0.0, -inf, 40.0},
        {nan, 0.0, 0.0, 0.0, nan, 50.0},
        {0.0, 0.0, 0.0, 0.0, 2.0, 60.0},  // same key as row 1: never used
    });
    // -0.0 finds the row that holds 0.0, and the first of the two rows with this key supplies the
    // tail.
    EXPECT_EQ(values_of(kernel::find_connected_row_information(information, -0.0, 2.0)),
              (std::vector<double>{2.0, 20.0}));
    EXPECT_EQ(values_of(kernel::find_connected_row_information(information, inf, -inf)),
              (std::vector<double>{-inf, 40.0}));
    EXPECT_EQ(values_of(kernel::find_connected_row_information(information, 1.7, 5.0)),
              (std::vector<double>{5.0, 10.0}));

    struct missing_case {
        double key_part_1;
        double key_part_2;
        const char* message;
    };
    // The messages also fix how the numbers are printed: whole numbers keep ".0", 0.1 stays short,
    // and the sign of -0.0 is shown even though it plays no part in the comparison.
    const missing_case missing[] = {
        {1.0, 5.0, "no row_information row has the connected_row's key (1.0, 5.0)"},  // 1.7 is not 1.0
        {2.0, 2.0, "no row_information row has the connected_row's key (2.0, 2.0)"},  // 2.5 is not 2.0
        {3.0, nan, "no row_information row has the connected_row's key (3.0, nan)"},
        {nan, nan, "no row_information row has the connected_row's key (nan, nan)"},  // NaN equals nothing
        {inf, inf, "no row_information row has the connected_row's key (inf, inf)"},
        {0.1, -0.0, "no row_information row has the connected_row's key (0.1, -0.0)"},
    };
    for (const auto& entry : missing) {
        EXPECT_EQ(failure_message([&] {
                      kernel::find_connected_row_information(information, entry.key_part_1, entry.key_part_2);
                  }),
                  entry.message);
    }
}

// Guards against merging the two lookups into one. 2.5 truncates to 2 and so matches the main key
// (2, 1), but as a double it differs from 2.0, and the connected lookup has to fail.
TEST(find_row_information, main_and_connected_lookups_differ_on_fractional_keys) {
    const float_matrix information = matrix_of({{2.5, 0.0, 0.0, 0.0, 1.0, 7.0}});
    EXPECT_EQ(values_of(kernel::find_row_information(information, main_key{2, 1})), (std::vector<double>{1.0, 7.0}));
    EXPECT_FALSE(failure_message([&] { kernel::find_connected_row_information(information, 2.0, 1.0); }).empty());
}

}  // namespace
