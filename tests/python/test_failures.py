"""Internal failures as a caller sees them: PanicException, the diagnostic on standard error
before it, the once-only note, and the loading of NumPy's array API with its checks and retries."""

import re

import numpy as np
import pytest

import _native
from conftest import ROW_INFORMATION, connected_row, failing_field, points, run_python

merge = _native.merge_points_removing_overlap
HEADER = re.compile(r"\nthread '<unnamed>' \(\d+\) panicked at src/[a-z_/]+\.(?:cpp|hpp):\d+:\d+:\n")
NOTE = "note: run with `CROP_MERGE_BACKTRACE=1` environment variable to display a backtrace"
CAPSULE_FAILURE = "Failed to access NumPy array API capsule: "


def test_panic_exception_is_a_base_exception_only(panic_exception):
    assert panic_exception.__name__ == "PanicException"
    assert panic_exception.__bases__ == (BaseException,)
    assert not issubclass(panic_exception, Exception)
    assert panic_exception not in [getattr(_native, name) for name in dir(_native)]

    def swallow_exceptions():
        try:
            merge(*failing_field(), 0.0, 1)
        except Exception:  # noqa: BLE001 - the point: this handler must not see it
            return "caught as Exception"
        return "returned"

    with pytest.raises(panic_exception):
        swallow_exceptions()


def test_each_failure_raises_the_same_class_with_the_message(panic_exception, capfd):
    capfd.readouterr()
    for _ in range(2):
        with pytest.raises(BaseException) as caught:
            merge(*failing_field(), 0.0, 1)
        assert type(caught.value) is panic_exception
        (message,) = caught.value.args
        assert "row_information" in message and "main_row" in message
        assert getattr(caught.value, "__notes__", None) is None
        stderr = capfd.readouterr().err
        header = HEADER.search(stderr)
        assert header is not None, stderr
        assert stderr[header.end():].startswith(message + "\n")


# The kernel's failures a call can meet, each raised as PanicException with the kernel's message.
KERNEL_FAILURES = {
    "missing main row": (failing_field, ("main_row",)),
    "missing connected row": (
        lambda: (np.array([connected_row((1, 1), (9, 9))]), points((1, 1), [(0, 0)]), ROW_INFORMATION.copy()),
        ("connected_row",),
    ),
    "row_information 10 wide": (
        lambda: (np.array([connected_row((1, 1), (2, 1))]), points((1, 1), [(0, 0)]), ROW_INFORMATION[:, :10].copy()),
        (),
    ),
    "points 3 wide": (
        lambda: (np.array([connected_row((1, 1), (2, 1))]), points((1, 1), [(0, 0)])[:, :3].copy(), ROW_INFORMATION),
        ("index out of bounds",),
    ),
    "connected_crop_rows 2 wide": (
        lambda: (np.zeros((1, 2)), points((1, 1), [(0, 0)]), ROW_INFORMATION.copy()),
        ("index out of bounds",),
    ),
}


@pytest.mark.parametrize("name", sorted(KERNEL_FAILURES))
@pytest.mark.parametrize("num_threads", [1, 3])
def test_kernel_failures_become_panic_exceptions(name, num_threads, panic_exception):
    make, words = KERNEL_FAILURES[name]
    field = make()
    originals = [array.copy() for array in field]
    with pytest.raises(panic_exception) as caught:
        merge(*field, 0.5, num_threads)
    assert all(word in caught.value.args[0] for word in words)
    assert all(np.array_equal(a, b, equal_nan=True) for a, b in zip(field, originals))


@pytest.mark.parametrize("num_threads", [1, 2, 4, 16])
def test_the_lowest_failing_row_decides_the_message(num_threads, panic_exception):
    rows = [connected_row((1, 1), (2, 1)) for _ in range(12)]
    rows[3] = connected_row((7, 7))  # no row_information row for this main row
    rows[7] = connected_row((1, 1), (9, 9))  # nor for this connected row
    field = (np.array(rows), points((1, 1), [(0, 0), (5, 0)]), ROW_INFORMATION.copy())
    with pytest.raises(panic_exception) as caught:
        merge(*field, 0.5, num_threads)
    assert "main_row" in caught.value.args[0] and "connected_row" not in caught.value.args[0]


