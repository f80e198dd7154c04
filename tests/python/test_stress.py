"""Many threads on one compiled model, under every semiring.

Writer threads each own one source of every kind and send a stream of
values ending in a known one, while another thread updates the circuit,
reads the leaves, and makes and drops writers, timed writers and read
channels. Afterwards the last value of every channel must be in its leaf,
nothing may have raised or been reported, and once everything is dropped
the process must be back to the threads it started with.

Each semiring runs in a fresh interpreter (this file, run as a script), so
that the thread count it watches is its own."""

import gc
import json
import math
import os
import subprocess
import sys
import threading
import time
import unittest

import tavix

SEMIRINGS = ["LogProb", "MaxProduct", "Fuzzy", "Boolean", "ProbGradient"]

# Writer threads; thread k owns the sources of group k.
GROUPS = 3
# Values each writer thread sends on every channel before its final one.
MESSAGES = 200
# Rounds of the thread that updates, reads and makes and drops things.
ROUNDS = 100
# How long any wait on a thread may take before the run gives up.
DEADLINE = 30.0

GROUP = """
rain{k} <- source("/w{k}/rain", Probability).
door{k} <- source("/w{k}/door", Boolean).
temp{k} <- source("/w{k}/temp", Number).
dist{k} <- source("/w{k}/dist", Density).
{{calm{k}, storm{k}}} <- source("/w{k}/sky", Categorical).
alarm{k} <- P(0.5) if rain{k} and door{k} and temp{k} > 50 and dist{k} < 1 and storm{k}.
"""
# Only group 0 reaches the target: every group has all its leaves and
# channels, but the stable models stay few and the compile quick.
MODEL = "".join(GROUP.format(k=k) for k in range(GROUPS)) + """
alert if alarm0.
alert -> target("/alert").
"""

# What writer thread k sends last on each of its channels:
# (rain, door, temp, high of a uniform distribution on [0, high], sky).
FINAL = [
    (0.25, True, 80.0, 4.0, [0.625, 0.375]),
    (0.5, True, 60.5, 2.0, [0.25, 0.75]),
    (0.75, True, 99.0, 8.0, [0.875, 0.125]),
]

# The churning thread feeds only the rule parameter leaf "alarm1_cause_0".
# Its last timed writer, on a channel named after the leaf "alarm2_cause_0"
# (so that it starts by sending that leaf's own value, 0.5), is set to send
# 0.0 into that leaf.
CHURN_LEAF = "alarm1_cause_0"
FINAL_LEAF = "alarm2_cause_0"
FINAL_TIMED = 0.0

# The leaves that those final values end in, as probabilities. The number
# leaf is 1.0 when the value is above 50; the density leaf "dist_lt_1" is
# the uniform distribution's CDF at 1, that is 1 / high; each complement leaf
# holds 1 minus its value leaf.
EXPECTED = {
    "rain0": 0.25, "-rain0": 0.75, "door0": 1.0, "-door0": 0.0,
    "temp0_gt_50": 1.0, "-temp0_gt_50": 0.0, "dist0_lt_1": 0.25, "-dist0_lt_1": 0.75,
    "calm0": 0.625, "storm0": 0.375,
    "rain1": 0.5, "-rain1": 0.5, "door1": 1.0, "-door1": 0.0,
    "temp1_gt_50": 1.0, "-temp1_gt_50": 0.0, "dist1_lt_1": 0.5, "-dist1_lt_1": 0.5,
    "calm1": 0.25, "storm1": 0.75,
    "rain2": 0.75, "-rain2": 0.25, "door2": 1.0, "-door2": 0.0,
    "temp2_gt_50": 1.0, "-temp2_gt_50": 0.0, "dist2_lt_1": 0.125, "-dist2_lt_1": 0.875,
    "calm2": 0.875, "storm2": 0.125,
    FINAL_LEAF: FINAL_TIMED,
}


def as_stored(semiring, probability):
    """What a leaf fed `probability` shows: the Boolean semiring keeps only
    whether it is above 0."""
    if semiring == "Boolean":
        return 1.0 if probability > 0 else 0.0
    return probability


def noise(i):
    """The i-th values sent before the final ones, in the form of FINAL but
    with the low end of the uniform distribution too. They swing between the
    extremes: no noise value, and no start value of a leaf, leaves a channel's
    leaves as its final value does, under any semiring (the Boolean one sees
    every probability between 0 and 1 alike). So a channel shows its final
    value only once its last message has been applied, and a message applied
    after it would show."""
    p = float(i % 2)
    return p, False, 20.0 + (i % 20), (2.0, 3.0) if i % 2 else (0.0, 0.5), [p, 1.0 - p]


def tasks():
    return len(os.listdir("/proc/self/task"))


def poll(predicate, what):
    deadline = time.monotonic() + DEADLINE
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.005)


