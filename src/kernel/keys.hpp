// Row keys: converting key parts, gathering a main_row's points and finding row_information rows.
#pragma once

#include <cstdint>

#include "kernel.hpp"
#include "points.hpp"

namespace kernel {

// The main_row's row_key as compared with points_in_rows and row_information: both parts
// converted once by key_to_uint32.
struct main_key {
    std::uint32_t key_part_1 = 0;
    std::uint32_t key_part_2 = 0;

    friend bool operator==(const main_key&, const main_key&) = default;
};

// Truncates toward zero and saturates: NaN and everything below 1 give 0, everything from
// 4294967295 on (+inf included) gives 4294967295.
std::uint32_t key_to_uint32(double key_part) noexcept;

// Columns 1 and 2 of a connected_crop_rows row, read in that order and converted.
main_key form_main_key(const row_view& row);

// Copies of every row of points_in_rows whose converted key equals `key`, in row order.
point_list gather_row_points(const float_matrix& points_in_rows, const main_key& key);

// Columns 4 onward of the first row_information row whose converted key equals `key`.
float_vector find_row_information(const float_matrix& row_information, const main_key& key);

// Columns 4 onward of the first row_information row whose key columns equal the two key parts
// as floats (NaN matches nothing, -0.0 matches +0.0).
float_vector find_connected_row_information(const float_matrix& row_information, double key_part_1,
                                            double key_part_2);

}  // namespace kernel
