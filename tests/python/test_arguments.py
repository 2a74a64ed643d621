"""What a caller sees of argument handling: the matching errors, the array checks, the scalar
conversions with their notes, and the inputs left as they were after each kind of failure."""

import sys

import numpy as np
import pytest

import _native
from conftest import failing_field

merge = _native.merge_points_removing_overlap
NAMES = ["connected_crop_rows", "points_in_rows", "row_information", "tolerance", "num_threads"]
LABEL = "merge_points_removing_overlap()"


def empty_arguments():
    """Five valid arguments that make the kernel do nothing: no row to merge."""
    return [np.zeros((0, 11)), np.zeros((0, 4)), np.zeros((0, 11)), 0.5, 1]


def notes(error):
    return getattr(error, "__notes__", None)


def expected_notes(parameter):
    return [f"while processing '{parameter}'"] if sys.version_info >= (3, 11) else None


class ArraySubclass(np.ndarray):
    pass


# (positional count, keywords by name -> index into the valid arguments or a value, message)
MATCHING_ERRORS = [
    pytest.param(0, {}, f"{LABEL} missing 5 required positional arguments: 'connected_crop_rows', "
                 "'points_in_rows', 'row_information', 'tolerance', and 'num_threads'", id="none"),
    pytest.param(4, {}, f"{LABEL} missing 1 required positional argument: 'num_threads'", id="four"),
    pytest.param(3, {"num_threads": 4}, f"{LABEL} missing 1 required positional argument: 'tolerance'",
                 id="three-and-num_threads"),
    pytest.param(3, {}, f"{LABEL} missing 2 required positional arguments: 'tolerance' and 'num_threads'",
                 id="three"),
    pytest.param(1, {"row_information": 2}, f"{LABEL} missing 3 required positional arguments: "
                 "'points_in_rows', 'tolerance', and 'num_threads'", id="gaps"),
    pytest.param(6, {}, f"{LABEL} takes 5 positional arguments but 6 were given", id="six"),
    pytest.param(7, {"threads": 1}, f"{LABEL} takes 5 positional arguments but 7 were given",
                 id="seven-and-unknown-keyword"),
    pytest.param(5, {"tolerance": 3}, f"{LABEL} got multiple values for argument 'tolerance'",
                 id="positional-and-keyword"),
    pytest.param(4, {"threads": 1}, f"{LABEL} got an unexpected keyword argument 'threads'",
                 id="unknown-keyword-before-missing"),
    pytest.param(5, {"Tolerance": 3}, f"{LABEL} got an unexpected keyword argument 'Tolerance'",
                 id="letter-case"),
    pytest.param(5, {"\udc80": 1}, f"{LABEL} got an unexpected keyword argument '\udc80'",
                 id="not-utf8"),
    pytest.param(0, {"points_in_rows": 1, "connected_crop_rows": 0, "points_in_rows ": 1},
                 f"{LABEL} got an unexpected keyword argument 'points_in_rows '", id="trailing-space"),
]


@pytest.mark.parametrize("positional, keywords, message", MATCHING_ERRORS)
def test_matching_errors_have_exact_texts_and_no_note(positional, keywords, message):
    values = empty_arguments() + [0.0, 0.0]
    keyword_values = {name: values[index] for name, index in keywords.items()}
    with pytest.raises(TypeError) as caught:
        merge(*values[:positional], **keyword_values)
    assert caught.value.args == (message,)
    assert notes(caught.value) is None


def test_matching_errors_come_before_any_conversion():
    # Nothing of the bad array is looked at when a parameter is missing.
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'num_threads'"):
        merge("not an array", None, None, "no float")


@pytest.mark.parametrize(
    "order", [NAMES, NAMES[::-1], ["tolerance", "connected_crop_rows", "num_threads", "row_information", "points_in_rows"]]
)
def test_all_arguments_by_keyword_in_any_order(order):
    values = dict(zip(NAMES, empty_arguments()))
    result = merge(**{name: values[name] for name in order})
    assert result.shape == (0, 4)