def run(semiring):
    """One stress run in this interpreter; returns what the test checks."""
    errors = []

    def guarded(body):
        def go():
            try:
                body()
            except BaseException as error:  # the fatal error included
                errors.append(f"{threading.current_thread().name}: {error!r}")
        return go

    base = tasks()
    model = tavix.Tavix.compile(MODEL, semiring=semiring)
    listeners = tasks() - base
    names = model.get_names()
    width = len(names) + 1 if semiring == "ProbGradient" else 1
    circuit = model.get_reactive_circuit()

    def write_group(k):
        rain = model.make_writer(f"/w{k}/rain")
        door = model.make_writer_for(f"door{k}")
        temp = model.make_writer(f"/w{k}/temp")
        dist = model.make_writer_for(f"dist{k}")
        sky = model.make_categorical_writer(f"/w{k}/sky")
        for i in range(MESSAGES + 1):
            if i < MESSAGES:
                p, flag, celsius, (low, high), categories = noise(i)
            else:
                (p, flag, celsius, high, categories), low = FINAL[k], 0.0
            stamp = None if i % 3 else time.time()  # both ways of stamping
            for result in (rain.write([p], stamp), door.write(flag, stamp),
                           temp.write([celsius], stamp),
                           dist.write("uniform", [[low], [high]], stamp),
                           sky.write(categories, stamp)):
                if result is not None:
                    raise AssertionError(f"a write returned {result!r}")

    def churn():
        churn_index, final_index = names.index(CHURN_LEAF), names.index(FINAL_LEAF)
        topics = [f"/w{k}/{kind}" for k in range(GROUPS) for kind in ("rain", "door", "temp", "dist")]
        kept = []
        for r in range(ROUNDS):
            result = circuit.full_update() if r % 10 == 0 else circuit.update()
            if r % 10 == 0 and "/alert" not in result:
                raise AssertionError(f"full_update returned {result!r}")
            for token, value in result.items():
                if token != "/alert" or len(value) != width or not 0.0 <= value[0] <= 1.0 + 1e-12:
                    raise AssertionError(f"update returned {token!r}: {value!r}")
            values = model.get_values()
            if len(values) != len(names) or len(model.get_frequencies()) != len(names):
                raise AssertionError(f"{len(values)} leaf values for {len(names)} leaves")
            model.make_writer(topics[r % len(topics)])
            model.make_writer_for(f"temp{r % GROUPS}")
            model.make_categorical_writer(f"/w{r % GROUPS}/sky")
            channel = f"/churn/{r % 3}"
            model.read(churn_index, channel, r % 2 == 1)
            shared = model.make_timed_writer(channel, 1000.0)
            shared.set([(r % 10) / 10.0])
            # The two newest vectors stay; older ones go while their
            # writers may still be sending.
            kept = kept[-1:] + [shared]
            if r % 5 == 4:
                model.stop_timed_writers()
        model.stop_timed_writers()
        model.read(final_index, "/" + FINAL_LEAF, False)
        shared = model.make_timed_writer("/" + FINAL_LEAF, 200.0)
        shared.set([FINAL_TIMED])
        want = as_stored(semiring, FINAL_TIMED)
        poll(lambda: abs(model.get_values()[final_index][0] - want) <= 1e-9, "the last timed writer")
        model.stop_timed_writers()

    threads = [threading.Thread(target=guarded(lambda k=k: write_group(k)), name=f"writer {k}")
               for k in range(GROUPS)]
    threads.append(threading.Thread(target=guarded(churn), name="churn"))
    for thread in threads:
        thread.start()
    poll(lambda: not any(thread.is_alive() for thread in threads), "the Python threads")

    # The listeners may still hold queued messages: wait for every leaf to
    # show its channel's final value, which a lost message or one applied out
    # of order keeps it from doing.
    def final_values():
        values = model.get_values()
        return {name: values[names.index(name)] for name in EXPECTED}

    def settled():
        got = final_values()
        return all(abs(got[name][0] - as_stored(semiring, want)) <= 1e-9
                   for name, want in EXPECTED.items())

    try:
        poll(settled, "the final values")
    except AssertionError:
        pass  # the test reports the leaves that differ
    leaves = final_values()

    del model, circuit, threads
    gc.collect()
    try:
        poll(lambda: tasks() == base, "the threads to end")
    except AssertionError:
        pass  # the test reports the counts
    return {"errors": errors, "names": names, "leaves": leaves, "width": width,
            "threads": {"base": base, "listeners": listeners, "after": tasks()}}


class Stress(unittest.TestCase):
    def test_every_semiring(self):
        # The runs are independent processes: start them all, then collect.
        children = {
            semiring: subprocess.Popen([sys.executable, __file__, semiring], text=True,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for semiring in SEMIRINGS
        }
        for semiring, child in children.items():
            with self.subTest(semiring=semiring):
                out, err = child.communicate(timeout=300)
                self.assertEqual(child.returncode, 0, err)
                self.assertEqual(err, "")  # no listener reported a failure either
                report = json.loads(out)
                self.assertEqual(report["errors"], [])
                for name, want in EXPECTED.items():
                    got = report["leaves"][name]
                    self.assertEqual(len(got), report["width"], name)
                    self.assertTrue(math.isclose(got[0], as_stored(semiring, want), abs_tol=1e-9),
                                    f"leaf {name} holds {got[0]}, not {as_stored(semiring, want)}")
                    if semiring == "ProbGradient":
                        # Each leaf's derivative is 1 with respect to itself, 0 to the others.
                        own = report["names"].index(name)
                        derivatives = [1.0 if i == own else 0.0 for i in range(len(got) - 1)]
                        self.assertEqual(got[1:], derivatives, name)
                threads = report["threads"]
                # The compile starts one listener per probability, boolean and
                # categorical source and per comparison: five per group.
                self.assertEqual(threads["listeners"], 5 * GROUPS, threads)
                self.assertEqual(threads["after"], threads["base"], threads)


if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] in SEMIRINGS:
        print(json.dumps(run(sys.argv[1])))
    else:
        unittest.main()
