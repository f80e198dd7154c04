"""Compiling and dropping models over and over, with writers, read channels
and timed writers started and stopped, must give back every thread and all
but a little memory.

The cycles run in a fresh interpreter (this file, run as a script), so that
the thread count and resident size it watches are its own."""

import gc
import json
import os
import subprocess
import sys
import time
import unittest

import tavix

SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"]

# Cycles run before the first measurement, so that the allocator's arenas,
# the interpreter's caches and the module's type objects are all in place.
WARM_UP = 30
# Cycles measured.
CYCLES = 300
# How much the resident size may grow over the measured cycles: a leak of
# 7 KiB a cycle passes it, and a model with its listener threads is worth
# about 60 KiB. Cycles that leak nothing grow it by well under 1 MiB.
RSS_GROWTH_LIMIT = 2 * 1024 * 1024
DEADLINE = 30.0

MODEL = """
rain <- source("/rain", Probability).
door <- source("/door", Boolean).
temp <- source("/temp", Number).
dist <- source("/dist", Density).
{low, high} <- source("/load", Categorical).
wet <- P(0.8) if rain and not door.
alert if wet and temp > 30 and dist < 2 and high.
alert -> target("/alert").
"""


def tasks():
    return len(os.listdir("/proc/self/task"))


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def settle(base):
    """Waits for listener threads, which end on their own once their
    channel has no sender left, to bring the count back to `base`."""
    gc.collect()
    deadline = time.monotonic() + DEADLINE
    while tasks() != base and time.monotonic() < deadline:
        time.sleep(0.01)
    return tasks()


def cycle(i):
    """One compile-and-drop cycle, under the semirings in turn."""
    model = tavix.Tavix.compile(MODEL, semiring=SEMIRINGS[i % len(SEMIRINGS)])
    circuit = model.get_reactive_circuit()
    model.make_writer("/rain").write([0.5], None)
    model.make_writer_for("door").write(True, None)
    model.make_writer("/temp").write([40.0], None)
    model.make_writer_for("dist").write("normal", [[1.0], [0.5]], None)
    load = model.make_categorical_writer("/load")
    load.write([0.25, 0.75], None)
    model.read(model.get_names().index("wet_cause_0"), "/wet", False)
    shared = [model.make_timed_writer("/wet", 500.0), model.make_timed_writer("/rain", 500.0)]
    shared[0].set([0.5])
    circuit.update()
    if i % 2:
        model.stop_timed_writers()
    # Otherwise dropping the model stops them. The categorical writer outlives
    # the model by a moment, so that its listener ends after the runtime.
    del model, shared, circuit
    load.write([0.5, 0.5], None)


def run():
    """The cycles in this interpreter; returns what the test checks."""
    base_threads = tasks()
    for i in range(WARM_UP):
        cycle(i)
    warm_threads = settle(base_threads)
    base_rss = resident_bytes()
    for i in range(CYCLES):
        cycle(i)
    after_threads = settle(base_threads)
    return {"threads": [base_threads, warm_threads, after_threads],
            "rss_growth": resident_bytes() - base_rss}


class Resources(unittest.TestCase):
    def test_compile_and_drop_cycles(self):
        child = subprocess.run([sys.executable, __file__, "child"], capture_output=True,
                               text=True, timeout=600)
        self.assertEqual(child.returncode, 0, child.stderr)
        self.assertEqual(child.stderr, "")
        report = json.loads(child.stdout)
        base, warm, after = report["threads"]
        self.assertEqual(warm, base, "threads left after the warm-up cycles")
        self.assertEqual(after, base, "threads left after the measured cycles")
        self.assertLess(report["rss_growth"], RSS_GROWTH_LIMIT)


if __name__ == "__main__":
    if sys.argv[1:] == ["child"]:
        print(json.dumps(run()))
    else:
        unittest.main()