def test_mixed_positional_and_keyword():
    values = empty_arguments()
    assert merge(values[0], values[1], row_information=values[2], num_threads=1, tolerance=0.0).shape == (0, 4)


CAST = "'{}' object is not an instance of 'ndarray'"

# (parameter index, bad value, message)
ARRAY_ERRORS = [
    pytest.param(0, [[0.0] * 11], CAST.format("list"), id="list"),
    pytest.param(2, None, "'None' is not an instance of 'ndarray'", id="none"),
    pytest.param(1, np.zeros((2, 4), np.float32), CAST.format("ndarray"), id="float32"),
    pytest.param(1, np.zeros((2, 4), np.int64), CAST.format("ndarray"), id="int64"),
    pytest.param(1, np.zeros((2, 4), ">f8"), CAST.format("ndarray"), id="big-endian"),
    pytest.param(1, np.zeros((2, 4), object), CAST.format("ndarray"), id="object"),
    pytest.param(0, np.zeros(11), CAST.format("ndarray"), id="one-dimensional"),
    pytest.param(2, np.zeros((1, 2, 11)), CAST.format("ndarray"), id="three-dimensional"),
    pytest.param(0, np.float64(1.0), CAST.format("float64"), id="numpy-scalar"),
    pytest.param(1, np.zeros((2, 4), np.float32).view(ArraySubclass), CAST.format("ArraySubclass"),
                 id="float32-subclass"),
]


@pytest.mark.parametrize("index, value, message", ARRAY_ERRORS)
def test_array_check_errors_name_the_parameter(index, value, message):
    values = empty_arguments()
    values[index] = value
    with pytest.raises(TypeError) as caught:
        merge(*values)
    assert caught.value.args == (message,)
    assert notes(caught.value) == expected_notes(NAMES[index])


class RaisesInFloat:
    def __float__(self):
        raise ValueError("no float here")


class RaisesInIndex:
    def __index__(self):
        raise KeyError("no index here")


class IndexOnly:
    def __index__(self):
        return 3


class FloatOnly:
    def __float__(self):
        return 0.25


# (parameter index, bad value, exception type, exact message or None for the interpreter's own)
SCALAR_ERRORS = [
    pytest.param(3, "0.5", TypeError, None, id="tolerance-str"),
    pytest.param(3, None, TypeError, None, id="tolerance-none"),
    pytest.param(3, 10**400, OverflowError, None, id="tolerance-huge-int"),
    pytest.param(3, RaisesInFloat(), ValueError, "no float here", id="tolerance-own-error"),
    pytest.param(4, 4.0, TypeError, None, id="num_threads-float"),
    pytest.param(4, "1", TypeError, None, id="num_threads-str"),
    pytest.param(4, -1, OverflowError, None, id="num_threads-negative"),
    pytest.param(4, 2**64, OverflowError, None, id="num_threads-2**64"),
    pytest.param(4, 2**32, OverflowError, "out of range integral type conversion attempted", id="num_threads-2**32"),
    pytest.param(4, 2**64 - 1, OverflowError, "out of range integral type conversion attempted",
                 id="num_threads-2**64-1"),
    pytest.param(4, np.int64(-3), OverflowError, None, id="num_threads-numpy-negative"),
    pytest.param(4, RaisesInIndex(), KeyError, None, id="num_threads-own-error"),
]


@pytest.mark.parametrize("index, value, kind, message", SCALAR_ERRORS)
def test_scalar_conversion_errors_keep_their_type_and_gain_the_note(index, value, kind, message):
    values = empty_arguments()
    values[index] = value
    with pytest.raises(BaseException) as caught:
        merge(*values)
    assert type(caught.value) is kind
    if message is not None:
        assert str(caught.value) == message
    assert notes(caught.value) == expected_notes(NAMES[index])


ALL = [0, 1, 2, 3, 4, 5]


