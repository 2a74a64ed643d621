"""Shared helpers of the Python suite: fields with known results, a call that fails inside the
kernel, and child interpreters for what only a fresh process shows."""

import os
import shlex
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _native

NAN = float("nan")


def python_command():
    """The interpreter command line for child processes; the armhf run sets one under emulation."""
    configured = os.environ.get("CROP_MERGE_TEST_PYTHON")
    return shlex.split(configured) if configured else [sys.executable]


def run_python(source, env=None, timeout=300):
    """Runs `source` in a fresh interpreter and returns the completed process (text output)."""
    child_env = dict(os.environ)
    child_env.pop("CROP_MERGE_BACKTRACE", None)
    child_env.update(env or {})
    return subprocess.run(
        python_command() + ["-c", textwrap.dedent(source)],
        capture_output=True,
        text=True,
        env=child_env,
        timeout=timeout,
    )


def information_row(key_part_1, key_part_2, reference_points):
    """A row_information row: the key in columns 0 and 4, three (x, y) points in columns 5 to 10."""
    row = np.zeros(11)
    row[0] = key_part_1
    row[4] = key_part_2
    row[5:11] = np.asarray(reference_points, dtype=float).ravel()
    return row


def connected_row(main_key, *connected_keys):
    """A connected_crop_rows row naming `main_key` and up to four connected rows, NaN after them."""
    row = np.full(11, NAN)
    row[0] = 0.0
    row[1:3] = main_key
    for slot, key in enumerate(connected_keys):
        row[3 + 2 * slot : 5 + 2 * slot] = key
    return row


def points(key, coordinates, extra=()):
    """points_in_rows rows of crop row `key` at the given (x, y), each followed by `extra` columns."""
    return np.array([[key[0], key[1], x, y, *extra] for x, y in coordinates], dtype=float).reshape(
        len(coordinates), 4 + len(extra)
    )


# Two crop rows side by side. With row (1, 1) as main and row (2, 1) connected, the farthest pair
# is main point 0 with connected point 1, so the main near point is (4, 0), the connected near
# point (6, 2), their midpoint (5, 1) and its projection onto the main row, the cut point, (5, 0).
# Cut point and near point share y, so the trim takes the last case of the trimming table: with
# v = 0.5 it keeps (x >= 4.5 and y <= 0.5) or (x <= 3.5 and y >= 0.5). Seen from row (2, 1), the
# farthest pair is main point 1 with connected point 0: near point (6, 2), far point (10, 2),
# connected near point (4, 0), midpoint (5, 1), cut point (5, 2); again equal y, keeping
# (x >= 4.5 and y <= 2.5) or (x <= 5.5 and y >= 2.5).
MAIN_REFERENCE = [(0, 0), (4, 0), (2, 1)]
CONNECTED_REFERENCE = [(6, 2), (10, 2), (8, 3)]
ROW_INFORMATION = np.array(
    [information_row(1, 1, MAIN_REFERENCE), information_row(2, 1, CONNECTED_REFERENCE)], dtype=float
)


@pytest.fixture
def example_field():
    """A small field with a known result for tolerance 0.5 (see the comment above)."""
    connected_crop_rows = np.array([connected_row((1, 1), (2, 1))])
    points_in_rows = points((1, 1), [(4.5, 0), (0, 0), (5, 0), (3, 0), (3, 1), (6, -1)])
    expected = points_in_rows[[0, 2, 4, 5]]
    return connected_crop_rows, points_in_rows, ROW_INFORMATION.copy(), expected


def failing_field():
    """A call that fails in the kernel: the main row has no row_information row."""
    return (
        np.array([connected_row((7, 7))]),
        points((7, 7), [(0, 0)]),
        ROW_INFORMATION.copy(),
    )


@pytest.fixture(scope="session")
def panic_exception():
    """The process's PanicException class, as a failing call shows it."""
    try:
        _native.merge_points_removing_overlap(*failing_field(), 0.0, 1)
    except BaseException as error:  # noqa: B902 - the class derives from BaseException only
        return type(error)
    pytest.fail("a call without the main row's row_information row succeeded")
