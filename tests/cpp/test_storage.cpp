// Tests of the owned storage types: double_buffer, float_vector, float_matrix, point_list, and
// the checked element counts behind every allocation.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "failure_capture.hpp"
#include "kernel/failure.hpp"
#include "kernel/kernel.hpp"
#include "kernel/points.hpp"
#include "matrix_builder.hpp"

namespace {

using kernel::double_buffer;
using kernel::float_matrix;
using kernel::float_vector;
using kernel::memory_failure;
using kernel::point_list;
using kernel_test::failure_message;

// The byte count the tests expect when the true one does not fit 64 bits: the largest value, not a
// wrapped product.
constexpr std::uint64_t all_bytes = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t largest_size = std::numeric_limits<std::size_t>::max();

// Runs the action and hands back the byte count carried by the memory_failure it throws. If the
// action returns normally, the test is marked failed and 0 comes back, so a comparison with a
// nonzero count fails too. Exceptions of other types pass through to the test.
template <class Action>
std::uint64_t memory_failure_bytes(Action&& action) {
    try {
        action();
    } catch (const memory_failure& failure) {
        return failure.requested_bytes;
    }
    ADD_FAILURE() << "expected a memory_failure";
    return 0;
}

bool is_sanitized() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#else
    return false;
#endif
}

TEST(double_buffer, owns_its_block_and_moves_it) {
    const double_buffer empty;
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(double_buffer(0).data(), nullptr);

    double_buffer buffer(3);
    ASSERT_NE(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 3u);
    buffer.data()[0] = 1.5;
    // Element 1 is left unwritten, so the checks below read only elements 0 and 2.
    buffer.data()[2] = -2.5;
    double_buffer moved(std::move(buffer));
    EXPECT_EQ(buffer.data(), nullptr);  // a moved-from buffer holds nothing
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(moved.data()[0], 1.5);

    // The target already owns a block, so the assignment has to replace contents, not just fill an
    // empty buffer.
    double_buffer target(1);
    target = std::move(moved);
    EXPECT_EQ(target.size(), 3u);
    EXPECT_EQ(target.data()[2], -2.5);
    EXPECT_EQ(moved.data(), nullptr);
}

TEST(double_buffer, resize_keeps_the_common_prefix) {
    double_buffer buffer(2);
    buffer.data()[0] = 7.0;
    buffer.data()[1] = 8.0;
    // Only the two old elements are checked after growing; the test asserts nothing about the
    // values of the other 998.
    buffer.resize(1000);
    EXPECT_EQ(buffer.size(), 1000u);
    EXPECT_EQ(buffer.data()[0], 7.0);
    EXPECT_EQ(buffer.data()[1], 8.0);
    buffer.resize(1);
    EXPECT_EQ(buffer.data()[0], 7.0);
    // Shrinking to nothing must give the same state as a default-constructed buffer, a null
    // pointer included.
    buffer.resize(0);
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(buffer.size(), 0u);
}

TEST(double_buffer, sizes_beyond_the_address_space_are_memory_failures) {
    // The byte count of largest_size doubles does not fit size_t on any platform.
    const std::uint64_t expected =
        sizeof(std::size_t) < sizeof(std::uint64_t) ? std::uint64_t{largest_size} * sizeof(double) : all_bytes;
    // With a 64-bit size_t the product (2^64 - 1) * 8 exceeds 64 bits, so all_bytes is expected.
    // With a 32-bit one, 4294967295 * 8 = 34359738360 still fits the report and must be exact.
    EXPECT_EQ(memory_failure_bytes([] { double_buffer buffer(largest_size); }), expected);
    double_buffer buffer(1);
    EXPECT_EQ(memory_failure_bytes([&] { buffer.resize(largest_size); }), expected);
    EXPECT_EQ(buffer.size(), 1u);  // a refused resize leaves the buffer as it was
}

