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

from conftest import connected_row, failing_field, information_row, points, run_python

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
# body runs with numpy as np, _native, time, threading, stay_for_good, Stuck, held_by_a_partial,
# Tolerance and FAILING (a field whose call fails in the kernel) at hand.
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
    # The caller lets go of its reference to an input array during the call, so the module's is
    # the last, and the array's __del__ runs where the module lets go of it. The call fails in the
    # kernel...
    "last-reference-dropped-after-kernel-failure": """
        call, drop = held_by_a_partial(FAILING[0])
        def daemon():
            call(*FAILING[1:], Tolerance(drop), 1)
        merge(*EMPTY, 0.5, 1)
        daemons = [daemon]
    """,
    # ... or in the process's first call, as it loads the array API (the reference goes first).
    "last-reference-dropped-after-array-api-failure": """
        call, drop = held_by_a_partial(EMPTY[0])
        class DroppingVersion:
            def __init__(self, version):
                drop()
                raise RuntimeError("no version to be had")
        np.lib.NumpyVersion = DroppingVersion
        def daemon():
            call(*EMPTY[1:], 0.5, 1)
        daemons = [daemon]
    """,
    # ... or still holds it when the interpreter ends the thread (pthread_exit) inside the call,
    # which unwinds without the interpreter lock.
    "last-reference-held-as-the-thread-is-ended": """
        call, drop = held_by_a_partial(EMPTY[0])
        def drop_and_stay():
            drop()
            stay_for_good(inside)
        def daemon():
            call(*EMPTY[1:], Tolerance(drop_and_stay), 1)
        merge(*EMPTY, 0.5, 1)
        daemons = [daemon]
    """,
    # Control: the same last reference, let go as the call returns.
    "last-reference-dropped-after-success": """
        call, drop = held_by_a_partial(EMPTY[0])
        def daemon():
            call(*EMPTY[1:], Tolerance(drop), 1)
        merge(*EMPTY, 0.5, 1)
        daemons = [daemon]
    """,
}

# What the failing rows' calls write on standard error as they fail, before the array's __del__.
FAILED_CALLS = {
    "last-reference-dropped-after-kernel-failure": "no row_information row has the main_row's key",
    "last-reference-dropped-after-array-api-failure":
        "Failed to access NumPy array API capsule: RuntimeError: no version to be had",
}

DAEMON_AT_EXIT = """
import functools
import sys
import threading
import time
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
EMPTY = (np.zeros((0, 11)), np.zeros((0, 4)), np.zeros((0, 11)))
stored = np.load(FIELD)
FAILING = tuple(stored[name] for name in ("connected_crop_rows", "points_in_rows", "row_information"))
inside = threading.Event()
dropped = threading.Event()

def stay_for_good(reached):
    reached.set()
    while True:
        time.sleep(0.01)  # lets go of the interpreter lock, and wants it back

class Stuck:  # a tolerance or a worker count whose conversion never ends
    def __float__(self):
        stay_for_good(inside)
    __index__ = __float__

class Finalising(np.ndarray):  # an input array whose __del__ stays for good once its caller let go
    def __del__(self):
        # Run by the drop itself, it leaves the daemon short of `inside`: the module held no reference.
        if dropped.is_set():
            stay_for_good(inside)

# A partial call whose first argument, a Finalising view of `array`, only the partial holds, and
# the drop of that reference: once drop() returns inside the call, the module's is the last.
def held_by_a_partial(array):
    call = functools.partial(merge, array.view(Finalising))
    def drop():
        call.__setstate__((merge, (), {}, None))
        dropped.set()
    return call, drop

class Tolerance:  # 0.5, whose conversion runs `hook` first
    def __init__(self, hook):
        self.hook = hook
    def __float__(self):
        self.hook()
        return 0.5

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
def test_interpreter_exits_cleanly_with_a_daemon_inside_a_call(place, tmp_path):
    result = run_child(DAEMON_AT_EXIT, BODY=textwrap.dedent(STUCK_DAEMONS[place]),
                       FIELD=save_field(tmp_path / "failing.npz", failing_field()))
    assert "main thread returns" in result.stdout, describe(result)
    if place in FAILED_CALLS:
        assert FAILED_CALLS[place] in result.stderr, describe(result)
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


# ---------------------------------------------------------------------------------------------
# Memory too short for a thread's per-thread exception state: a worker's at its start, the
# calling thread's at its first call. The state is the C++ runtime's thread-local storage, which
# the C library allocates for a thread when the thread first touches it.

WORKER_STACK = (2 << 20) + 4096  # the default stack and its guard page
# The limit leaves room for four worker stacks, so the fifth worker cannot start, and for this
# much beyond them: what the first four then find for their state. The first pages are where it
# cannot be made.
ROOM_BEYOND_STACKS = range(0, 32 << 10, 4 << 10)
POOL_SET_UP_FAILURE = r"PanicException: the worker pool could not be set up\b.*"
MEMORY_ERROR = r"MemoryError: (memory allocation of \d+ bytes failed)?"
ACCEPTABLE_FAILURE = f"{POOL_SET_UP_FAILURE}|{MEMORY_ERROR}"

LIMITED_PRELUDE = """
import json
import resource
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
stored = np.load(FIELD)
field = [stored[name] for name in ("connected_crop_rows", "points_in_rows", "row_information")]
expected = stored["expected"]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")

