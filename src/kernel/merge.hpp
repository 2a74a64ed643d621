// The per-row merge: the points of one row's main_row that survive all its connected rows.
#pragma once

#include "kernel.hpp"
#include "points.hpp"

namespace kernel {

// Gathers the points of the row's main_row and trims them once per connection slot, in slot
// order, each trim working on what the previous one kept. Throws internal_failure or
// memory_failure; nothing is left behind then.
point_list merge_points_removing_overlap(row_view row, const float_matrix& points_in_rows,
                                         const float_matrix& row_information, double tolerance);

}  // namespace kernel