def test_diagnostic_comes_before_the_exception_and_the_note_only_once():
    result = run_python(
        """
        import sys
        import numpy as np
        import _native
        field = (np.array([[0.0, 7, 7] + [float("nan")] * 8]), np.zeros((1, 4)), np.zeros((1, 11)))
        try:
            _native.merge_points_removing_overlap(*field, 0.0, 1)
        except BaseException as error:
            print("first:", type(error).__name__, file=sys.stderr, flush=True)
        _native.merge_points_removing_overlap(*field, 0.0, 1)
        """
    )
    assert result.returncode == 1
    stderr = result.stderr
    headers = list(HEADER.finditer(stderr))
    assert len(headers) == 2, stderr
    assert stderr.count(NOTE) == 1
    first, second = headers
    assert first.start() < stderr.index(NOTE) < stderr.index("first: PanicException") < second.start()
    traceback = stderr.index("Traceback (most recent call last)")
    assert second.start() < traceback
    assert re.search(r"\n_native\.PanicException: [^\n]*main_row[^\n]*\n\Z", stderr[traceback:])


def test_without_numpy_the_call_panics_and_later_calls_load_again():
    result = run_python(
        """
        import sys
        import importlib.abc

        class HideNumpy(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name == "numpy" or name.startswith("numpy."):
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        hider = HideNumpy()
        sys.meta_path.insert(0, hider)
        import _native
        assert "numpy" not in sys.modules
        for _ in range(2):
            try:
                _native.merge_points_removing_overlap([[0.0]], [[0.0]], [[0.0]], 0.0, 1)
            except BaseException as error:
                print(type(error).__name__, "|", error.args[0], flush=True)
        sys.meta_path.remove(hider)
        import numpy as np
        result = _native.merge_points_removing_overlap(np.zeros((0, 11)), np.zeros((0, 5)), np.zeros((0, 11)), 0, 1)
        print("after:", type(result).__name__, result.shape, flush=True)
        """
    )
    assert result.returncode == 0, result.stderr
    expected = f"PanicException | {CAPSULE_FAILURE}ModuleNotFoundError: No module named 'numpy'"
    assert result.stdout.splitlines() == [expected, expected, "after: ndarray (0, 5)"]
    assert len(HEADER.findall(result.stderr)) == 2


# A stand-in numpy whose version, multiarray module and capsule the test chooses: the capsule's
# table answers the three load checks (slots 0, 210 and 211 of NumPy's table) with chosen values.
FAKE_NUMPY = """
import ctypes, sys, types

MAJOR, ABI, FEATURE, ENDIANNESS, CAPSULE_NAME, CAPSULE, CORE = {settings}

numpy = types.ModuleType("numpy")
numpy.__version__ = "{{}}.0.0".format(MAJOR)
numpy.__path__ = []
lib = types.ModuleType("numpy.lib")
class NumpyVersion:
    def __init__(self, version):
        assert version == numpy.__version__
        self.major = MAJOR
lib.NumpyVersion = NumpyVersion
core = types.ModuleType(CORE)
core.__path__ = []
multiarray = types.ModuleType(CORE + ".multiarray")

unsigned_function = ctypes.CFUNCTYPE(ctypes.c_uint)
int_function = ctypes.CFUNCTYPE(ctypes.c_int)
keep = [unsigned_function(lambda: ABI), int_function(lambda: ENDIANNESS), unsigned_function(lambda: FEATURE)]
table = (ctypes.c_void_p * 212)()
for slot, function in zip((0, 210, 211), keep):
    table[slot] = ctypes.cast(function, ctypes.c_void_p).value
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
if CAPSULE == "capsule":
    multiarray._ARRAY_API = new_capsule(ctypes.addressof(table), CAPSULE_NAME, None)
elif CAPSULE is not None:
    multiarray._ARRAY_API = CAPSULE
sys.modules.update({{"numpy": numpy, "numpy.lib": lib, CORE: core, CORE + ".multiarray": multiarray}})

import _native
for attempt in range(2):
    try:
        _native.merge_points_removing_overlap(None, None, None, 0.0, 1)
    except BaseException as error:
        print(type(error).__name__, "|", error.args[0], flush=True)
    # Once found, the module's name is not worked out again.
    NumpyVersion.__init__ = None
"""