def limit_address_space(limit):
    if hard != resource.RLIM_INFINITY and limit > hard:
        print("LIMIT-NOT-APPLIED hard limit too low", flush=True)
        raise SystemExit(0)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))

def limit_applies():
    try:
        probe = bytearray(256 << 20)
    except MemoryError:
        return True
    del probe
    return False

def attempt():
    try:
        return merge(*field, 0.5, THREADS)
    except BaseException as error:  # PanicException derives from BaseException only
        return error

def describe_outcome(outcome):
    # Called with the limit lifted, so that the description finds room.
    if isinstance(outcome, BaseException):
        return f"{type(outcome).__name__}: {outcome}"
    if outcome.shape == expected.shape and np.array_equal(outcome, expected):
        return "correct"
    return f"wrong result {outcome.tolist()}"
"""

POOL_UNDER_LIMIT = LIMITED_PRELUDE + """
# A call that fails its argument check loads the array API, so that the pool is what the
# limited call needs first.
try:
    merge(None, *field[1:], 0.5, THREADS)
except TypeError:
    pass
else:
    raise SystemExit("None passed the check of connected_crop_rows")

limit_address_space(vm_size() + STACKS * WORKER_STACK + ROOM)
limited = attempt()
applied = limit_applies()
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
if not applied:
    print("LIMIT-NOT-APPLIED", flush=True)
print(json.dumps({"limited": describe_outcome(limited), "after": describe_outcome(attempt())}), flush=True)
"""


def save_field_and_result(path, field):
    np.savez(path, **dict(zip(NAMES, field[:3])), expected=field[3])
    return str(path)


@pytest.mark.parametrize("threads", [8, 64])
def test_workers_short_of_memory_for_their_state_fail_the_pool_set_up_only(threads, example_field, tmp_path):
    field = save_field_and_result(tmp_path / "field.npz", example_field)
    seen = {}
    for room in ROOM_BEYOND_STACKS:
        # A fresh process for each room: a worker that has made its state keeps it.
        result = run_child(POOL_UNDER_LIMIT, env={"CROP_MERGE_STACK_SIZE": str(2 << 20)}, timeout=60,
                           FIELD=field, THREADS=threads, STACKS=4, WORKER_STACK=WORKER_STACK, ROOM=room)
        if "LIMIT-NOT-APPLIED" in result.stdout:
            pytest.skip("RLIMIT_AS does not take effect here")
        seen[room] = result
    ended = [f"{room} bytes beyond the stacks: {describe(result)}"
             for room, result in seen.items() if result.returncode != 0]
    assert not ended, "\n".join(ended)
    for room, result in seen.items():
        report = last_json_line(result)
        acceptable = report["limited"] == "correct" or re.fullmatch(ACCEPTABLE_FAILURE, report["limited"])
        assert acceptable, (room, report)
        assert report["after"] == "correct", (room, report)


# The calling thread takes all that the C library's allocator can still give, down to its
# smallest block, under a limit at the process's size, and then makes its first call. Python's
# small objects come from its own arenas, so the filling goes to malloc directly; and it is the
# calling thread that fills, as each thread allocates from its own arena, which has room to grow
# inside its reservation whatever the limit. A helper thread's call has made the pool and loaded
# the array API beforehand, so the calling thread's state is all that the call lacks.
FIRST_CALL_ON_AN_EXHAUSTED_THREAD = LIMITED_PRELUDE + """
import ctypes
import threading