TEST(double_buffer, a_refused_allocation_reports_the_bytes_requested) {
    if (is_sanitized()) {
        GTEST_SKIP() << "sanitizer allocators abort on oversized requests instead of refusing them";
    }
    // The byte count fits size_t but no allocator grants it.
    const std::size_t count = largest_size / sizeof(double);
    // The division rounds down: with a 64-bit size_t, count is 2^61 - 1 and the request is 2^64 -
    // 8 bytes. That is one double short of overflowing, so the exact size is expected here, not
    // all_bytes.
    EXPECT_EQ(memory_failure_bytes([&] { double_buffer buffer(count); }), std::uint64_t{count} * sizeof(double));
}

TEST(float_vector, copies_and_checks_every_read) {
    const std::vector<double> source{1.0, 2.0, 3.0};
    const float_vector vector(source);
    EXPECT_EQ(vector.size(), 3u);
    // Different addresses show that the vector holds its own copy of the elements.
    EXPECT_NE(vector.values().data(), source.data());
    EXPECT_EQ(vector.at(2), 3.0);
    EXPECT_EQ(failure_message([&] { vector.at(3); }), "index out of bounds: element index is 3 but the length is 3");
    EXPECT_EQ(failure_message([] { float_vector().at(0); }),
              "index out of bounds: element index is 0 but the length is 0");
    const float_vector listed{4.0, 5.0};
    EXPECT_EQ(listed.at(1), 5.0);
}

TEST(float_matrix, checks_the_row_before_the_column) {
    const float_matrix matrix = kernel_test::matrix_of({{1, 2, 3}, {4, 5, 6}});
    EXPECT_EQ(matrix.at(1, 2), 6.0);
    EXPECT_EQ(failure_message([&] { matrix.at(2, 0); }), "index out of bounds: row index is 2 but the length is 2");
    // In row-major storage, flat position 3 is a real element, the 4 of the next row, so a check
    // against the total size alone would miss this.
    EXPECT_EQ(failure_message([&] { matrix.at(0, 3); }), "index out of bounds: column index is 3 but the length is 3");
    // Both indices are out of range here, and the message naming the row is what proves the order
    // of the checks.
    EXPECT_EQ(failure_message([&] { matrix.at(5, 5); }), "index out of bounds: row index is 5 but the length is 2");
    const kernel::row_view row{matrix, 1};
    EXPECT_EQ(row.size(), 3u);
    EXPECT_EQ(row.at(0), 4.0);
    EXPECT_EQ(failure_message([&] { row.at(3); }), "index out of bounds: column index is 3 but the length is 3");
}

TEST(float_matrix, reads_any_memory_order) {
    // The logical matrix {{1, 2, 3}, {4, 5, 6}} in three layouts.
    const float_matrix column_major = kernel_test::column_major_matrix_of(3, {{1, 2, 3}, {4, 5, 6}});
    double_buffer reversed_storage(8);
    const double reversed_values[] = {-1, 4, 5, 6, 1, 2, 3, -1};  // rows stored bottom-up after one pad
    for (std::size_t k = 0; k < 8; ++k) reversed_storage.data()[k] = reversed_values[k];
    // The arguments after the storage are rows, columns, offset, row stride and column stride, so
    // element (r, c) lies at 4 - 3 * r + c. Element (0, 0) is at 4 and holds 1; element (1, 2) is
    // at 3 and holds 6.
    const float_matrix reversed_rows(std::move(reversed_storage), 2, 3, 4, -3, 1);
    double_buffer strided_storage(12);
    // The gaps hold -1, which no element of the logical matrix equals, so a read with a wrong
    // stride shows up.
    for (std::size_t k = 0; k < 12; ++k) strided_storage.data()[k] = -1;
    // Every second element of a wider row-major block.
    const double strided_values[] = {1, 2, 3, 4, 5, 6};
    // Rows start 6 apart and columns 2 apart, matching the strides given below: k = 5 is element
    // (1, 2) and goes to position 6 + 4 = 10.
    for (std::size_t k = 0; k < 6; ++k) strided_storage.data()[(k / 3) * 6 + (k % 3) * 2] = strided_values[k];
    const float_matrix strided(std::move(strided_storage), 2, 3, 0, 6, 2);

    for (const float_matrix* matrix : {&column_major, &reversed_rows, &strided}) {
        EXPECT_FALSE(matrix->is_row_major());
        for (std::size_t r = 0; r < 2; ++r) {
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_EQ(matrix->at(r, c), static_cast<double>(1 + 3 * r + c)) << r << ", " << c;
            }
        }
    }
}

