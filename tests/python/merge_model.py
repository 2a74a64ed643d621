"""A slow, plain-Python model of the merge, written straight from the rules, to compare the module
against bit for bit. Python floats are IEEE binary64 with every operation rounded on its own, so
the model's numbers are the ones the module must produce."""

import math

import numpy as np

LARGEST_KEY = 4294967295


class ModelFailure(Exception):
    pass


def key_to_uint32(x):
    if math.isnan(x) or x < 1.0:
        return 0
    if x >= LARGEST_KEY:
        return LARGEST_KEY
    return int(x)


def divide(num, den):
    with np.errstate(all="ignore"):
        return float(np.float64(num) / np.float64(den))


def read(matrix, row, column):
    if column >= matrix.shape[1]:
        raise ModelFailure("index out of bounds")
    return float(matrix[row, column])


def gather_row_points(points_in_rows, main_key):
    points = []
    for r in range(points_in_rows.shape[0]):
        if key_to_uint32(read(points_in_rows, r, 0)) != main_key[0]:
            continue
        if key_to_uint32(read(points_in_rows, r, 1)) != main_key[1]:
            continue
        points.append(points_in_rows[r])
    return points


def find_tail(row_information, same_key_part_1, same_key_part_2):
    for j in range(row_information.shape[0]):
        if not same_key_part_1(read(row_information, j, 0)):
            continue
        if not same_key_part_2(read(row_information, j, 4)):
            continue
        return [float(value) for value in row_information[j, 4:]]
    raise ModelFailure("no row_information row")


def reference_points(tail):
    if len(tail) != 7:
        raise ModelFailure("incompatible shapes")
    return [(tail[1], tail[2]), (tail[3], tail[4]), (tail[5], tail[6])]


def find_cut_point(main_tail, connected_tail):
    a = reference_points(main_tail)
    b = reference_points(connected_tail)
    best, largest = (0, 0), 0.0
    for i in range(3):
        for j in range(3):
            dx = a[i][0] - b[j][0]
            dy = a[i][1] - b[j][1]
            d = math.sqrt(dx * dx + dy * dy)
            if d > largest:
                largest, best = d, (i, j)
    i, j = best
    far = a[i]
    near = a[0] if i != 0 else a[1]
    connected_near = b[0] if j != 0 else b[1]
    m = ((near[0] + connected_near[0]) * 0.5, (near[1] + connected_near[1]) * 0.5)
    d = (far[0] - near[0], far[1] - near[1])
    w = (m[0] - near[0], m[1] - near[1])
    num = (0.0 + w[0] * d[0]) + w[1] * d[1]
    den = (0.0 + d[0] * d[0]) + d[1] * d[1]
    t = divide(num, den)
    return (near[0] + t * d[0], near[1] + t * d[1]), near


def keep_point(point, c, n, v):
    if len(point) < 4:
        raise ModelFailure("index out of bounds")
    x, y = float(point[2]), float(point[3])
    ex, ey = c[0] - n[0], c[1] - n[1]
    d = math.sqrt(ex * ex + ey * ey)
    if d < v:
        return not math.isnan(x) and not math.isnan(y)
    if c[0] < n[0] and c[1] < n[1]:
        return (x <= c[0] + v and y <= c[1] + v) or (x >= n[0] + v and y >= n[1] + v)
    if c[0] < n[0] and c[1] > n[1]:
        return (x <= c[0] + v and y >= c[1] - v) or (x >= n[0] + v and y <= n[1] - v)
    if c[0] > n[0] and c[1] > n[1]:
        return (x >= c[0] - v and y >= c[1] - v) or (x <= n[0] - v and y <= n[1] - v)
    return (x >= c[0] - v and y <= c[1] + v) or (x <= n[0] - v and y >= n[1] + v)


def merge_row(row, points_in_rows, row_information, tolerance):
    width = len(row)
    if width < 3:
        raise ModelFailure("index out of bounds")
    main_key = (key_to_uint32(float(row[1])), key_to_uint32(float(row[2])))
    points = gather_row_points(points_in_rows, main_key)
    main_tail = find_tail(
        row_information,
        lambda value: key_to_uint32(value) == main_key[0],
        lambda value: key_to_uint32(value) == main_key[1],
    )
    for slot in range(4):
        first = 3 + 2 * slot
        if first >= width:
            raise ModelFailure("index out of bounds")
        key_part_1 = float(row[first])
        if math.isnan(key_part_1):
            break
        if first + 1 >= width:
            raise ModelFailure("index out of bounds")
        key_part_2 = float(row[first + 1])
        connected_tail = find_tail(
            row_information, lambda value: value == key_part_1, lambda value: value == key_part_2
        )
        cut_point, near_point = find_cut_point(main_tail, connected_tail)
        points = [p for p in points if keep_point(p, cut_point, near_point, tolerance)]
    return points


def merge(connected_crop_rows, points_in_rows, row_information, tolerance):
    """The result with the groups in row order, as a single worker gives it."""
    groups = [
        merge_row(row, points_in_rows, row_information, tolerance) for row in connected_crop_rows
    ]
    kept = [point for group in groups for point in group]
    if not kept:
        return np.zeros((0, points_in_rows.shape[1]))
    return np.array(kept, dtype=np.float64).reshape(len(kept), points_in_rows.shape[1])
