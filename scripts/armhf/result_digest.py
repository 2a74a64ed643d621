"""Digest of _native's results on fixed fields, to compare one machine's numbers with another's bit
for bit: `make FIELDS.npz` draws the fields and saves them (so that both sides merge the very same
inputs whatever their NumPy's random streams), `digest FIELDS.npz` prints one line per case."""

import hashlib
import os
import sys

import numpy as np

import _native

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples"))
from synthetic_field import make_field  # noqa: E402

FIELDS = [(120, 30000, 1), (37, 5000, 7)]
# Zero and negative margins, one that keeps most of an overlap, and the non-finite ones.
TOLERANCES = [0.0, 0.05, 0.5, -0.25, float("inf"), float("nan")]


def make(path):
    arrays = {}
    for number, (rows, points, seed) in enumerate(FIELDS):
        for name, array in zip(("connected", "points", "information"), make_field(rows, points, seed=seed)):
            arrays[f"{name}_{number}"] = array
    np.savez(path, **arrays)


def row_sorted(result):
    """Rows in lexicographic order: with several workers the groups come in scheduling order."""
    if len(result) == 0:
        return result
    return result[np.lexsort(result.T[::-1])]


def digest(path):
    fields = np.load(path)
    for number in range(len(FIELDS)):
        field = [fields[f"{name}_{number}"] for name in ("connected", "points", "information")]
        for tolerance in TOLERANCES:
            one = _native.merge_points_removing_overlap(*field, tolerance, 1)
            four = _native.merge_points_removing_overlap(*field, tolerance, 4)
            assert one.shape == four.shape and one.shape[1] == field[1].shape[1], (one.shape, four.shape)
            # One worker fixes the order of the groups; four are compared as sets of rows.
            assert np.array_equal(row_sorted(one).view(np.uint64), row_sorted(four).view(np.uint64))
            sha = hashlib.sha256(np.ascontiguousarray(one).tobytes()).hexdigest()
            print(f"field {number} tolerance {tolerance!r}: {one.shape[0]} rows {sha}")


if __name__ == "__main__":
    {"make": make, "digest": digest}[sys.argv[1]](sys.argv[2])
