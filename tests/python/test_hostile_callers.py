"""What callers can rely on even when they are hostile or unlucky: arrays changed by their own
conversion hooks in the middle of a call, daemon threads still inside a call when the interpreter
exits, first uses of the process's one-time set-ups that nest or meet a fork, and memory that runs
out inside a worker. Each scenario runs in a child interpreter, so that a crash, an abort or a
hang fails its own test only."""

import json
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import connected_row, information_row, points, run_python

NAMES = ["connected_crop_rows", "points_in_rows", "row_information"]
CAST = "'ndarray' object is not an instance of 'ndarray'"
CHILD_TIMEOUT = 120


def child_source(template, **settings):
    """The child's source: the test's settings as Python literals, then the scenario."""
    header = "".join(f"{name} = {value!r}\n" for name, value in settings.items())
    return header + textwrap.dedent(template)


def run_child(template, env=None, timeout=CHILD_TIMEOUT, **settings):
    source = child_source(template, **settings)
    try:
        return run_python(source, env=env, timeout=timeout)
    except subprocess.TimeoutExpired as expired:
        # subprocess.run has killed the child already; what it printed tells how far it got.
        pytest.fail(f"the child did not finish within {timeout} s (hang); stdout so far: {expired.stdout!r}")


def describe(result):
    return f"status {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"


def last_json_line(result):
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    assert lines, describe(result)
    return json.loads(lines[-1])


def save_field(path, field):
    connected_crop_rows, points_in_rows, row_information = field[:3]
    np.savez(path, connected_crop_rows=connected_crop_rows, points_in_rows=points_in_rows,
             row_information=row_information)
    return str(path)


# ---------------------------------------------------------------------------------------------
# An input array changed by the caller's own conversion hooks, after its check passed.

# Another 2-D float64 buffer for each parameter, each giving the example field a different result.
REPLACEMENTS = {
    "connected_crop_rows": np.array([connected_row((1, 1))]),  # no connected row: nothing is trimmed
    "points_in_rows": points((1, 1), [(4.5, 0), (0, 0), (7, 0), (2, 2)]),
    "row_information": np.array([information_row(1, 1, [(0, 0), (4, 0), (2, 1)]),
                                 information_row(2, 1, [(8, 2), (12, 2), (10, 3)])]),
}

# What each change does to the array that passed its check, and the array it starts from
# (None: the example field's own). Each runs inside the hook.
CHANGES = {
    # A size-1 array is the only one that can become 0-d.
    "shape-0d": ("np.zeros((1, 1))", "target.shape = ()"),
    "shape-1d": (None, "target.shape = (target.size,)"),
    # Large enough that reading the float32 data as float64 runs well past the buffer's end.
    "dtype-float32": ("np.repeat(target, -(-65536 // len(target)), axis=0)", "target.dtype = np.float32"),
    "setstate-2d": (None, "target.__setstate__(replacement.__reduce__()[2])"),
    "setstate-1d": (None, "target.__setstate__(np.arange(8.0).__reduce__()[2])"),
    # Still 2-D float64, so still acceptable: 6 points of 4 columns become 3 points of 8.
    "reshape-2d": (None, "target.shape = (target.shape[0] // 2, target.shape[1] * 2)"),
}
STILL_ACCEPTABLE = {"setstate-2d", "reshape-2d"}

CHANGED_DURING_CALL = """
import json
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
stored = np.load(FIELD)
arrays = [stored[name].copy() for name in ("connected_crop_rows", "points_in_rows", "row_information")]
replacement = np.load(REPLACEMENT)
target = arrays[INDEX]
if INITIAL is not None:
    target = arrays[INDEX] = eval(INITIAL)
changed = []

def change():
    if not changed:
        changed.append(True)
        exec(CHANGE, {"np": np, "target": target, "replacement": replacement})

class Tolerance:
    def __float__(self):
        if HOOK == "tolerance":
            change()
        return 0.5

class Threads:
    def __index__(self):
        if HOOK == "num_threads":
            change()
        return 2

def outcome(call, name):
    try:
        np.save(OUTPUT + name + ".npy", call())
        return None
    except BaseException as error:
        return [type(error).__name__, [str(a) for a in error.args], getattr(error, "__notes__", None)]

hooked = outcome(lambda: merge(*arrays, Tolerance(), Threads()), "hooked")
# The same arrays as the hook left them, passed by a caller that changes nothing.
fresh = outcome(lambda: merge(*arrays, 0.5, 2), "fresh")
print(json.dumps({"changed": bool(changed), "shape": list(target.shape), "dtype": str(target.dtype),
                  "hooked": hooked, "fresh": fresh}), flush=True)
"""