libc = ctypes.CDLL(None)
libc.malloc.restype = ctypes.c_void_p
libc.malloc.argtypes = [ctypes.c_size_t]
libc.free.restype = None
libc.free.argtypes = [ctypes.c_void_p]
blocks = (ctypes.c_void_p * (1 << 16))()

scenario_over = threading.Event()

def on_a_new_thread(body):
    # The thread stays until the scenario is over: a thread that has ended leaves its allocator
    # arena free for the next thread whose own arena runs out, and the main thread would take it.
    outcome = []
    returned = threading.Event()
    def run():
        outcome.append(body())
        returned.set()
        scenario_over.wait(60)
    threading.Thread(target=run, daemon=True).start()
    if not returned.wait(60):
        print(json.dumps({"error": "the thread did not return"}), flush=True)
        raise SystemExit(3)
    return outcome[0]

def exhaust():
    limit_address_space(vm_size())
    filled = 0
    size = 1 << 16
    while size >= 16 and filled < len(blocks):
        block = libc.malloc(size)
        if block:
            blocks[filled] = block
            filled += 1
        else:
            size //= 2
    return filled

def give_back(filled):
    for k in range(filled):
        libc.free(blocks[k])
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

def first_call_exhausted():
    filled = exhaust()
    first = attempt()
    give_back(filled)
    return {"filled": filled, "first": describe_outcome(first), "again": describe_outcome(attempt())}

limit_address_space(vm_size())
applied = limit_applies()
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
if not applied:
    print("LIMIT-NOT-APPLIED", flush=True)
    raise SystemExit(0)
warm = describe_outcome(on_a_new_thread(attempt))
assert warm == "correct", warm
report = first_call_exhausted() if PLACE == "main thread" else on_a_new_thread(first_call_exhausted)
scenario_over.set()
print(json.dumps(report), flush=True)
"""


@pytest.mark.parametrize("place", ["main thread", "new thread"])
def test_first_call_on_a_thread_short_of_memory_is_a_memory_error(place, example_field, tmp_path):
    result = run_child(FIRST_CALL_ON_AN_EXHAUSTED_THREAD, timeout=60,
                       FIELD=save_field_and_result(tmp_path / "field.npz", example_field), THREADS=2, PLACE=place)
    if "LIMIT-NOT-APPLIED" in result.stdout:
        pytest.skip("RLIMIT_AS does not take effect here")
    assert result.returncode == 0, describe(result)
    report = last_json_line(result)
    assert re.fullmatch(MEMORY_ERROR, report["first"]), report
    # The same thread, with the memory back, makes its state and merges.
    assert report["again"] == "correct", report
# ---------------------------------------------------------------------------------------------
# A failure that cannot become a PanicException: the caller's own hooks on the class, the
# recursion limit, memory nearly gone, signal handlers that nest first uses of the array API.

FAILING_MESSAGE = "no row_information row has the main_row's key (7, 7)"
FAILING_DIAGNOSTIC = re.compile(r"\nthread '<unnamed>' \(\d+\) panicked at src/[a-z_/]+\.(?:cpp|hpp):\d+:\d+:\n"
                                + re.escape(FAILING_MESSAGE) + "\n")

# The body of each row runs with merge, good and failing (the fields), EMPTY, ended_with and the
# lists below at hand. It records in `outcomes` how each call made under the row's condition
# ended, in `failing_outcomes` how each call on the failing field ended, and sets `exercised` once
# the condition was really met. The calls after it, with the condition gone, are the template's.
UNREPORTABLE_FAILURE = """
import json
import numpy as np
import _native

merge = _native.merge_points_removing_overlap
stored = np.load(FIELD)
names = ("connected_crop_rows", "points_in_rows", "row_information")
good = tuple(stored[name] for name in names)
failing = tuple(stored["failing_" + name] for name in names)
expected = stored["expected"]
EMPTY = (np.zeros((0, 11)), np.zeros((0, 4)), np.zeros((0, 11)))
outcomes = []
failing_outcomes = []
exercised = False

def ended_with(*arguments):
    try:
        merge(*arguments)
    except BaseException as error:
        return type(error).__name__
    return "returned"

exec(BODY)

