// Test helpers that build float_matrix values: row-major from rows of numbers, filled, or in
// other memory orders.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kernel/kernel.hpp"

namespace kernel_test {

// A row-major matrix of `columns` columns from rows held in vectors, for tables of cases.
inline kernel::float_matrix matrix_of(std::size_t columns, const std::vector<std::vector<double>>& rows) {
    kernel::double_buffer storage(rows.size() * columns);
    std::size_t next = 0;
    for (const auto& row : rows) {
        if (row.size() != columns) {
            throw std::invalid_argument("matrix_of: a row of the wrong width");
        }
        for (double value : row) {
            storage.data()[next++] = value;
        }
    }
    return kernel::float_matrix(std::move(storage), rows.size(), columns);
}

// A row-major matrix of `columns` columns from its rows; every row must have that many numbers.
inline kernel::float_matrix matrix_of(std::size_t columns, std::initializer_list<std::initializer_list<double>> rows) {
    return matrix_of(columns, std::vector<std::vector<double>>(rows.begin(), rows.end()));
}

// A row-major matrix whose width is that of its first row.
inline kernel::float_matrix matrix_of(std::initializer_list<std::initializer_list<double>> rows) {
    return matrix_of(rows.size() == 0 ? 0 : rows.begin()->size(), rows);
}

// A rows x columns matrix with every element `value`.
inline kernel::float_matrix filled_matrix(std::size_t rows, std::size_t columns, double value) {
    kernel::double_buffer storage(rows * columns);
    for (std::size_t k = 0; k < rows * columns; ++k) {
        storage.data()[k] = value;
    }
    return kernel::float_matrix(std::move(storage), rows, columns);
}

// The same numbers as matrix_of, stored column after column.
inline kernel::float_matrix column_major_matrix_of(std::size_t columns,
                                                   std::initializer_list<std::initializer_list<double>> rows) {
    const std::size_t row_count = rows.size();
    kernel::double_buffer storage(row_count * columns);
    std::size_t r = 0;
    for (const auto& row : rows) {
        if (row.size() != columns) {
            throw std::invalid_argument("column_major_matrix_of: a row of the wrong width");
        }
        std::size_t c = 0;
        for (double value : row) {
            storage.data()[c * row_count + r] = value;
            ++c;
        }
        ++r;
    }
    return kernel::float_matrix(std::move(storage), row_count, columns, 0, 1, static_cast<std::ptrdiff_t>(row_count));
}

}  // namespace kernel_test