# Every change on every array parameter, but the reshape, which only points_in_rows takes meaningfully.
ARRAY_CHANGES = [
    pytest.param(change, parameter, id=f"{parameter}-{change}")
    for parameter in NAMES
    for change in CHANGES
    if change != "reshape-2d" or parameter == "points_in_rows"
]


@pytest.mark.parametrize("hook", ["tolerance", "num_threads"])
@pytest.mark.parametrize("change, parameter", ARRAY_CHANGES)
def test_array_changed_by_a_conversion_hook_is_checked_again(change, parameter, hook, example_field, tmp_path):
    initial, statement = CHANGES[change]
    np.save(tmp_path / "replacement.npy", REPLACEMENTS[parameter])
    result = run_child(
        CHANGED_DURING_CALL,
        FIELD=save_field(tmp_path / "field.npz", example_field),
        REPLACEMENT=str(tmp_path / "replacement.npy"),
        OUTPUT=str(tmp_path / "out-"),
        INDEX=NAMES.index(parameter),
        INITIAL=initial,
        CHANGE=statement,
        HOOK=hook,
    )
    assert result.returncode == 0, describe(result)
    report = last_json_line(result)
    assert report["changed"], "the hook never ran"
    if change in STILL_ACCEPTABLE:
        # Copied as it is now: the very result that a call with the new contents gives.
        assert report["hooked"] is None and report["fresh"] is None, report
        hooked = np.load(tmp_path / "out-hooked.npy")
        fresh = np.load(tmp_path / "out-fresh.npy")
        assert hooked.shape == fresh.shape
        assert np.array_equal(hooked, fresh)
        # The change matters: the example field before it gives another result.
        assert not (hooked.shape == example_field[3].shape and np.array_equal(hooked, example_field[3]))
    else:
        note = [f"while processing '{parameter}'"] if sys.version_info >= (3, 11) else None
        expected = ["TypeError", [CAST], note]
        assert report["hooked"] == expected, report
        # The same failure that the array's own check gives a caller that changes nothing.
        assert report["fresh"] == expected, report


# ---------------------------------------------------------------------------------------------
# A daemon thread inside a call when the interpreter exits.

# The daemon's body sets `inside` once it is where the row says, then stays there for good. Each
# body runs with numpy as np, _native, time, threading, stay_for_good and Stuck at hand.
STUCK_DAEMONS = {
    # Control: the daemon calls in a loop, so at exit it is in Python code between or inside
    # calls, never parked in one; the interpreter's own ending of it must give status 0.
    "plain-float-calls": """
        def daemon():
            while True:
                merge(*EMPTY, 0.5, 1)
                inside.set()
        daemons = [daemon]
    """,
    "tolerance-float": """
        def daemon():
            merge(*EMPTY, Stuck(), 1)
        merge(*EMPTY, 0.5, 1)  # the array API is loaded already
        daemons = [daemon]
    """,
    "num_threads-index": """
        def daemon():
            merge(*EMPTY, 0.5, Stuck())
        merge(*EMPTY, 0.5, 1)
        daemons = [daemon]
    """,
    "array-api-load": """
        class StuckVersion:
            def __init__(self, version):
                stay_for_good(inside)
        np.lib.NumpyVersion = StuckVersion
        def daemon():
            merge(*EMPTY, 0.5, 1)
        daemons = [daemon]
    """,
    "waiting-for-array-api-load": """
        loading = threading.Event()
        class StuckVersion:
            def __init__(self, version):
                stay_for_good(loading)
        np.lib.NumpyVersion = StuckVersion
        class Reached:
            def __float__(self):
                print("the second call did not wait for the load", flush=True)
                return 0.5
        def loader():
            merge(*EMPTY, 0.5, 1)
        def waiter():
            loading.wait()
            inside.set()
            merge(*EMPTY, Reached(), 1)
        daemons = [loader, waiter]
    """,
}