later = []
for num_threads in (1, 3):
    try:
        merge(*failing, 0.5, num_threads)
    except BaseException as error:
        later.append([type(error).__name__, [str(argument) for argument in error.args]])
    else:
        later.append(["returned", []])
    failing_outcomes.append(later[-1][0])
result = merge(*good, 0.5, 2)
print(json.dumps({"exercised": exercised, "outcomes": outcomes, "failing_outcomes": failing_outcomes,
                  "later": later, "good": bool(result.shape == expected.shape and np.array_equal(result, expected))}),
      flush=True)
"""

# The caller replaces a step of making the instance; every failing call ends with its exception.
CLASS_HOOK = """
try:
    merge(*failing, 0.5, 1)
except BaseException as error:
    panic_exception = type(error)
failing_outcomes.append(panic_exception.__name__)
hook_calls = []

class Refused(Exception):
    pass

def refuse_init(self, *args):
    hook_calls.append(args)
    1 / 0

def refuse_new(cls, *args):
    hook_calls.append(args)
    raise Refused("no instances")

setattr(panic_exception, HOOK, {"__init__": refuse_init, "__new__": staticmethod(refuse_new)}[HOOK])
for num_threads in (1, 3, 1):
    outcomes.append(ended_with(*failing, 0.5, num_threads))
delattr(panic_exception, HOOK)
failing_outcomes.extend(outcomes)
exercised = len(hook_calls) == 3 and all(FAILING_MESSAGE in args[0] for args in hook_calls)
"""

# Calls at and just above the depth at which a plain Python call meets the recursion limit,
# deepest first, so that what the row leaves unmade is first needed where it cannot be made.
NEAR_THE_RECURSION_LIMIT = """
if BEFORE != "nothing loaded":
    merge(*EMPTY, 0.5, 1)  # the array API is loaded
if BEFORE == "class made":
    failing_outcomes.append(ended_with(*failing, 0.5, 1))
arguments = (*EMPTY, 0.5, 1) if BEFORE == "nothing loaded" else (*failing, 0.5, 1)

def python_function(*args):
    return None

def descend(levels, call):
    if levels:
        return descend(levels - 1, call)
    try:
        call(*arguments)
    except BaseException as error:
        return type(error).__name__
    return "returned"

levels = 0
while descend(levels, python_function) == "returned":
    levels += 1
reference = []
for margin in MARGINS:
    reference.append(descend(levels - margin, python_function))
for margin in MARGINS:
    outcomes.append(descend(levels - margin, merge))
if BEFORE != "nothing loaded":
    failing_outcomes.extend(outcomes)
exercised = reference[0] == "RecursionError" and reference[1:] == ["returned"] * (len(MARGINS) - 1)
"""

# The process's first failing call with almost all memory taken under RLIMIT_AS: pieces of PIECE
# bytes first, then everything else that still fits, down to single bytes; RELEASED of the pieces
# are then given back. Counters stay below 257, or reuse the int they free, so that counting
# needs no memory.
MEMORY_NEARLY_GONE = """
import resource

merge(*EMPTY, 0.5, 1)  # the array API is loaded: only the class is left to make

def vm_size():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")

pieces = [None] * 4096
slots = [None] * 1_000_000
sizes = [1 << bits for bits in range(20, -1, -1)]
taken = used = released = 0
outcome = None
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
unlimited = (soft, hard)
exhausted = (vm_size(), hard)
if hard != resource.RLIM_INFINITY and exhausted[0] > hard:
    print("LIMIT-NOT-APPLIED hard limit too low", flush=True)
    raise SystemExit(0)
resource.setrlimit(resource.RLIMIT_AS, exhausted)
try:
    try:
        probe = bytearray(256 << 20)
    except MemoryError:
        exercised = True
    else:
        del probe
    if exercised:
        try:
            while taken < len(pieces):
                pieces[taken] = bytes(PIECE)
                taken += 1
        except MemoryError:
            pass
        for size in sizes:
            try:
                while used < len(slots):
                    slots[used] = bytes(size)
                    used += 1
            except MemoryError:
                pass
        while released < RELEASED and released < taken:
            pieces[released] = None
            released += 1
        try:
            merge(*failing, 0.5, 1)
        except BaseException as error:
            outcome = type(error).__name__
        else:
            outcome = "returned"
finally:
    slots = pieces = None  # the memory back first: what follows needs some
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
if not exercised:
    print("LIMIT-NOT-APPLIED", flush=True)
    raise SystemExit(0)