# The example's points are (4.5, 0), (0, 0), (5, 0), (3, 0), (3, 1), (6, -1), trimmed at the cut
# point (5, 0) with the near point (4, 0), at distance 1: a tolerance above 1 keeps everything,
# otherwise (x >= 5 - v and y <= v) or (x <= 4 - v and y >= v) is kept.
@pytest.mark.parametrize(
    "tolerance, kept",
    [
        (2, ALL),
        (0.0, [1, 2, 3, 4, 5]),
        (-1.0, ALL),
        (float("nan"), []),
        (float("inf"), ALL),
        (-float("inf"), ALL),
        (np.float32(0.5), [0, 2, 4, 5]),
        (FloatOnly(), [2, 4, 5]),
        (IndexOnly(), ALL),
        (True, [0, 2, 4, 5]),
    ],
    ids=repr,
)
def test_accepted_tolerances(tolerance, kept, example_field):
    connected_crop_rows, points_in_rows, row_information, _ = example_field
    result = merge(connected_crop_rows, points_in_rows, row_information, tolerance, 1)
    assert np.array_equal(result, points_in_rows[kept])


def test_int_tolerance_is_its_float(example_field):
    connected_crop_rows, points_in_rows, row_information, _ = example_field
    as_int = merge(connected_crop_rows, points_in_rows, row_information, 2, 1)
    as_float = merge(connected_crop_rows, points_in_rows, row_information, 2.0, 1)
    assert np.array_equal(as_int, as_float)


@pytest.mark.parametrize("num_threads", [0, 1, True, np.int64(2), np.uint8(3), IndexOnly(), 4294967295], ids=repr)
def test_accepted_worker_counts(num_threads, example_field):
    connected_crop_rows, points_in_rows, row_information, expected = example_field
    result = merge(connected_crop_rows, points_in_rows, row_information, 0.5, num_threads)
    assert np.array_equal(result, expected)


@pytest.mark.parametrize(
    "make",
    [
        lambda: np.zeros((3, 11))[::2],
        lambda: np.asfortranarray(np.zeros((3, 11))),
        lambda: np.zeros((0, 0)),
        lambda: np.zeros((5, 0)),
        lambda: np.zeros((3, 11)).view(ArraySubclass),
        lambda: np.zeros((3, 11), "=f8"),
        lambda: np.zeros((3, 11), "<f8"),
    ],
    ids=["strided", "fortran", "0x0", "5x0", "subclass", "native-order", "little-endian"],
)
def test_accepted_array_forms(make):
    array = make()
    read_only = array.copy()
    read_only.flags.writeable = False
    # As connected_crop_rows with no rows to work on, any of them is fine; one object may serve
    # all three parameters.
    connected_crop_rows = np.zeros((0, 11))
    assert merge(connected_crop_rows, array, read_only, 0.0, 1).shape == (0, array.shape[1])
    assert merge(array[:0], array, array, 0.0, 1).shape == (0, array.shape[1])


def test_only_the_first_bad_argument_is_reported():
    values = empty_arguments()
    values[1] = np.zeros((2, 4), np.float32)
    values[4] = -1
    connected_crop_rows = values[0]
    before = sys.getrefcount(connected_crop_rows)
    with pytest.raises(TypeError) as caught:
        merge(*values)
    assert notes(caught.value) == expected_notes("points_in_rows")
    assert sys.getrefcount(connected_crop_rows) == before


@pytest.mark.parametrize("index, value", [(0, None), (1, [1.0]), (2, np.zeros(3)), (3, "x"), (4, -1), (4, 2**40)])
def test_reference_counts_after_each_argument_failure(index, value):
    values = empty_arguments()
    values[index] = value
    # The held arrays are what the call must let go of; the count of None, shared by the whole
    # interpreter, moves with whatever else runs.
    arrays = [array for array in values[:3] if isinstance(array, np.ndarray)]
    before = [sys.getrefcount(array) for array in arrays]
    with pytest.raises((TypeError, OverflowError)):
        merge(*values)
    assert [sys.getrefcount(array) for array in arrays] == before


def test_reference_counts_after_an_internal_failure(panic_exception):
    arrays = failing_field()
    before = [sys.getrefcount(array) for array in arrays]
    with pytest.raises(panic_exception):
        merge(*arrays, 0.0, 1)
    assert [sys.getrefcount(array) for array in arrays] == before
