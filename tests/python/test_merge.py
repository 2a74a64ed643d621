"""End-to-end merges on small hand-made fields whose results are worked out by hand (see the
geometry comment in conftest.py), and the row order that one worker gives."""

import numpy as np
import pytest

import _native
from conftest import NAN, ROW_INFORMATION, connected_row, information_row, points

merge = _native.merge_points_removing_overlap


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def test_the_worked_example(example_field):
    connected_crop_rows, points_in_rows, row_information, expected = example_field
    result = merge(connected_crop_rows, points_in_rows, row_information, 0.5, 1)
    assert np.array_equal(bits(result), bits(expected))


MAIN = points((1, 1), [(4.5, 0), (0, 0), (5, 0), (3, 0), (3, 1), (6, -1)], extra=(11.0,))
OTHER = points((2, 1), [(4.5, 2), (3, 2), (5, 3), (7, 3), (10, 2)], extra=(22.0,))
# Kept for tolerance 0.5: from (1, 1) trimmed against (2, 1), all but (0, 0) and (3, 0); from
# (2, 1) trimmed against (1, 1), (4.5, 2), (5, 3) and (10, 2).
MAIN_KEPT = MAIN[[0, 2, 4, 5]]
OTHER_KEPT = OTHER[[0, 2, 4]]


def field(rows):
    points_in_rows = np.concatenate([MAIN, OTHER])[[0, 6, 1, 7, 2, 8, 3, 9, 4, 10, 5]]
    return np.array(rows), points_in_rows, ROW_INFORMATION.copy()


# (rows of connected_crop_rows, expected groups in row order)
CASES = {
    "trimmed both ways": ([connected_row((1, 1), (2, 1)), connected_row((2, 1), (1, 1))], [MAIN_KEPT, OTHER_KEPT]),
    "no connected row": ([connected_row((2, 1))], [OTHER]),
    "same connected row twice": ([connected_row((1, 1), (2, 1), (2, 1))], [MAIN_KEPT]),
    "main row named twice": ([connected_row((1, 1), (2, 1)), connected_row((1, 1))], [MAIN_KEPT, MAIN]),
    "fractional main key": ([connected_row((1.9, 1.2), (2, 1))], [MAIN_KEPT]),
    "slots after the NaN ignored": (
        [np.concatenate([[0, 1, 1, 2, 1, NAN, 99, 98, 97, 96, 95]])], [MAIN_KEPT]),
    "wider than 11 columns": ([np.concatenate([connected_row((1, 1), (2, 1)), [5, 6]])], [MAIN_KEPT]),
    "rows in the given order": ([connected_row((2, 1), (1, 1)), connected_row((1, 1), (2, 1))], [OTHER_KEPT, MAIN_KEPT]),
}


@pytest.mark.parametrize("name", sorted(CASES))
def test_hand_worked_fields(name):
    rows, groups = CASES[name]
    result = merge(*field(rows), 0.5, 1)
    assert np.array_equal(bits(result), bits(np.concatenate(groups)))


def test_tolerance_changes_the_trim():
    # With v = 0 the bounds are the cut and near points themselves: x >= 5 and y <= 0, or
    # x <= 4 and y >= 0.
    result = merge(*field([connected_row((1, 1), (2, 1))]), 0.0, 1)
    assert np.array_equal(bits(result), bits(MAIN[[1, 2, 3, 4, 5]]))
    # A tolerance beyond the cut point's distance from the near point (1) keeps everything.
    result = merge(*field([connected_row((1, 1), (2, 1))]), 1.5, 1)
    assert np.array_equal(bits(result), bits(MAIN))


def many_rows():
    rows, groups = [], []
    for index in range(40):
        if index % 3 == 0:
            rows.append(connected_row((2, 1), (1, 1)))
            groups.append(OTHER_KEPT)
        elif index % 3 == 1:
            rows.append(connected_row((1, 1), (2, 1)))
            groups.append(MAIN_KEPT)
        else:
            rows.append(connected_row((1, 1)))
            groups.append(MAIN)
    return rows, groups


def test_one_worker_keeps_the_row_order():
    rows, groups = many_rows()
    result = merge(*field(rows), 0.5, 1)
    assert np.array_equal(bits(result), bits(np.concatenate(groups)))


@pytest.mark.parametrize("num_threads", [0, 2, 7, 300])
def test_many_workers_give_the_same_groups(num_threads):
    rows, groups = many_rows()
    result = merge(*field(rows), 0.5, num_threads)
    expected = np.concatenate(groups)
    assert result.shape == expected.shape
    assert sorted(map(bytes, bits(result))) == sorted(map(bytes, bits(expected)))


def test_first_matching_row_information_row_wins():
    # A later row with the same key and other reference points is never used.
    shadow = information_row(2, 1, [(0, 0), (0, 0), (0, 0)])
    connected_crop_rows, points_in_rows, row_information = field([connected_row((1, 1), (2, 1))])
    row_information = np.vstack([row_information, shadow])
    result = merge(connected_crop_rows, points_in_rows, row_information, 0.5, 1)
    assert np.array_equal(bits(result), bits(MAIN_KEPT))