outcomes.append(outcome)
failing_outcomes.append(outcome)
"""

# The process's first call with an interval timer whose handler calls too: while the first call
# loads the array API, each handler's call loads it again itself, and the nesting goes on until a
# nested load meets the recursion limit. The first handler call that ends with RecursionError
# disarms the timer; so do a count and a deadline, should the handler itself be slower than the
# interval.
TIMER_DURING_FIRST_USE = """
import signal
import time

handled = []
deadline = time.monotonic() + 5

def on_alarm(signum, frame):
    handled.append(None)
    try:
        merge(*good, 0.5, 1)
    except BaseException as error:
        outcomes.append(type(error).__name__)
    else:
        outcomes.append("returned")
    if "RecursionError" in outcomes or len(handled) >= 2000 or time.monotonic() > deadline:
        signal.setitimer(signal.ITIMER_REAL, 0)

signal.signal(signal.SIGALRM, on_alarm)
signal.setitimer(signal.ITIMER_REAL, INTERVAL, INTERVAL)
try:
    merge(*good, 0.5, 1)
except BaseException as error:
    first = type(error).__name__
else:
    first = "returned"
finally:
    signal.setitimer(signal.ITIMER_REAL, 0)
signal.signal(signal.SIGALRM, signal.SIG_DFL)
outcomes.append(first)
exercised = len(handled) > 0
"""

# Each row: the body, the settings of each child (every child a fresh process) and what each
# recorded call may end with.
MARGINS = list(range(8))
UNREPORTABLE = {
    "init-raises": (CLASS_HOOK, [{"HOOK": "__init__"}], {"ZeroDivisionError"}),
    "new-raises": (CLASS_HOOK, [{"HOOK": "__new__"}], {"Refused"}),
    "recursion-limit-class-made": (NEAR_THE_RECURSION_LIMIT, [{"BEFORE": "class made", "MARGINS": MARGINS}],
                                   {"RecursionError", "PanicException"}),
    "recursion-limit-class-unmade": (NEAR_THE_RECURSION_LIMIT, [{"BEFORE": "class unmade", "MARGINS": MARGINS}],
                                     {"RecursionError", "PanicException"}),
    # Good calls: where the array API cannot be loaded, its failure is the internal one.
    "recursion-limit-nothing-loaded": (NEAR_THE_RECURSION_LIMIT,
                                       [{"BEFORE": "nothing loaded", "MARGINS": MARGINS}],
                                       {"RecursionError", "PanicException", "returned"}),
    # From no room at all to some 10 KB, in 600-byte pieces.
    "memory-nearly-gone": (MEMORY_NEARLY_GONE,
                           [{"PIECE": 600, "RELEASED": released} for released in (0, 1, 2, 3, 4, 6, 8, 12, 16)],
                           {"MemoryError", "PanicException"}),
    # Whether a nested load meets the limit where its failure cannot be made an exception depends
    # on where the signals fall: a few intervals, each in a fresh process.
    "timer-during-first-use": (TIMER_DURING_FIRST_USE,
                               [{"INTERVAL": interval} for interval in (10e-6, 15e-6, 20e-6, 30e-6)],
                               {"RecursionError", "PanicException", "returned"}),
}


@pytest.mark.parametrize("row", sorted(UNREPORTABLE))
def test_failure_that_cannot_become_a_panic_exception_ends_with_the_pending_exception(row, example_field,
                                                                                      tmp_path):
    body, children, allowed = UNREPORTABLE[row]
    connected_crop_rows, points_in_rows, row_information, expected = example_field
    failing = dict(zip(NAMES, failing_field()))
    field = tmp_path / "field.npz"
    np.savez(field, connected_crop_rows=connected_crop_rows, points_in_rows=points_in_rows,
             row_information=row_information, expected=expected,
             **{"failing_" + name: array for name, array in failing.items()})
    for settings in children:
        result = run_child(UNREPORTABLE_FAILURE, timeout=60, FIELD=str(field), BODY=textwrap.dedent(body),
                           FAILING_MESSAGE=FAILING_MESSAGE, **settings)
        if "LIMIT-NOT-APPLIED" in result.stdout:
            pytest.skip("RLIMIT_AS does not take effect here")
        context = f"{settings}\n{describe(result)}"
        assert result.returncode == 0, context
        report = last_json_line(result)
        assert report["exercised"], context
        assert report["outcomes"] and set(report["outcomes"]) <= allowed, context
        # Once the condition is gone: the failing call raises PanicException, the good call works.
        assert [name for name, _ in report["later"]] == ["PanicException"] * 2, context
        assert all(args == [FAILING_MESSAGE] for _, args in report["later"]), context
        assert report["good"], context
        # Each failing call wrote its diagnostic; only where recursion or memory stopped it before
        # the failure may one be missing.
        written = len(FAILING_DIAGNOSTIC.findall(result.stderr))
        failing_outcomes = report["failing_outcomes"]
        sure = sum(name not in ("RecursionError", "MemoryError") for name in failing_outcomes)
        assert sure <= written <= len(failing_outcomes), context


# ---------------------------------------------------------------------------------------------
# A descendant that has the process id of the process that made a set-up: a pid 1 of a newer pid
# namespace forked by a pid 1, or a grandchild that got the pid of a process that has ended.

SAME_PID_DESCENDANT = """
import ctypes
import errno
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
libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWPID = 0x20000000
PR_SET_PDEATHSIG = 1
# Every process of the scenario writes its facts here, one JSON line each.
report_read, report_write = os.pipe()
after_set_up = False  # true in the processes forked after the maker made its set-up

