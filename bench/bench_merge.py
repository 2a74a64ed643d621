"""Times _native.merge_points_removing_overlap on a synthetic field.

Prints the median time per call with one worker and with all workers, and the rate at which the
key scan goes through points (rows x points per second).
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import _native  # noqa: E402
from synthetic_field import make_field  # noqa: E402


def median_seconds(call, repeats):
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=2000, help="rows of connected_crop_rows (N)")
    parser.add_argument("--points", type=int, default=200_000, help="rows of points_in_rows (M)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--tolerance", type=float, default=0.05)
    arguments = parser.parse_args()

    field = make_field(arguments.rows, arguments.points)
    scanned = arguments.rows * arguments.points
    print(f"field: N = {arguments.rows} rows, M = {arguments.points} points, {os.cpu_count()} processors")
    results = {}
    for label, workers in (("1 worker", 1), ("all workers", 0)):
        seconds = median_seconds(
            lambda: _native.merge_points_removing_overlap(*field, arguments.tolerance, workers), arguments.repeats
        )
        results[label] = seconds
        print(f"{label:>12}: median {seconds * 1e3:9.2f} ms per call, {scanned / seconds:.3e} points scanned/s")
    print(f"speed-up with all workers: {results['1 worker'] / results['all workers']:.2f}x")


if __name__ == "__main__":
    main()
