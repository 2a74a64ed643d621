// Row keys: converting key parts, gathering a main_row's points and finding row_information rows.
#include "keys.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "failure.hpp"

namespace kernel {

namespace {

constexpr std::size_t key_part_1_column = 0;
constexpr std::size_t key_part_2_point_column = 1;
constexpr std::size_t key_part_2_information_column = 4;

// The tail of a row_information row: every column from key_part_2 on, in column order.
float_vector copy_tail(const float_matrix& row_information, std::size_t row) {
    const std::size_t columns = row_information.columns();
    double_buffer tail(columns - key_part_2_information_column);
    for (std::size_t column = key_part_2_information_column; column < columns; ++column) {
        tail.data()[column - key_part_2_information_column] = row_information.at(row, column);
    }
    return float_vector(std::span<const double>(tail.data(), tail.size()));
}

// The shortest text that reads back as the same double, with ".0" on whole numbers so that a
// key part shows as the float it is.
std::string float_text(double value) {
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    std::string result(text, error == std::errc{} ? end : text);
    if (std::isfinite(value) && result.find_first_of(".e") == std::string::npos) {
        result += ".0";
    }
    return result;
}

}  // namespace

std::uint32_t key_to_uint32(double key_part) noexcept {
    // Compared before converting: a double outside the range of uint32_t must never reach the
    // conversion, which would be undefined.
    if (!(key_part >= 1.0)) {
        return 0;  // NaN, negatives, -inf and [0, 1)
    }
    if (key_part >= 4294967295.0) {
        return 4294967295u;  // +inf included
    }
    return static_cast<std::uint32_t>(key_part);
}

main_key form_main_key(const row_view& row) {
    main_key key;
    key.key_part_1 = key_to_uint32(row.at(1));
    key.key_part_2 = key_to_uint32(row.at(2));
    return key;
}

point_list gather_row_points(const float_matrix& points_in_rows, const main_key& key) {
    const std::size_t width = points_in_rows.columns();
    point_list row_points(width);
    // Rows are read element by element, so the matrix's memory order does not matter; the
    // scratch row exists only once a point has matched.
    double_buffer scratch;
    for (std::size_t row = 0; row < points_in_rows.rows(); ++row) {
        if (key_to_uint32(points_in_rows.at(row, key_part_1_column)) != key.key_part_1) {
            continue;
        }
        if (key_to_uint32(points_in_rows.at(row, key_part_2_point_column)) != key.key_part_2) {
            continue;
        }
        if (scratch.size() != width) {
            scratch = double_buffer(width);
        }
        for (std::size_t column = 0; column < width; ++column) {
            scratch.data()[column] = points_in_rows.at(row, column);
        }
        row_points.append(std::span<const double>(scratch.data(), width));
    }
    return row_points;
}

float_vector find_row_information(const float_matrix& row_information, const main_key& key) {
    for (std::size_t row = 0; row < row_information.rows(); ++row) {
        if (key_to_uint32(row_information.at(row, key_part_1_column)) != key.key_part_1) {
            continue;
        }
        if (key_to_uint32(row_information.at(row, key_part_2_information_column)) != key.key_part_2) {
            continue;
        }
        return copy_tail(row_information, row);
    }
    raise_internal_failure("no row_information row has the main_row's key (" + std::to_string(key.key_part_1) +
                           ", " + std::to_string(key.key_part_2) + ")");
}

float_vector find_connected_row_information(const float_matrix& row_information, double key_part_1,
                                            double key_part_2) {
    for (std::size_t row = 0; row < row_information.rows(); ++row) {
        if (!(row_information.at(row, key_part_1_column) == key_part_1)) {
            continue;
        }
        if (!(row_information.at(row, key_part_2_information_column) == key_part_2)) {
            continue;
        }
        return copy_tail(row_information, row);
    }
    raise_internal_failure("no row_information row has the connected_row's key (" + float_text(key_part_1) +
                           ", " + float_text(key_part_2) + ")");
}

}  // namespace kernel
