// The per-row merge: gather a main_row's points, then trim them once per connection slot.
#include "merge.hpp"

#include <cmath>
#include <utility>

#include "geometry.hpp"
#include "keys.hpp"
#include "trimming.hpp"

namespace kernel {

namespace {

constexpr std::size_t main_key_columns_end = 3;  // columns 1 and 2 hold the main_row's key
constexpr std::size_t first_slot_column = 3;
constexpr std::size_t slot_count = 4;

}  // namespace

point_list merge_points_removing_overlap(row_view row, const float_matrix& points_in_rows,
                                         const float_matrix& row_information, double tolerance) {
    // A row too narrow for the main_row's key fails before any of it is read.
    if (row.size() < main_key_columns_end) {
        detail::raise_index_failure("column", main_key_columns_end - 1, row.size(), std::source_location::current());
    }
    const main_key key = form_main_key(row);
    point_list row_points = gather_row_points(points_in_rows, key);
    // Looked up even when the row names no connected_row or has no points: a main_row without
    // row_information fails its row either way.
    const float_vector main_tail = find_row_information(row_information, key);

    for (std::size_t slot = 0; slot < slot_count; ++slot) {
        const std::size_t first_column = first_slot_column + 2 * slot;
        const double key_part_1 = row.at(first_column);
        if (std::isnan(key_part_1)) {
            break;  // the list of connected rows ends; later columns are never read
        }
        const double key_part_2 = row.at(first_column + 1);
        const float_vector connected_tail = find_connected_row_information(row_information, key_part_1, key_part_2);
        const cut_geometry cut = find_cut_point(main_tail, connected_tail);
        // No shortcut for an empty list: every slot's lookup and shape check still apply.
        row_points = remove_points_past_center(row_points, cut.cut_point, cut.near_point, tolerance);
    }
    return row_points;
}

}  // namespace kernel
