"""Helpers shared by the Python tests: polling with a deadline, comparing
leaf values, catching the fatal error, running a child interpreter and
watching for a released interpreter lock."""

import subprocess
import sys
import textwrap
import threading
import time

# How long any wait on another thread may take before the test gives up.
DEADLINE = 10.0

# One probabilistic source feeding one target.
RAIN = """
rain <- source("/rain", Probability).
alert if rain.
alert -> target("/alert").
"""

# One source of every data type, with a comparison on each numeric one.
EVERY_SOURCE = """
rain <- source("/rain", Probability).
door <- source("/door", Boolean).
temp <- source("/temp", Number).
dist <- source("/dist", Density).
{low, mid, high} <- source("/load", Categorical).
hot if temp > 25.
near if dist < 2.
"""


def wait_for(predicate, what, deadline=DEADLINE):
    """Polls `predicate` until it returns a true value, which it returns,
    giving up after `deadline` seconds."""
    deadline = time.monotonic() + deadline
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.005)


def close(got, expected, tolerance=1e-9):
    return len(got) == len(expected) and all(abs(g - e) <= tolerance for g, e in zip(got, expected))


def wait_for_leaf(model, index, expected):
    wait_for(lambda: close(model.get_values()[index], expected),
             f"leaf {index} to read {expected} (reads {model.get_values()[index]})")


def fatal_error(call):
    """The fatal-error exception that `call` raises; it is no Exception."""
    try:
        call()
    except Exception as error:  # the fatal error must not be caught here
        raise AssertionError(f"expected the fatal-error exception, got {error!r}")
    except BaseException as error:
        return error
    raise AssertionError("no fatal error raised")


def run_python(code, *args, timeout=60):
    """Runs `code` (dedented) in a fresh interpreter with `args` as its
    sys.argv[1:], capturing both streams as text."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=timeout)


def numpy_like(type_name, module="numpy", truth=None):
    """A class that the flag conversion takes for numpy's bool by its module
    and type name; `truth` becomes its __bool__ (none when None)."""
    namespace = {} if truth is None else {"__bool__": truth}
    cls = type(type_name, (), namespace)
    cls.__module__ = module
    return cls()


class Watcher:
    """Notes whether it ever ran while `inside` was set.

    The switch interval is raised so far that the interpreter never takes
    the lock from a running thread: the watcher thread then runs only where
    a call releases the interpreter lock itself."""

    def __init__(self):
        self.inside = threading.Event()
        self.stop = threading.Event()
        self.seen = False
        self.thread = threading.Thread(target=self.watch)

    def watch(self):
        while not self.stop.is_set():
            if self.inside.is_set():
                self.seen = True
            time.sleep(0.001)

    def __enter__(self):
        # Raised before the watcher starts: a thread that begins to wait for
        # the interpreter lock under the old interval would still ask for it
        # once that interval passed, and a busy machine can delay the caller
        # that long between starting the watcher and raising the interval.
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        sys.setswitchinterval(self.interval)
        self.stop.set()
        self.thread.join()

    def run(self, call):
        self.inside.set()
        call()
        self.inside.clear()


def releases_interpreter_lock(call):
    """Whether another Python thread ran while `call` ran, repeating the call
    until one did or the deadline passed."""
    with Watcher() as watcher:
        deadline = time.monotonic() + DEADLINE
        while not watcher.seen and time.monotonic() < deadline:
            watcher.run(call)
    return watcher.seen