DAEMON_AT_EXIT = """
import sys
import threading
import time
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
EMPTY = (np.zeros((0, 11)), np.zeros((0, 4)), np.zeros((0, 11)))
inside = threading.Event()

def stay_for_good(reached):
    reached.set()
    while True:
        time.sleep(0.01)  # lets go of the interpreter lock, and wants it back

class Stuck:  # a tolerance or a worker count whose conversion never ends
    def __float__(self):
        stay_for_good(inside)
    __index__ = __float__

exec(BODY)
threads = [threading.Thread(target=body, daemon=True) for body in daemons]
for thread in threads:
    thread.start()
if not inside.wait(60):
    print("the daemon never got there", flush=True)
    sys.exit(3)
# Time for a waiting daemon to block on the load, and for a stuck one to be well inside.
time.sleep(0.3)
assert all(thread.is_alive() for thread in threads[1:]), "a waiting daemon ended early"
print("main thread returns", flush=True)
"""


@pytest.mark.parametrize("place", sorted(STUCK_DAEMONS))
def test_interpreter_exits_cleanly_with_a_daemon_inside_a_call(place):
    result = run_child(DAEMON_AT_EXIT, BODY=textwrap.dedent(STUCK_DAEMONS[place]))
    assert "main thread returns" in result.stdout, describe(result)
    assert "did not wait" not in result.stdout, describe(result)
    assert result.returncode == 0, describe(result)
    assert not re.search(r"terminate|Aborted|FATAL", result.stderr), describe(result)


# ---------------------------------------------------------------------------------------------
# One-time set-ups: a nested first use on the same thread, and a fork while one runs.

NESTED_FIRST_USE = """
import signal
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
stored = np.load(FIELD)
field = [stored[name] for name in ("connected_crop_rows", "points_in_rows", "row_information")]
real_version = np.lib.NumpyVersion
results = {}

def on_alarm(signum, frame):
    try:
        results["nested"] = merge(*field, 0.5, 2)
    except BaseException as error:
        results["nested_error"] = f"{type(error).__name__}: {error}"

signal.signal(signal.SIGALRM, on_alarm)

class NestingVersion(real_version):
    nested = False

    def __init__(self, version):
        # The handler runs here, on this thread, while the first call loads the array API.
        if not NestingVersion.nested:
            NestingVersion.nested = True
            signal.raise_signal(signal.SIGALRM)
        super().__init__(version)

np.lib.NumpyVersion = NestingVersion
results["outer"] = merge(*field, 0.5, 2)
print("nested ran:", NestingVersion.nested, "| error:", results.get("nested_error"), flush=True)
np.savez(OUTPUT, **{name: value for name, value in results.items() if name != "nested_error"})
"""


def test_nested_first_use_on_the_same_thread_does_not_hang(example_field, tmp_path):
    output = tmp_path / "results.npz"
    result = run_child(NESTED_FIRST_USE, timeout=60, FIELD=save_field(tmp_path / "field.npz", example_field),
                       OUTPUT=str(output))
    assert result.returncode == 0, describe(result)
    assert "nested ran: True | error: None" in result.stdout, describe(result)
    expected = example_field[3]
    with np.load(output) as results:
        for name in ("outer", "nested"):
            assert results[name].shape == expected.shape, name
            assert np.array_equal(results[name], expected), name


FORK_DURING_LOAD = """
import json
import os
import signal
import threading
import time
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
stored = np.load(FIELD)
field = [stored[name] for name in ("connected_crop_rows", "points_in_rows", "row_information")]
expected = stored["expected"]
parent = os.getpid()
real_version = np.lib.NumpyVersion
loading = threading.Event()
release = threading.Event()

class SlowVersion(real_version):
    def __init__(self, version):
        # Only the parent's load waits, with the interpreter lock released, while the forks happen.
        if os.getpid() == parent:
            loading.set()
            release.wait(60)
        super().__init__(version)

np.lib.NumpyVersion = SlowVersion
own = {}

def first_call():
    result = merge(*field, 0.5, 2)
    own["correct"] = bool(result.shape == expected.shape and np.array_equal(result, expected))

loader = threading.Thread(target=first_call)
loader.start()
if not loading.wait(60):
    print(json.dumps({"error": "the load never started"}), flush=True)
    os._exit(3)

children = []
for _ in range(FORKS):
    pid = os.fork()
    if pid == 0:
        # Bounded on its own too, should this process die before it can kill its children.
        signal.signal(signal.SIGALRM, signal.SIG_DFL)
        signal.alarm(2 * CHILD_DEADLINE)
        try:
            result = merge(*field, 0.5, 2)
            correct = result.shape == expected.shape and np.array_equal(result, expected)
            os._exit(0 if correct else 1)
        except BaseException:
            os._exit(2)
    children.append(pid)
    time.sleep(0.01)
release.set()
loader.join(60)

statuses = []
hung = 0
pending = list(children)
deadline = time.monotonic() + CHILD_DEADLINE
while pending and time.monotonic() < deadline:
    for pid in list(pending):
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses.append(os.waitstatus_to_exitcode(status))
            pending.remove(pid)
    time.sleep(0.05)
for pid in pending:
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    hung += 1
print(json.dumps({"statuses": statuses, "hung": hung, "loader_alive": loader.is_alive(),
                  "own_correct": own.get("correct")}), flush=True)
"""