def report(**facts):
    os.write(report_write, (json.dumps(facts) + "\\n").encode())

def correct(result):
    return bool(result.shape == expected.shape and np.array_equal(result, expected))

def refused(what, code):
    return f"{what} refused here: {errno.errorcode.get(code, code)} ({os.strerror(code)})"

def new_pid_namespace():
    # The next fork makes pid 1 of a new pid namespace.
    if libc.unshare(CLONE_NEWPID) != 0:
        report(skip=refused("unshare(CLONE_NEWPID)", ctypes.get_errno()))
        return False
    return True

def wait_bounded(pid, deadline):
    # The exit status of child `pid`, or "hung" once it has outlived `deadline` s. A pid 1 of a
    # namespace ignores every signal that would end it but SIGKILL.
    give_up = time.monotonic() + deadline
    while time.monotonic() < give_up:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.02)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"

real_version = np.lib.NumpyVersion
loading = threading.Event()
release = threading.Event()

class SlowVersion(real_version):
    def __init__(self, version):
        # Only the maker's load waits, with the interpreter lock released, over the fork.
        if not after_set_up:
            loading.set()
            release.wait(60)
        super().__init__(version)

def make_set_up():
    # Makes what the descendant inherits; returns what ends the maker's part once it has forked.
    if SET_UP == "pool":
        report(who="maker", pid=os.getpid(), correct=correct(merge(*field, 0.5, MAKER_THREADS)))
        return lambda: None
    np.lib.NumpyVersion = SlowVersion
    own = {}

    def first_call():
        own["correct"] = correct(merge(*field, 0.5, MAKER_THREADS))

    loader = threading.Thread(target=first_call)
    loader.start()
    if not loading.wait(60):
        report(error="the load never started")
        os._exit(3)

    def finish():
        release.set()
        loader.join(60)
        report(who="maker", pid=os.getpid(), correct=own.get("correct"), loader_alive=loader.is_alive())

    return finish

def fork_after_set_up():
    global after_set_up
    pid = os.fork()
    if pid == 0:
        after_set_up = True
    return pid

def descendant_call():
    report(who="descendant", pid=os.getpid())
    try:
        outcome = {"correct": correct(merge(*field, 0.5, DESCENDANT_THREADS))}
    except BaseException as error:
        outcome = {"error": f"{type(error).__name__}: {error}"}
    report(who="outcome", **outcome)
    os._exit(0)

def namespace_init_route():
    # The maker is pid 1 of its namespace, the descendant pid 1 of a namespace inside it.
    finish = make_set_up()
    if not new_pid_namespace():
        finish()
        return
    pid = fork_after_set_up()
    if pid == 0:
        descendant_call()
    finish()
    report(who="waiter", status=wait_bounded(pid, DESCENDANT_DEADLINE))

