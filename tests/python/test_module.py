"""The module as the interpreter sees it: its attributes, the function object, reloading and
importing again, importing as a submodule, a pre-set __all__, and the one exported symbol."""

import importlib
import importlib.util
import inspect
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _native
from conftest import run_python

NAME = "merge_points_removing_overlap"
SIGNATURE = "(connected_crop_rows, points_in_rows, row_information, tolerance, num_threads)"
IMPORT_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def empty_call(function):
    return function(np.zeros((0, 11)), np.zeros((0, 4)), np.zeros((0, 11)), 0.0, 1)


def test_module_attributes():
    assert set(vars(_native)) == IMPORT_ATTRIBUTES | {"__all__", NAME}
    assert _native.__doc__ == ""
    assert type(_native.__all__) is list and _native.__all__ == [NAME]
    assert _native.__name__ == "_native"


def test_function_attributes():
    function = _native.merge_points_removing_overlap
    assert type(function).__name__ == "builtin_function_or_method"
    assert function.__name__ == NAME and function.__qualname__ == NAME
    assert function.__module__ == "_native"
    assert function.__doc__ is None
    assert function.__self__ is None
    assert function.__text_signature__ == SIGNATURE
    parameters = list(inspect.signature(function).parameters.values())
    assert [p.name for p in parameters] == SIGNATURE[1:-1].split(", ")
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters)
    assert all(p.default is inspect.Parameter.empty for p in parameters)


def test_import_runs_nothing_but_the_slot():
    result = run_python(
        """
        import os, sys
        tasks = lambda: len(os.listdir("/proc/self/task"))
        before = tasks()
        import _native
        print("numpy" in sys.modules, tasks() - before, sorted(vars(_native)))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(" ", 2)[:2] == ["False", "0"]
    assert result.stderr == ""


def test_reload_runs_nothing_again():
    function = _native.merge_points_removing_overlap
    all_list = _native.__all__
    assert importlib.reload(_native) is _native
    assert _native.merge_points_removing_overlap is function
    assert _native.__all__ is all_list and all_list == [NAME]


def test_import_after_removal_from_sys_modules():
    first = sys.modules.pop("_native")
    try:
        second = importlib.import_module("_native")
        assert second is not first
        assert second.merge_points_removing_overlap is not first.merge_points_removing_overlap
        assert second.__all__ is not first.__all__ and second.__all__ == [NAME]
        assert empty_call(first.merge_points_removing_overlap).shape == (0, 4)
        assert empty_call(second.merge_points_removing_overlap).shape == (0, 4)
    finally:
        sys.modules["_native"] = first


@pytest.mark.parametrize("package", ["crops", "crops.inner"])
def test_import_as_a_submodule(tmp_path, package):
    folder = tmp_path.joinpath(*package.split("."))
    folder.mkdir(parents=True)
    for level in range(len(package.split("."))):
        tmp_path.joinpath(*package.split(".")[: level + 1], "__init__.py").write_text("")
    shutil.copy(_native.__file__, folder)
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        import numpy as np
        from {package} import _native as module
        function = module.merge_points_removing_overlap
        shape = function(np.zeros((0, 11)), np.zeros((0, 3)), np.zeros((0, 11)), 0.0, 1).shape
        print(module.__name__, function.__module__, module.__all__, shape)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == [f"{package}._native", f"{package}._native", f"['{NAME}']", "(0,", "3)"]


def fresh_module():
    spec = importlib.util.spec_from_file_location("_native", _native.__file__)
    return spec, importlib.util.module_from_spec(spec)


class ListWithOwnAppend(list):
    def append(self, value):
        raise AssertionError("the list's own append must not be called")


@pytest.mark.parametrize("existing", [[], ["first", "second"], ListWithOwnAppend(["first"])], ids=repr)
def test_a_preset_all_list_is_extended_in_place(existing):
    spec, module = fresh_module()
    expected = list(existing) + [NAME]
    module.__all__ = existing
    spec.loader.exec_module(module)
    assert module.__all__ is existing
    assert list(existing) == expected
    assert empty_call(module.merge_points_removing_overlap).shape == (0, 4)


@pytest.mark.parametrize(
    "value, message",
    [
        (("first",), "'tuple' object is not an instance of 'list'"),
        (None, "'None' is not an instance of 'list'"),
        ("abc", "'str' object is not an instance of 'list'"),
    ],
)
def test_a_preset_all_that_is_not_a_list_fails(value, message):
    spec, module = fresh_module()
    module.__all__ = value
    with pytest.raises(TypeError) as caught:
        spec.loader.exec_module(module)
    assert caught.value.args == (message,)
    assert module.__all__ is value
    assert not hasattr(module, NAME)


def test_a_subclass_of_module_is_accepted():
    class Module(type(_native)):
        pass

    spec = importlib.util.spec_from_file_location("_native", _native.__file__)
    module = importlib.util.module_from_spec(spec)
    module.__class__ = Module
    spec.loader.exec_module(module)
    assert module.__all__ == [NAME]


def test_only_the_initialisation_entry_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", _native.__file__], capture_output=True, text=True)
    if listing.returncode != 0:
        pytest.skip(f"nm cannot read the module: {listing.stderr.strip()}")
    names = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__native"]
