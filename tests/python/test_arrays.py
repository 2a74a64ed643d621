"""Arrays in and out: every memory layout of the inputs gives the same result as a C-ordered copy,
and the result is a plain, writable, C-contiguous float64 array over the kernel's own buffer."""

import gc
import sys

import numpy as np
import pytest

import _native
from conftest import NAN, ROW_INFORMATION, connected_row, points

merge = _native.merge_points_removing_overlap


class ArraySubclass(np.ndarray):
    pass


MAIN_POINTS = points((1, 1), [(4.5, 0), (0, 0), (5, 0), (3, 1)], extra=(-0.0, NAN))
OTHER_POINTS = points((2, 1), [(4.5, 2), (3, 2), (5, 3), (7, 3)], extra=(np.inf, 1e-300))


def layout_field():
    """Three rows (both directions of the example pair, and the main row untrimmed) and points of
    both crop rows interleaved, with two extra columns whose bits must come through unchanged."""
    connected_crop_rows = np.array(
        [connected_row((1, 1), (2, 1)), connected_row((2, 1), (1, 1)), connected_row((1, 1))]
    )
    points_in_rows = np.empty((8, 6))
    points_in_rows[0::2] = MAIN_POINTS
    points_in_rows[1::2] = OTHER_POINTS
    return connected_crop_rows, points_in_rows, ROW_INFORMATION.copy()


# By the trims worked out in conftest.py, for tolerance 0.5 and one worker: row (1, 1) trimmed
# keeps all but (0, 0); row (2, 1) trimmed keeps (4.5, 2) and (5, 3); the untrimmed row keeps all.
LAYOUT_EXPECTED = np.concatenate([MAIN_POINTS[[0, 2, 3]], OTHER_POINTS[[0, 2]], MAIN_POINTS])


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


def every_other_row(x):
    spaced = np.full((2 * x.shape[0], x.shape[1]), 12345.0)
    spaced[::2] = x
    return spaced[::2]


def odd_strides(x):
    """A view whose data address and row stride are not multiples of 8."""
    rows, columns = x.shape
    row_bytes = columns * 8 + 3
    raw = np.zeros(rows * row_bytes + 1, np.uint8)
    view = np.ndarray(x.shape, np.float64, buffer=raw, offset=1, strides=(row_bytes, 8))
    view[...] = x
    return view


def unaligned(x):
    raw = b"\0" + np.ascontiguousarray(x).tobytes()
    return np.frombuffer(raw, np.float64, offset=1).reshape(x.shape)


def read_only(x):
    copy = x.copy()
    copy.flags.writeable = False
    return copy


LAYOUTS = {
    "fortran": np.asfortranarray,
    "every-other-row": every_other_row,
    "reversed-rows": lambda x: x[::-1].copy()[::-1],
    "reversed-columns": lambda x: x[:, ::-1].copy()[:, ::-1],
    "reversed-both": lambda x: x[::-1, ::-1].copy()[::-1, ::-1],
    "fortran-reversed-rows": lambda x: np.asfortranarray(x[::-1])[::-1],
    "fortran-reversed-columns": lambda x: np.asfortranarray(x[:, ::-1])[:, ::-1],
    "column-slice": lambda x: np.concatenate([x, np.ones((x.shape[0], 2))], axis=1)[:, :-2],
    "transposed-copy": lambda x: x.T.copy().T,
    "odd-strides": odd_strides,
    "unaligned": unaligned,
    "read-only": read_only,
    "subclass": lambda x: x.copy().view(ArraySubclass),
}


@pytest.mark.parametrize("layout", sorted(LAYOUTS))
@pytest.mark.parametrize("parameter", [0, 1, 2])
def test_any_layout_gives_the_result_of_a_c_ordered_copy(layout, parameter):
    field = list(layout_field())
    expected = merge(*field, 0.5, 1)
    assert np.array_equal(bits(expected), bits(LAYOUT_EXPECTED))
    changed = list(field)
    changed[parameter] = LAYOUTS[layout](field[parameter])
    assert np.array_equal(bits(changed[parameter]), bits(field[parameter]))
    result = merge(*changed, 0.5, 1)
    assert type(result) is np.ndarray
    assert np.array_equal(bits(result), bits(expected))


@pytest.mark.parametrize("parameter", [0, 1, 2])
def test_broadcast_rows_give_the_result_of_repeated_rows(parameter):
    field = list(layout_field())
    row = field[parameter][:1]
    repeated = np.repeat(row, 3, axis=0)
    broadcast = np.broadcast_to(row, (3, row.shape[1]))
    assert broadcast.strides[0] == 0
    with_copy = list(field)
    with_copy[parameter] = repeated
    with_view = list(field)
    with_view[parameter] = broadcast
    try:
        expected = merge(*with_copy, 0.5, 1)
    except BaseException as error:  # noqa: B902 - the repeated row may well make the call fail
        with pytest.raises(type(error)) as caught:
            merge(*with_view, 0.5, 1)
        assert caught.value.args == error.args
        return
    assert np.array_equal(bits(merge(*with_view, 0.5, 1)), bits(expected))