def reused_pid_route():
    # Nothing else forks in this namespace: the pid after ns_last_pid is the next one handed out.
    maker = os.fork()
    if maker == 0:
        finish = make_set_up()
        maker = os.getpid()
        if fork_after_set_up() == 0:
            give_up = time.monotonic() + 30
            while time.monotonic() < give_up:
                try:
                    os.kill(maker, 0)  # a zombie holds its pid still
                except ProcessLookupError:
                    break
                time.sleep(0.01)
            else:
                report(error="the maker was not reaped")
                os._exit(3)
            try:
                with open("/proc/sys/kernel/ns_last_pid", "w") as last_pid:
                    last_pid.write(str(maker - 1))
            except OSError as error:
                report(skip=refused("writing /proc/sys/kernel/ns_last_pid", error.errno))
                os._exit(0)
            pid = os.fork()
            if pid == 0:
                descendant_call()
            report(who="waiter", status=wait_bounded(pid, DESCENDANT_DEADLINE))
            os._exit(0)
        finish()
        os._exit(0)
    # As pid 1 of the namespace this process reaps the maker, and the forker the maker leaves behind.
    give_up = time.monotonic() + DESCENDANT_DEADLINE + 60
    while time.monotonic() < give_up:
        try:
            done, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if not done:
            time.sleep(0.01)
    report(error="the maker or the forker did not end")

if new_pid_namespace():
    init = os.fork()
    if init == 0:
        # Its end ends every process of its namespace, also those of namespaces inside it.
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        try:
            {"namespace-init": namespace_init_route, "reused-pid": reused_pid_route}[ROUTE]()
        except BaseException as error:
            report(error=f"{type(error).__name__}: {error}")
        os._exit(0)
    report(who="namespace", status=wait_bounded(init, DESCENDANT_DEADLINE + 90))
os.close(report_write)
with os.fdopen(report_read) as lines:
    print(json.dumps({"facts": [json.loads(line) for line in lines]}), flush=True)
"""

# What the maker makes before the fork, with its worker count, and the descendant's worker count.
SAME_PID_SET_UPS = {
    "pool-same-count": ("pool", 2, 2),
    "pool-other-count": ("pool", 2, 3),
    "array-api-load": ("load", 2, 2),
}


@pytest.mark.skipif(os.environ.get("CROP_MERGE_TEST_NO_THREADS_AFTER_FORK") == "1",
                    reason="the emulator aborts a forked child of a threaded process that starts a thread")
@pytest.mark.parametrize("set_up", sorted(SAME_PID_SET_UPS))
@pytest.mark.parametrize("route", ["namespace-init", "reused-pid"])
def test_descendant_with_the_makers_pid_gets_a_working_call(route, set_up, example_field, tmp_path):
    connected_crop_rows, points_in_rows, row_information, expected = example_field
    # A second row, without points or connected rows, adds nothing to the result, but makes the
    # call hand its rows over to the pool.
    connected_crop_rows = np.vstack([connected_crop_rows, connected_row((2, 1))])
    field_path = tmp_path / "field.npz"
    np.savez(field_path, connected_crop_rows=connected_crop_rows, points_in_rows=points_in_rows,
             row_information=row_information, expected=expected)
    made, maker_threads, descendant_threads = SAME_PID_SET_UPS[set_up]
    deadline = 20
    result = run_child(SAME_PID_DESCENDANT, timeout=deadline + 100, FIELD=str(field_path), ROUTE=route,
                       SET_UP=made, MAKER_THREADS=maker_threads, DESCENDANT_THREADS=descendant_threads,
                       DESCENDANT_DEADLINE=deadline)
    assert result.returncode == 0, describe(result)
    facts = last_json_line(result)["facts"]
    skips = [fact["skip"] for fact in facts if "skip" in fact]
    if skips:
        pytest.skip(skips[0])
    assert not [fact for fact in facts if "error" in fact and "who" not in fact], facts
    told = {fact["who"]: fact for fact in facts if "who" in fact}
    assert told.get("namespace", {}).get("status") == 0, facts
    maker, descendant = told.get("maker"), told.get("descendant")
    assert maker is not None and descendant is not None, facts
    assert maker["correct"] is True and not maker.get("loader_alive"), facts
    # What the scenario is about: the descendant passes for the maker by its pid alone.
    assert descendant["pid"] == maker["pid"], facts
    if route == "namespace-init":
        assert maker["pid"] == 1, facts
    status = told.get("waiter", {}).get("status")
    assert status != "hung", f"the descendant (pid {descendant['pid']}, as the maker's) hung in its first call: {facts}"
    assert status == 0, facts
    assert told.get("outcome") == {"who": "outcome", "correct": True}, facts