GOOD = dict(MAJOR=2, ABI=0x02000000, FEATURE=0x12, ENDIANNESS=1, CAPSULE_NAME=None, CAPSULE="capsule",
            CORE="numpy._core")
LOAD_FAILURES = [
    pytest.param(dict(ABI=0x02000001), "RuntimeError: module compiled against ABI version 0x2000000 but this "
                 "version of numpy is 0x2000001", id="abi-too-new"),
    pytest.param(dict(MAJOR=1, CORE="numpy.core", ABI=0x01000009, FEATURE=11),
                 "RuntimeError: module was compiled against NumPy C-API version 0xc (NumPy 1.15) but the running "
                 "NumPy has C-API version 0xb", id="feature-too-old"),
    pytest.param(dict(ENDIANNESS=2), "RuntimeError: module compiled as little endian, but detected different "
                 "endianness at runtime", id="big-endian"),
    pytest.param(dict(CAPSULE_NAME=b"numpy._core._ARRAY_API"),
                 "ValueError: PyCapsule_GetPointer called with incorrect name", id="named-capsule"),
    pytest.param(dict(CAPSULE=12), "TypeError: 'int' object is not an instance of 'PyCapsule'", id="not-a-capsule"),
    pytest.param(dict(CAPSULE=None), "AttributeError: module 'numpy._core.multiarray' has no attribute '_ARRAY_API'",
                 id="no-capsule"),
    pytest.param(dict(MAJOR=256), "OverflowError: out of range integral type conversion attempted",
                 id="major-too-large"),
    pytest.param(dict(MAJOR=-1), "OverflowError: out of range integral type conversion attempted",
                 id="major-negative"),
    pytest.param(dict(MAJOR="2"), "TypeError: 'str' object is not an instance of 'int'", id="major-not-int"),
    pytest.param(dict(MAJOR=1), "ModuleNotFoundError: No module named 'numpy.core'", id="major-1-wants-numpy.core"),
]


@pytest.mark.parametrize("changes, description", LOAD_FAILURES)
def test_array_api_load_checks(changes, description):
    settings = dict(GOOD, **changes)
    values = tuple(settings[key] for key in ("MAJOR", "ABI", "FEATURE", "ENDIANNESS", "CAPSULE_NAME", "CAPSULE", "CORE"))
    result = run_python(FAKE_NUMPY.format(settings=repr(values)))
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    if changes.get("MAJOR") in (256, -1, "2"):
        # The major version itself failed, so the second attempt works it out again and fails there.
        assert lines[0] == f"PanicException | {CAPSULE_FAILURE}{description}"
        assert lines[1].startswith(f"PanicException | {CAPSULE_FAILURE}TypeError")
    else:
        assert lines == [f"PanicException | {CAPSULE_FAILURE}{description}"] * 2
    assert len(HEADER.findall(result.stderr)) == 2


def test_the_table_is_loaded_once_and_kept():
    result = run_python(
        """
        import sys
        import numpy as np
        import _native
        field = (np.zeros((0, 11)), np.zeros((0, 4)), np.zeros((0, 11)), 0.0, 1)
        _native.merge_points_removing_overlap(*field)
        # A second load would fail on all of these.
        core = "numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2 else "numpy.core.multiarray"
        sys.modules[core]._ARRAY_API = None
        np.lib.NumpyVersion = None
        print(_native.merge_points_removing_overlap(*field).shape)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["(0,", "4)"]


def test_first_use_from_many_threads_at_once():
    result = run_python(
        """
        import threading
        import numpy as np
        import _native
        barrier = threading.Barrier(8)
        outcomes = []

        def call(fail):
            barrier.wait()
            key = 7.0 if fail else 1.0
            rows = np.array([[0.0, key, key] + [float("nan")] * 8])
            information = np.zeros((1, 11))
            information[0, [0, 4]] = 1.0
            try:
                outcomes.append(_native.merge_points_removing_overlap(rows, np.zeros((1, 4)), information, 0.0, 1).shape)
            except BaseException as error:
                outcomes.append(type(error))

        threads = [threading.Thread(target=call, args=(i % 2 == 0,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        classes = {o for o in outcomes if isinstance(o, type)}
        print(len(outcomes), len(classes), [c.__name__ for c in classes], outcomes.count((0, 4)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["8", "1", "['PanicException']", "4"]