@pytest.mark.skipif(os.environ.get("CROP_MERGE_TEST_NO_THREADS_AFTER_FORK") == "1",
                    reason="the emulator aborts a forked child of a threaded process that starts a thread")
def test_fork_while_the_array_api_loads(example_field, tmp_path):
    connected_crop_rows, points_in_rows, row_information, expected = example_field
    field_path = tmp_path / "field.npz"
    np.savez(field_path, connected_crop_rows=connected_crop_rows, points_in_rows=points_in_rows,
             row_information=row_information, expected=expected)
    forks = 12
    result = run_child(FORK_DURING_LOAD, FIELD=str(field_path), FORKS=forks, CHILD_DEADLINE=30)
    assert result.returncode == 0, describe(result)
    report = last_json_line(result)
    assert report.get("hung") == 0, report
    assert report["statuses"] == [0] * forks, report
    assert not report["loader_alive"], report
    assert report["own_correct"] is True, report


# ---------------------------------------------------------------------------------------------
# Memory that runs out inside a worker.

# Room above the process's size once the pool exists: far less than the rows' gathered points need.
HEADROOM_MB = 384

WORKER_OUT_OF_MEMORY = """
import re
import resource
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
HEADROOM = HEADROOM_MB << 20

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")

main_information = np.zeros((1, 11))
main_information[0, [0, 4]] = 1.0
main_information[0, 5:11] = [0, 0, 4, 0, 2, 1]
many = np.zeros((3_000_000, 4))
many[:, 0:2] = 1.0
many[:, 2] = np.arange(3_000_000, dtype=float)
rows = np.full((ROWS, 11), np.nan)
rows[:, 0] = 0.0
rows[:, 1:3] = 1.0
small_rows = rows[:2].copy()
small_points = many[:3].copy()

# The pool's threads exist before the limit.
warm = merge(small_rows, small_points, main_information, 0.5, THREADS)
assert warm.shape == (6, 4), warm.shape

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
limit = vm_size() + HEADROOM
if hard != resource.RLIM_INFINITY and limit > hard:
    print("LIMIT-NOT-APPLIED hard limit too low", flush=True)
    raise SystemExit(0)
resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
try:
    probe = bytearray(HEADROOM + (256 << 20))
except MemoryError:
    pass
else:
    del probe
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("LIMIT-NOT-APPLIED", flush=True)
    raise SystemExit(0)

# A worker that has thrown once keeps its exception state, so further attempts put the others to
# the test; each must fail alike, and a small call right after it, with the limit lifted, works.
for attempt in range(ATTEMPTS):
    resource.setrlimit(resource.RLIMIT_AS, (vm_size() + HEADROOM, hard))
    try:
        merge(rows, many, main_information, 0.5, THREADS)
    except BaseException as error:
        outcome = f"{type(error).__name__}: {error}"
    else:
        outcome = "returned"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    print("OUTCOME", outcome, flush=True)
    again = merge(small_rows, small_points, main_information, 0.5, THREADS)
    print("AFTER", again.shape, flush=True)
"""


@pytest.mark.parametrize("threads, rows", [(8, 16), (16, 32), (64, 64), (255, 64)])
def test_memory_running_out_inside_workers_is_a_memory_error(threads, rows):
    attempts = 3
    result = run_child(WORKER_OUT_OF_MEMORY, THREADS=threads, ROWS=rows, HEADROOM_MB=HEADROOM_MB, ATTEMPTS=attempts)
    if "LIMIT-NOT-APPLIED" in result.stdout:
        pytest.skip("RLIMIT_AS does not take effect here")
    assert result.returncode == 0, describe(result)
    outcomes = re.findall(r"^OUTCOME (.*)$", result.stdout, re.MULTILINE)
    assert len(outcomes) == attempts, describe(result)
    for outcome in outcomes:
        assert re.fullmatch(r"MemoryError: memory allocation of \d+ bytes failed", outcome), describe(result)
    assert result.stdout.count("AFTER (6, 4)") == attempts, describe(result)