def test_one_array_for_all_three_parameters():
    # Each row of `shared` is at once a row to merge (key (1, 1), no connected row), a point of
    # crop row (1, 1) and that crop row's row_information row, so every row gathers every point.
    shared = np.ones((3, 11))
    shared[:, 3] = NAN
    shared[:, 2] = [1.0, 1.5, 1.9]
    before = sys.getrefcount(shared)
    result = merge(shared, shared, shared, 0.5, 1)
    assert sys.getrefcount(shared) == before
    assert np.array_equal(bits(result), bits(np.tile(shared, (3, 1))))


def test_result_properties():
    result = merge(*layout_field(), 0.5, 1)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64 and result.dtype.isnative
    assert result.shape == (9, 6)
    assert result.strides == (48, 8)
    assert result.flags.c_contiguous and result.flags.writeable and result.flags.aligned
    assert not result.flags.owndata
    owner = result.base
    assert owner is not None and not isinstance(owner, np.ndarray)
    assert type(owner).__bases__ == (object,)
    assert type(owner) not in [getattr(_native, name) for name in dir(_native)]
    assert type(merge(*layout_field(), 0.5, 1).base) is type(owner)


@pytest.mark.parametrize(
    "field",
    [
        lambda: (np.zeros((0, 11)), np.zeros((3, 7)), np.zeros((0, 11))),
        lambda: (np.array([connected_row((1, 1), (2, 1))]), np.zeros((0, 5)), ROW_INFORMATION.copy()),
        lambda: (np.array([connected_row((1, 1), (2, 1))]), points((1, 1), [(0, 0), (3, 0)]), ROW_INFORMATION),
    ],
    ids=["no-rows", "no-points", "nothing-survives"],
)
def test_empty_result_properties(field):
    connected_crop_rows, points_in_rows, row_information = field()
    result = merge(connected_crop_rows, points_in_rows, row_information, 0.5, 1)
    assert type(result) is np.ndarray
    assert result.dtype == np.float64
    assert result.shape == (0, points_in_rows.shape[1])
    assert result.strides == (0, 0)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata
    assert result.base is not None and not isinstance(result.base, np.ndarray)


def test_writing_the_result_changes_nothing_else():
    field = layout_field()
    originals = [array.copy() for array in field]
    first = merge(*field, 0.5, 1)
    expected = first.copy()
    first[...] = -7.0
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(field, originals))
    assert np.array_equal(bits(merge(*field, 0.5, 1)), bits(expected))


def test_a_view_keeps_the_buffer_alive():
    result = merge(*layout_field(), 0.5, 1)
    expected = result.copy()
    owner = result.base
    view = result[2:, 1:]
    held = sys.getrefcount(owner)
    del result
    gc.collect()
    # The view still holds the result array, which holds the owner.
    assert sys.getrefcount(owner) == held
    filler = [np.full((9, 6), 1.5) for _ in range(50)]  # reuse freed memory if it were freed
    assert np.array_equal(bits(view), bits(expected[2:, 1:]))
    del view, filler
    gc.collect()
    assert sys.getrefcount(owner) == held - 1


def test_inputs_unchanged_and_reference_counts_kept_after_success():
    field = layout_field()
    originals = [array.copy() for array in field]
    before = [sys.getrefcount(array) for array in field]
    result = merge(*field, 0.5, 4)
    assert result.shape == (9, 6)
    assert [sys.getrefcount(array) for array in field] == before
    assert all(np.array_equal(bits(a), bits(b)) for a, b in zip(field, originals))


@pytest.mark.skipif(sys.maxsize <= 2**32, reason="on 32 bits NumPy caps an array at 2 GiB, which fits the address space")
def test_a_copy_too_large_for_memory_raises_memory_error():
    rows, columns = 2**40, 32
    huge = np.broadcast_to(np.zeros((1, columns)), (rows, columns))
    connected_crop_rows = np.zeros((0, 11))
    before = sys.getrefcount(huge)
    with pytest.raises(MemoryError) as caught:
        merge(connected_crop_rows, huge, np.zeros((0, 11)), 0.0, 1)
    assert str(caught.value) == f"memory allocation of {rows * columns * 8} bytes failed"
    assert sys.getrefcount(huge) == before
    # The process goes on and the module still works.
    assert merge(connected_crop_rows, np.zeros((0, 4)), np.zeros((0, 11)), 0.0, 1).shape == (0, 4)