TEST(float_matrix, row_major_matrices_hand_their_buffer_on) {
    float_matrix matrix = kernel_test::matrix_of({{1, 2}, {3, 4}});
    EXPECT_TRUE(matrix.is_row_major());
    EXPECT_TRUE(kernel_test::filled_matrix(0, 5, 0.0).is_row_major());
    EXPECT_TRUE(kernel_test::filled_matrix(5, 0, 0.0).is_row_major());
    double_buffer single(3);
    // With a single row the row stride is never used to reach an element, so 99 instead of 3 must
    // not matter.
    EXPECT_TRUE(float_matrix(std::move(single), 1, 3, 0, 99, 1).is_row_major());

    const double_buffer storage = std::move(matrix).take_storage();
    ASSERT_EQ(storage.size(), 4u);
    EXPECT_EQ(storage.data()[0], 1.0);
    EXPECT_EQ(storage.data()[3], 4.0);
    EXPECT_EQ(matrix.rows(), 0u);  // the matrix is left empty
    EXPECT_EQ(matrix.columns(), 0u);
}

TEST(point_list, appends_whole_points_through_growth) {
    point_list points(3);
    EXPECT_TRUE(points.empty());
    EXPECT_EQ(points.width(), 3u);
    for (int k = 0; k < 1000; ++k) {
        const double values[] = {static_cast<double>(k), -1.0, 0.5 * k};
        points.append(values);
    }
    ASSERT_EQ(points.size(), 1000u);
    EXPECT_EQ(points.values().size(), 3000u);
    // Steps of 333 visit points 0, 333, 666 and 999, so both the first and the last are checked.
    for (std::size_t k = 0; k < 1000; k += 333) {
        EXPECT_EQ(points.point(k)[0], static_cast<double>(k));
        EXPECT_EQ(points.point(k)[2], 0.5 * static_cast<double>(k));
        EXPECT_EQ(points.point(k).size(), 3u);
    }
}

TEST(point_list, reserve_keeps_the_points_and_checks_the_size) {
    point_list points(2);
    const double first[] = {1.0, 2.0};
    points.append(first);
    points.reserve(50);
    EXPECT_EQ(points.size(), 1u);
    const double second[] = {3.0, 4.0};
    points.append(second);
    EXPECT_EQ(points.point(0)[1], 2.0);
    EXPECT_EQ(points.point(1)[0], 3.0);
    // Only a nonzero count is required; the helper returns 0 when nothing was thrown.
    EXPECT_GT(memory_failure_bytes([&] { points.reserve(largest_size); }), 0u);
    EXPECT_EQ(points.size(), 2u);

    // Points of width 0 add no values, so their number cannot be worked out from the stored values
    // and must be counted separately.
    point_list widthless(0);
    widthless.append({});
    widthless.append({});
    EXPECT_EQ(widthless.size(), 2u);
    EXPECT_TRUE(widthless.values().empty());
}

TEST(checked_element_count, counts_what_fits_and_refuses_the_rest) {
    EXPECT_EQ(kernel::checked_element_count(3, 4), 12u);
    // A zero factor gives 0 even though 2^62 doubles alone would overflow the byte count.
    EXPECT_EQ(kernel::checked_element_count(0, std::uint64_t{1} << 62), 0u);
    // 2^30 doubles are 2^33 bytes: more than a 32-bit address space holds.
    const std::uint64_t rows = std::uint64_t{1} << 29;
    if constexpr (sizeof(std::size_t) == 4) {
        EXPECT_EQ(memory_failure_bytes([&] { kernel::checked_element_count(rows, 2); }), std::uint64_t{1} << 33);
    } else {
        // The result counts elements, not bytes: 2^29 * 2 = 2^30.
        EXPECT_EQ(kernel::checked_element_count(rows, 2), std::size_t{1} << 30);
    }
    // A product beyond 64 bits is refused everywhere.
    const std::uint64_t half = std::uint64_t{1} << 32;
    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would pass for an
    // empty allocation.
    EXPECT_EQ(memory_failure_bytes([&] { kernel::checked_element_count(half, half); }), all_bytes);
}

}  // namespace
