"""The module against the plain-Python model of the merge, on random fields: the same numbers bit
for bit, the same rows in the same order with one worker, the same failures."""

import os
import sys

import numpy as np
import pytest

import _native
import merge_model

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
from synthetic_field import make_field  # noqa: E402

TOLERANCES = [0.0, 0.05, 0.5, 3.0, -0.25, float("inf"), float("nan")]


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def random_field(rng):
    """A field with rough edges: keys with fractions, extra and missing points, odd coordinates,
    connections to arbitrary rows, lists of every length."""
    rows = int(rng.integers(1, 12))
    keys = np.stack([rng.integers(1, 4, rows), rng.integers(1, 5, rows)], axis=1).astype(float)
    keys = np.unique(keys, axis=0)
    rows = len(keys)
    row_information = np.zeros((rows, 11))
    row_information[:, 0] = keys[:, 0] + rng.choice([0.0, 0.25, 0.75], rows)
    row_information[:, 4] = keys[:, 1]
    row_information[:, 5:11] = rng.choice([-2.0, 0.0, 1.0, 2.5, 4.0, 7.0], (rows, 6)) + rng.normal(0, 1, (rows, 6))

    count = int(rng.integers(0, 60))
    owner = rng.integers(0, rows, count)
    points_in_rows = np.empty((count, int(rng.integers(4, 7))))
    points_in_rows[:, 0] = keys[owner, 0] + rng.choice([0.0, 0.5, 0.99], count)
    points_in_rows[:, 1] = keys[owner, 1] + rng.choice([0.0, 0.3], count)
    points_in_rows[:, 2:] = rng.normal(2.0, 3.0, (count, points_in_rows.shape[1] - 2))
    odd = rng.random((count, 2)) < 0.05
    points_in_rows[:, 2:4][odd] = rng.choice([np.nan, np.inf, -np.inf, 0.0], odd.sum())

    connected_crop_rows = np.full((int(rng.integers(0, 10)), 11), np.nan)
    for row in connected_crop_rows:
        row[0] = rng.normal()
        row[1:3] = keys[rng.integers(rows)] + rng.choice([0.0, 0.6])
        for slot in range(int(rng.integers(0, 5))):
            # Slots name rows by their exact row_information key, which is what they compare with.
            row[3 + 2 * slot : 5 + 2 * slot] = row_information[rng.integers(rows), [0, 4]]
    return connected_crop_rows, points_in_rows, row_information


def run_both(field, tolerance, num_threads):
    try:
        expected = merge_model.merge(*field, tolerance)
    except merge_model.ModelFailure:
        expected = None
    try:
        actual = _native.merge_points_removing_overlap(*field, tolerance, num_threads)
    except BaseException as error:  # PanicException derives from BaseException only
        if type(error).__name__ != "PanicException":
            raise
        actual = None
    return expected, actual


@pytest.mark.parametrize("seed", range(40))
def test_random_fields_match_the_model_bit_for_bit(seed):
    rng = np.random.default_rng(seed)
    field = random_field(rng)
    tolerance = TOLERANCES[seed % len(TOLERANCES)]
    expected, actual = run_both(field, tolerance, 1)
    if expected is None:
        assert actual is None, "the module succeeded where the model fails"
        return
    assert actual is not None, "the module failed where the model succeeds"
    assert actual.shape == expected.shape
    assert np.array_equal(bits(actual), bits(expected))


@pytest.mark.parametrize("rows, points, tolerance", [(2, 200, 0.05), (23, 2000, 0.0), (60, 5000, 0.3)])
def test_realistic_field_matches_the_model(rows, points, tolerance):
    field = make_field(rows, points, seed=rows)
    expected = merge_model.merge(*field, tolerance)
    assert 0 < len(expected) < points  # the field does overlap, and not everything overlaps
    single = _native.merge_points_removing_overlap(*field, tolerance, 1)
    assert np.array_equal(bits(single), bits(expected))
    # With many workers the groups may come in any order, but they are the same rows.
    many = _native.merge_points_removing_overlap(*field, tolerance, 8)
    assert sorted(map(bytes, bits(many))) == sorted(map(bytes, bits(expected)))


def missing_main_row(c, p, r):
    c[-1, 1:3] = 99.0
    return c, p, r


def connected_key_off_by_a_fraction(c, p, r):
    c[-1, 3] = r[0, 0] + 0.5
    return c, p, r


CORRUPTIONS = {
    "main row without row_information": missing_main_row,
    "connected key off by a fraction": connected_key_off_by_a_fraction,
    "row_information 10 wide": lambda c, p, r: (c, p, r[:, :10]),
    "points 3 wide": lambda c, p, r: (c, p[:, :3], r),
    "connected_crop_rows 4 wide": lambda c, p, r: (c[:, :4], p, r),
}


@pytest.mark.parametrize("corruption", sorted(CORRUPTIONS))
def test_corrupted_fields_fail_like_the_model(corruption):
    connected_crop_rows, points_in_rows, row_information = make_field(12, 400, seed=3)
    field = CORRUPTIONS[corruption](connected_crop_rows.copy(), points_in_rows.copy(), row_information.copy())
    expected, actual = run_both(field, 0.05, 4)
    assert expected is None and actual is None
