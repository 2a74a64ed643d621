"""A synthetic field of crop rows in the layout that _native.merge_points_removing_overlap takes.

Parallel crop lines, slightly tilted, are each cut into segments that overlap their neighbours
along the line; every segment is one crop row with its own key, its points and three reference
points (start, end, middle), and is connected to the segments before and after it on its line.
"""

import math

import numpy as np

SEGMENTS_PER_LINE = 10
SEGMENT_LENGTH = 10.0
OVERLAP = 1.5
LINE_SPACING = 0.75
TILT = 0.1  # radians: the lines are not parallel to an axis, so both coordinates change along them


def make_field(rows, points, seed=0):
    """Returns (connected_crop_rows, points_in_rows, row_information) for `rows` crop rows holding
    `points` points in all, as C-ordered float64 arrays."""
    if rows < 1:
        raise ValueError("a field needs at least one crop row")
    rng = np.random.default_rng(seed)
    direction = np.array([math.cos(TILT), math.sin(TILT)])
    across = np.array([-direction[1], direction[0]])
    step = SEGMENT_LENGTH - OVERLAP

    line = np.arange(rows) // SEGMENTS_PER_LINE
    segment = np.arange(rows) % SEGMENTS_PER_LINE
    keys = np.stack([line + 1.0, segment + 1.0], axis=1)
    start = (segment * step)[:, None] * direction + (line * LINE_SPACING)[:, None] * across
    end = start + SEGMENT_LENGTH * direction

    row_information = np.zeros((rows, 11))
    row_information[:, 0] = keys[:, 0]
    row_information[:, 4] = keys[:, 1]
    row_information[:, 5:7] = start
    row_information[:, 7:9] = end
    row_information[:, 9:11] = (start + end) * 0.5

    # Each segment names the one before it and the one after it on its line; NaN ends the list.
    connected_crop_rows = np.full((rows, 11), np.nan)
    connected_crop_rows[:, 0] = np.arange(rows)
    connected_crop_rows[:, 1:3] = keys
    last_on_line = (segment == SEGMENTS_PER_LINE - 1) | (np.arange(rows) == rows - 1)
    for row in range(rows):
        slot = 3
        if segment[row] > 0:
            connected_crop_rows[row, slot : slot + 2] = keys[row - 1]
            slot += 2
        if not last_on_line[row]:
            connected_crop_rows[row, slot : slot + 2] = keys[row + 1]

    owner = rng.integers(0, rows, size=points)
    along = rng.uniform(0.0, SEGMENT_LENGTH, size=points)
    off = rng.normal(0.0, 0.05, size=points)
    xy = start[owner] + along[:, None] * direction + off[:, None] * across
    points_in_rows = np.empty((points, 5))
    points_in_rows[:, 0:2] = keys[owner]
    points_in_rows[:, 2:4] = xy
    points_in_rows[:, 4] = rng.uniform(0.0, 1.0, size=points)  # a payload column, carried along
    return connected_crop_rows, points_in_rows, row_information
