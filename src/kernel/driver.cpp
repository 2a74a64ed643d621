// multithreaded_merging: one task per row on the worker pool, the shared merged_points, the bar, the result matrix.
#include <unistd.h>

#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "kernel.hpp"
#include "merge.hpp"
#include "points.hpp"
#include "progress_bar.hpp"
#include "worker_pool.hpp"

namespace kernel {

namespace {

constexpr const char* bar_template = "{spinner:.green} [{elapsed_precise}] [{bar:40.cyan/blue}] {pos}/{len} ({eta})";

// The surviving points of the rows that have ended so far, one group per row in the order the
// rows took the lock. Room for one group per row is made before the run, so appending a group
// (a move) never allocates and never fails.
struct merged_points {
    std::mutex lock;
    bool poisoned = false;           // guarded by lock
    std::vector<point_list> groups;  // guarded by lock while the run lasts
};

// Holds the list's lock for one row; a failure that leaves while it is held poisons the list,
// since the group may then be half there.
class merged_points_hold {
public:
    explicit merged_points_hold(merged_points& list) : list_(list), hold_(list.lock) {}
    ~merged_points_hold() {
        if (std::uncaught_exceptions() > failures_before_) {
            list_.poisoned = true;
        }
    }
    merged_points_hold(const merged_points_hold&) = delete;
    merged_points_hold& operator=(const merged_points_hold&) = delete;

private:
    merged_points& list_;
    std::unique_lock<std::mutex> hold_;
    const int failures_before_ = std::uncaught_exceptions();
};

std::uint64_t saturated_product(std::uint64_t count, std::uint64_t size) noexcept {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(count, size, &bytes) ? std::numeric_limits<std::uint64_t>::max() : bytes;
}

void reserve_groups(std::vector<point_list>& groups, std::size_t rows) {
    try {
        groups.reserve(rows);
    } catch (const std::bad_alloc&) {
        throw memory_failure{saturated_product(rows, sizeof(point_list))};
    } catch (const std::length_error&) {
        throw memory_failure{saturated_product(rows, sizeof(point_list))};
    }
}

// 0, 1, ..., rows - 1.
std::unique_ptr<std::uint64_t[]> make_row_ids(std::size_t rows) {
    static_assert(sizeof(std::uint64_t) == sizeof(double));
    const std::size_t count = checked_element_count(rows, 1);
    std::unique_ptr<std::uint64_t[]> row_ids(new (std::nothrow) std::uint64_t[count == 0 ? 1 : count]);
    if (row_ids == nullptr) {
        throw memory_failure{saturated_product(count, sizeof(std::uint64_t))};
    }
    for (std::size_t k = 0; k < count; ++k) {
        row_ids[k] = k;
    }
    return row_ids;
}

// One row-major block of all points, group after group.
float_matrix assemble_result(const std::vector<point_list>& groups, std::size_t columns) {
    std::uint64_t points = 0;
    for (const point_list& group : groups) {
        points += group.size();
    }
    double_buffer storage(checked_element_count(points, columns));
    std::size_t filled = 0;
    for (const point_list& group : groups) {
        const std::span<const double> values = group.values();
        if (!values.empty()) {
            std::memcpy(storage.data() + filled, values.data(), values.size_bytes());
            filled += values.size();
        }
    }
    return float_matrix(std::move(storage), static_cast<std::size_t>(points), columns);
}

}  // namespace

float_matrix multithreaded_merging(const float_matrix& connected_crop_rows, const float_matrix& points_in_rows,
                                   const float_matrix& row_information, double tolerance,
                                   std::uint32_t num_threads) {
    const std::size_t rows = connected_crop_rows.rows();
    worker_pool_lease pool = set_up_worker_pool(num_threads);

    merged_points merged;
    reserve_groups(merged.groups, rows);
    const std::unique_ptr<std::uint64_t[]> row_ids = make_row_ids(rows);

    progress_bar bar(rows, STDERR_FILENO);
    set_style(bar, bar_template);

    auto task = [&](std::uint64_t row_index) {
        const row_view row{connected_crop_rows, static_cast<std::size_t>(row_index)};
        point_list group = merge_points_removing_overlap(row, points_in_rows, row_information, tolerance);
        const merged_points_hold hold(merged);
        if (merged.poisoned) {
            raise_internal_failure("the lock of merged_points is poisoned: a row failed while it held the lock");
        }
        if (!group.empty()) {
            merged.groups.push_back(std::move(group));
        }
        advance(bar);
    };
    // A single row is not worth a hand-over to the pool: it runs here.
    if (rows == 1) {
        task(row_ids[0]);
    } else if (rows > 1) {
        run_tasks(pool, std::span<const std::uint64_t>(row_ids.get(), rows), make_task_ref(task));
    }

    finish(bar);
    // Every task has ended: the list is read without its lock.
    return assemble_result(merged.groups, points_in_rows.columns());
}

}  // namespace kernel
