// Tests of the per-row merge: the order of its steps, the slot loop and the widths it needs.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "failure_capture.hpp"
#include "kernel/merge.hpp"
#include "matrix_builder.hpp"

namespace {

using kernel::float_matrix;
using kernel::point_list;
using rows_t = std::vector<std::vector<double>>;

// As a slot's first key part NaN ends the slot list; as its second part it is compared like a
// number, and since NaN equals nothing, the lookup fails.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Shifts each cut back towards the main row: the cut at x = 5 keeps points from 4.5 on, the one at
// x = 6 from 5.5 on.
constexpr double tolerance = 0.5;

// Key parts go in columns 0 and 4, with filler in columns 1 to 3 that equals no key used in these
// tests, so a lookup reading the wrong column finds nothing. The reference points follow as x, y
// pairs: six numbers make a row of 11 columns.
std::vector<double> information_row(double key_part_1, double key_part_2, std::vector<double> reference_points) {
    std::vector<double> row{key_part_1, -1.0, -2.0, -3.0, key_part_2};
    row.insert(row.end(), reference_points.begin(), reference_points.end());
    return row;
}

// Main row (1, 1) lies along the x axis with its far point at (0, 0) and its near point at (4, 0)
// for every connected row below. Connected rows (2, 2) and (inf, 5) put the cut at (5, 0): a
// point on y = 0 survives from x = 4.5 on; (3, 3) puts it at (6, 0): from x = 5.5 on. Points
// from y = 0.5 up and x up to 3.5 survive both.
rows_t standard_information() {
    // The (inf, 5) row repeats the reference points of (2, 2), so a slot naming either must give
    // the same result and only the key lookup differs.
    return {
        information_row(1, 1, {0, 0, 4, 0, 2, 1}),
        information_row(2, 2, {6, 2, 10, 2, 8, 3}),
        information_row(3, 3, {8, 2, 12, 2, 10, 3}),
        information_row(inf, 5, {6, 2, 10, 2, 8, 3}),
    };
}

// Key, x, y and an identifying number.
rows_t standard_points() {
    // Every row is distinct through its last column, so a kept point can be told from a dropped
    // one even where only the order or the count goes wrong.
    return {
        {1, 1, 5, 0, 100},  // 0: survives (2, 2), not (3, 3)
        {1, 1, 4, 0, 101},  // 1: survives no connected row
        {2, 2, 9, 9, 102},  // 2: another row's point
        {1, 1, 3, 1, 103},  // 3: survives every connected row
        {1, 1, 6, 0, 104},  // 4: survives (2, 2) and (3, 3)
        {1, 1, 0, 0, 105},  // 5: survives no connected row
    };
}

// The caller must not ask for more columns than the shortest row has, as the end iterator would
// then pass the row's end. Cutting information rows to 4 columns removes key part 2, which sits in
// column 4.
rows_t first_columns(const rows_t& rows, std::size_t columns) {
    rows_t narrowed;
    for (const auto& row : rows) {
        narrowed.emplace_back(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(columns));
    }
    return narrowed;
}

// Takes the table by value, so the caller's rows stay as they are. An information row of 11
// columns becomes one of 12, and its tail after the keys grows from 6 numbers to 7.
rows_t with_extra_column(rows_t rows) {
    for (auto& row : rows) {
        row.push_back(42.0);
    }
    return rows;
}

// Meant for reading in a failure report: the stream prints six significant digits, so two nearly
// equal numbers can look the same here. The overload for points adds the bits for that reason.
std::string text_of(const std::vector<double>& row) {
    std::ostringstream text;
    text << '(';
    for (std::size_t k = 0; k < row.size(); ++k) {
        text << (k == 0 ? "" : ", ") << row[k];
    }
    text << ')';
    return text.str();
}

// The points as text, each number by its bits, so that the comparison is exact.
std::string text_of(const point_list& points) {
    // The points are joined in order, so a merge that keeps the right points in another order also
    // fails. By bits, 0.0 and -0.0 differ and a NaN equals itself, neither of which holds for a
    // comparison of doubles.
    std::string text;
    for (std::size_t k = 0; k < points.size(); ++k) {
        std::vector<double> row(points.point(k).begin(), points.point(k).end());
        text += text_of(row) + ' ';
        for (double value : row) {
            text += std::to_string(std::bit_cast<std::uint64_t>(value)) + ' ';
        }
    }
    return text;
}

// Builds the expected points as a point_list too, so both sides of a comparison pass through the
// same text_of. The indexes in kept must be valid and in the order the merge should return.
std::string text_of_rows(const rows_t& rows, const std::vector<std::size_t>& kept) {
    // With no rows there is no first row to take the width from, so it is 0. That does not disturb
    // the comparison, as an empty list gives an empty text at any width.
    point_list points(rows.empty() ? 0 : rows.front().size());
    for (std::size_t k : kept) {
        points.append(rows[k]);
    }
    return text_of(points);
}

// Column counts are stored beside the tables because a table without rows cannot tell its own
// width. A case with a message expects a failure, and its kept list is then ignored.
struct shape_case {
    const char* name;
    std::size_t row_columns;
    std::vector<double> row;  // the connected_crop_rows row
    std::size_t point_columns;
    rows_t points;
    std::size_t information_columns;
    rows_t information;
    std::vector<std::size_t> kept;  // indexes into points, when the merge succeeds
    const char* message;           // the failure's message, or nullptr
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// raw bytes of the struct.
void PrintTo(const shape_case& c, std::ostream* out) { *out << c.name; }

// Index 2 is missing from all three lists because that point has the key (2, 2), and gathering
// takes only points with the main key (1, 1).
const std::vector<std::size_t> all_of_main = {0, 1, 3, 4, 5};
// Points 1 and 5, at x = 4 and x = 0 on the axis, lie before 4.5. Point 3 is at x = 3 but has y =
// 1, so it stays.
const std::vector<std::size_t> after_2_2 = {0, 3, 4};
// Point 0 at x = 5 passed the first cut but lies before 5.5; point 4 at x = 6 passes both.
const std::vector<std::size_t> after_2_2_and_3_3 = {3, 4};

// Each group varies one of the three tables and leaves the others well formed, so a message can be
// traced to one cause. Where two things are wrong at once, the expected message fixes which step
// comes first.
std::vector<shape_case> shape_cases() {
    const rows_t points = standard_points();
    const rows_t information = standard_information();
    // Columns 1 and 2 hold the main key, columns 3 and 4 slot 0, and the NaN in column 5 ends the
    // list before slot 1.
    const std::vector<double> one_slot{nan, 1, 1, 2, 2, nan};
    // The order these cases fix is: read the main key, gather its points, look up the main row,
    // then for each slot read its key, look up its row and trim. With {nan, 9, 9} the missing main
    // row is reported although column 3 is absent too, so that lookup precedes slot 0. Main key
    // parts are cut to integers, so 1.2 and 1.9 both become 1 and messages show (9, 9); slot keys
    // stay floating, hence (7.0, 7.0).
    return {
        // connected_crop_rows
        {"rows of no columns", 0, {}, 5, points, 11, information, {},
         "index out of bounds: column index is 2 but the length is 0"},
        {"rows of two columns fail before row_information is searched", 2, {nan, 1}, 5, points, 11, {}, {},
         "index out of bounds: column index is 2 but the length is 2"},
        {"rows of three columns fail at slot 0", 3, {nan, 1, 1}, 5, points, 11, information, {},
         "index out of bounds: column index is 3 but the length is 3"},
        {"rows of three columns report a missing main_row first", 3, {nan, 9, 9}, 5, points, 11, information, {},
         "no row_information row has the main_row's key (9, 9)"},
        {"rows of four columns with an empty list", 4, {nan, 1, 1, nan}, 5, points, 11, information, all_of_main,
         nullptr},
        {"rows of four columns with a slot", 4, {nan, 1, 1, 2}, 5, points, 11, information, {},
         "index out of bounds: column index is 4 but the length is 4"},
        {"rows of five columns fail at slot 1", 5, {nan, 1, 1, 2, 2}, 5, points, 11, information, {},
         "index out of bounds: column index is 5 but the length is 5"},
        {"slot 0 trims before slot 1 is read", 5, {nan, 1, 1, 2, 2}, 3, first_columns(points, 3), 11, information,
         {}, "index out of bounds: element index is 3 but the length is 3"},
        {"rows of six columns with one slot", 6, one_slot, 5, points, 11, information, after_2_2, nullptr},
        {"rows of eight columns with two slots", 8, {nan, 1, 1, 2, 2, 3, 3, nan}, 5, points, 11, information,
         after_2_2_and_3_3, nullptr},
        {"rows of twelve columns with four slots", 12, {nan, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3, nan}, 5, points, 11,
         information, after_2_2_and_3_3, nullptr},
        {"NaN in column 3 leaves later slots unread", 11, {nan, 1, 1, nan, 7, 7, 7, 7, 7, 7, 7}, 5, points, 11,
         information, all_of_main, nullptr},
        {"NaN in column 7 leaves columns 8 to 10 unread", 11, {nan, 1, 1, 2, 2, 3, 3, nan, 7, 7, 7}, 5, points, 11,
         information, after_2_2_and_3_3, nullptr},
        {"main key parts are converted", 6, {nan, 1.2, 1.9, 2, 2, nan}, 5, points, 11, information, after_2_2,
         nullptr},
        {"NaN in a slot's second column matches nothing", 6, {nan, 1, 1, 3, nan, nan}, 5, points, 11, information,
         {}, "no row_information row has the connected_row's key (3.0, nan)"},
        {"an infinite slot key is an ordinary key", 6, {nan, 1, 1, inf, 5, nan}, 5, points, 11, information,
         after_2_2, nullptr},
        {"an infinite slot key matches only the same infinity", 6, {nan, 1, 1, -inf, 5, nan}, 5, points, 11,
         information, {}, "no row_information row has the connected_row's key (-inf, 5.0)"},
        // points_in_rows
        {"no points, of no columns", 6, one_slot, 0, {}, 11, information, {}, nullptr},
        {"no points, a missing connected row still fails", 6, {nan, 1, 1, 7, 7, nan}, 0, {}, 11, information, {},
         "no row_information row has the connected_row's key (7.0, 7.0)"},
        {"points of no columns", 6, one_slot, 0, {{}, {}}, 11, information, {},
         "index out of bounds: column index is 0 but the length is 0"},
        {"gathering fails before the main_row is looked up", 6, one_slot, 0, {{}, {}}, 11, {}, {},
         "index out of bounds: column index is 0 but the length is 0"},
        {"points of one column, part 1 matching", 6, one_slot, 1, {{2}, {1}}, 11, information, {},
         "index out of bounds: column index is 1 but the length is 1"},
        {"points of one column, nothing matching", 6, one_slot, 1, {{2}, {3}}, 11, information, {}, nullptr},
        {"points of two columns, no slot", 4, {nan, 1, 1, nan}, 2, first_columns(points, 2), 11, information,
         all_of_main, nullptr},
        {"points of two columns, a trim", 6, one_slot, 2, first_columns(points, 2), 11, information, {},
         "index out of bounds: element index is 2 but the length is 2"},
        {"points of four columns", 6, one_slot, 4, first_columns(points, 4), 11, information, after_2_2, nullptr},
        // row_information
        {"empty row_information, no slot, no points", 4, {nan, 1, 1, nan}, 5, {}, 11, {}, {},
         "no row_information row has the main_row's key (1, 1)"},
        {"row_information of no columns", 4, {nan, 1, 1, nan}, 5, points, 0, {{}}, {},
         "index out of bounds: column index is 0 but the length is 0"},
        {"row_information of four columns, part 1 matching", 4, {nan, 1, 1, nan}, 5, points, 4,
         first_columns(information, 4), {}, "index out of bounds: column index is 4 but the length is 4"},
        {"row_information of four columns, nothing matching", 4, {nan, 1, 1, nan}, 5, points, 4, {{5, 1, 1, 1}}, {},
         "no row_information row has the main_row's key (1, 1)"},
        {"row_information of seven columns, no slot", 4, {nan, 1, 1, nan}, 5, points, 7,
         first_columns(information, 7), all_of_main, nullptr},
        {"row_information of seven columns, a slot", 6, one_slot, 5, points, 7, first_columns(information, 7), {},
         "incompatible shapes: a row_information tail of 2 numbers after key_part_2 cannot be arranged as 3 "
         "points of 2 coordinates"},
        {"row_information of ten columns, a missing connected row first", 6, {nan, 1, 1, 7, 7, nan}, 5, points, 10,
         first_columns(information, 10), {}, "no row_information row has the connected_row's key (7.0, 7.0)"},
        {"row_information of twelve columns, a slot", 6, one_slot, 5, points, 12, with_extra_column(information),
         {},
         "incompatible shapes: a row_information tail of 7 numbers after key_part_2 cannot be arranged as 3 "
         "points of 2 coordinates"},
        {"row_information of twelve columns, no slot", 4, {nan, 1, 1, nan}, 5, points, 12,
         with_extra_column(information), all_of_main, nullptr},
    };
}

class merge_shapes : public testing::TestWithParam<shape_case> {};

TEST_P(merge_shapes, outcome) {
    const shape_case& c = GetParam();
    // Wrapping the row gives a table of exactly one row, even when that row has no columns, so row
    // index 0 exists in every case.
    const float_matrix connected_crop_rows = kernel_test::matrix_of(c.row_columns, rows_t{c.row});
    const float_matrix points_in_rows = kernel_test::matrix_of(c.point_columns, c.points);
    const float_matrix row_information = kernel_test::matrix_of(c.information_columns, c.information);
    const kernel::row_view row{connected_crop_rows, 0};
    // The whole message is compared, including the index and the length, because these show which
    // read failed.
    if (c.message != nullptr) {
        EXPECT_EQ(kernel_test::failure_message([&] {
                      kernel::merge_points_removing_overlap(row, points_in_rows, row_information, tolerance);
                  }),
                  c.message);
        return;
    }
    const point_list merged = kernel::merge_points_removing_overlap(row, points_in_rows, row_information, tolerance);
    // The text cannot show the width of an empty result. With one column and nothing matching, the
    // merge must still return a list of width 1.
    EXPECT_EQ(merged.width(), c.point_columns);
    EXPECT_EQ(text_of(merged), text_of_rows(c.points, c.kept));
}

// GoogleTest allows only letters, digits and underscores in these names, while the table's names
// contain spaces and commas, so a name generator is passed. Two cases must not end up with the
// same generated name.
INSTANTIATE_TEST_SUITE_P(table, merge_shapes, testing::ValuesIn(shape_cases()),
                         kernel_test::case_name<shape_case>);

TEST(merge_points_removing_overlap, two_slots_naming_the_same_row_trim_alike) {
    const rows_t points = standard_points();
    const float_matrix points_in_rows = kernel_test::matrix_of(5, points);
    const float_matrix row_information = kernel_test::matrix_of(11, standard_information());
    // Both rows need the same width, so the first is padded with zeros. They lie behind the NaN in
    // column 5 and are not read as a slot.
    const float_matrix connected_crop_rows = kernel_test::matrix_of({
        {nan, 1, 1, 2, 2, nan, 0, 0},
        {nan, 1, 1, 2, 2, 2, 2, nan},
    });
    const std::string once = text_of(kernel::merge_points_removing_overlap(kernel::row_view{connected_crop_rows, 0},
                                                                           points_in_rows, row_information, tolerance));
    // Checks the single trim against known points first; otherwise two equally wrong results would
    // agree below and pass.
    EXPECT_EQ(once, text_of_rows(points, after_2_2));
    EXPECT_EQ(text_of(kernel::merge_points_removing_overlap(kernel::row_view{connected_crop_rows, 1}, points_in_rows,
                                                            row_information, tolerance)),
              once);
}

// Four connected rows around a main row with reference points (0, 0), (4, 1), (1, 3): each of
// their trims drops one point that the other three keep, so the result shows that all four ran.
TEST(merge_points_removing_overlap, four_trims_each_take_effect) {
    const rows_t points = {
        {1, 1, -8, -8, 0},  // kept by every trim
        {1, 1, -2, -8, 1},  // dropped only by slot 0's
        {1, 1, 1, 1, 2},    // dropped only by slot 1's
        {1, 1, 2, 2, 3},    // dropped only by slot 2's
        {1, 1, -8, -3, 4},  // dropped only by slot 3's
        {1, 1, -5, -5, 5},  // kept by every trim
    };
    const float_matrix points_in_rows = kernel_test::matrix_of(5, points);
    // All four connected rows share key part 2, so only key part 1, from 11 to 14, tells them
    // apart.
    const float_matrix row_information = kernel_test::matrix_of(11, rows_t{
        information_row(1, 1, {0, 0, 4, 1, 1, 3}),
        information_row(11, 1, {-8, 3, 2, -11, -4, 14}),
        information_row(12, 1, {4, 0, 5, 3, -13, 4}),
        information_row(13, 1, {3, -1, 15, 14, -11, 13}),
        information_row(14, 1, {-13, -4, 10, -13, -2, 13}),
    });
    // Row 0 fills columns 3 to 10 with four slots and has no NaN to end them, so the loop must
    // stop by itself after the fourth: a fifth read would be out of bounds at column 11. Row 1 has
    // NaN in column 9, which ends the list after three slots even though column 10 still holds a
    // number.
    const float_matrix connected_crop_rows = kernel_test::matrix_of({
        {nan, 1, 1, 11, 1, 12, 1, 13, 1, 14, 1},
        {nan, 1, 1, 11, 1, 12, 1, 13, 1, nan, 1},
    });
    EXPECT_EQ(text_of(kernel::merge_points_removing_overlap(kernel::row_view{connected_crop_rows, 0}, points_in_rows,
                                                            row_information, tolerance)),
              text_of_rows(points, {0, 5}));
    // Without slot 3 its point, index 4, comes back while the others stay dropped, which ties that
    // drop to the last slot alone.
    EXPECT_EQ(text_of(kernel::merge_points_removing_overlap(kernel::row_view{connected_crop_rows, 1}, points_in_rows,
                                                            row_information, tolerance)),
              text_of_rows(points, {0, 4, 5}));
}

TEST(merge_points_removing_overlap, failures_come_in_slot_order) {
    const float_matrix points_in_rows = kernel_test::matrix_of(5, standard_points());
    const float_matrix row_information = kernel_test::matrix_of(11, standard_information());
    // Slot 1 names a missing row, slot 2 too; slot 1's failure is the one raised.
    const float_matrix connected_crop_rows = kernel_test::matrix_of({{nan, 1, 1, 2, 2, 8, 8, 9, 9, nan}});
    // Slot 0 is valid and trims without error, so the failure comes from inside the loop and not
    // from the first lookup.
    EXPECT_EQ(kernel_test::failure_message([&] {
                  kernel::merge_points_removing_overlap(kernel::row_view{connected_crop_rows, 0}, points_in_rows,
                                                        row_information, tolerance);
              }),
              "no row_information row has the connected_row's key (8.0, 8.0)");
}

}  // namespace
