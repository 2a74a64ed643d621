"""Builds a synthetic field of overlapping crop rows and merges it with _native."""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import _native  # noqa: E402
from synthetic_field import make_field  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=400, help="crop rows (segments) in the field")
    parser.add_argument("--points", type=int, default=200_000, help="points in the field")
    parser.add_argument("--tolerance", type=float, default=0.05)
    parser.add_argument("--threads", type=int, default=0, help="workers; 0 for the default")
    arguments = parser.parse_args()

    connected_crop_rows, points_in_rows, row_information = make_field(arguments.rows, arguments.points)
    merged = _native.merge_points_removing_overlap(
        connected_crop_rows, points_in_rows, row_information, arguments.tolerance, arguments.threads
    )
    print(
        f"{len(connected_crop_rows)} crop rows, {len(points_in_rows)} points in, "
        f"{len(merged)} points kept after removing the overlaps"
    )


if __name__ == "__main__":
    main()
