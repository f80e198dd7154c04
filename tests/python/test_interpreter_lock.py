"""Which methods let other Python threads run while they work: every method
that takes a lock releases the interpreter lock first; the constructor,
get_reactive_circuit and the writers keep it; from_sum_product, which may
build many leaves, releases it too.

The switch interval is raised so far that the interpreter never takes the
lock from a running thread: a watcher thread then runs only where a call
releases the interpreter lock itself."""

import time
import unittest

import tavix
from support import Watcher, releases_interpreter_lock

# How long a call that keeps the lock is repeated: long enough for the
# watcher to wake and wait for the lock many times over.
KEPT_FOR = 0.2

MODEL = """
rain <- source("/rain", Probability).
door <- source("/door", Boolean).
temp <- source("/temp", Number).
dist <- source("/dist", Density).
{low, high} <- source("/load", Categorical).
wet <- P(0.5) if rain.
hot if temp > 25.
near if dist < 2.
wet -> target("/wet").
"""


class InterpreterLock(unittest.TestCase):
    def setUp(self):
        self.model = tavix.Tavix.compile(MODEL)
        self.circuit = self.model.get_reactive_circuit()
        self.shared = self.model.make_timed_writer("/unheard", 1e-3)
        self.writers = {
            "probability": self.model.make_writer("/rain"),
            "boolean": self.model.make_writer("/door"),
            "number": self.model.make_writer("/temp"),
            "density": self.model.make_writer("/dist"),
            "categorical": self.model.make_categorical_writer("/load"),
        }

    def tearDown(self):
        self.model.stop_timed_writers()

    def test_methods_that_take_a_lock_release_it(self):
        m, c, s = self.model, self.circuit, self.shared
        cases = [
            ("Tavix.compile", lambda: tavix.Tavix.compile('a <- source("/a", Probability).')),
            ("Tavix.read", lambda: m.read(0, "/r", False)),
            ("Tavix.make_writer", lambda: m.make_writer("/rain")),
            ("Tavix.make_writer_for", lambda: m.make_writer_for("rain")),
            ("Tavix.make_categorical_writer", lambda: m.make_categorical_writer("/load")),
            ("Tavix.make_timed_writer", lambda: m.make_timed_writer("/unheard", 1e-3)),
            ("Tavix.stop_timed_writers", m.stop_timed_writers),
            ("Tavix.get_names", m.get_names),
            ("Tavix.get_frequencies", m.get_frequencies),
            ("Tavix.get_values", m.get_values),
            ("Tavix.get_parameter_groups", m.get_parameter_groups),
            ("ReactiveCircuit.from_sum_product", lambda: tavix.ReactiveCircuit.from_sum_product(1, [[0]], "t")),
            ("ReactiveCircuit.add_leaf", lambda: c.add_leaf([0.5], 0.0, "x")),
            ("ReactiveCircuit.update_leaf", lambda: c.update_leaf(0, [0.5], 1.0)),
            ("ReactiveCircuit.add_sum_product", lambda: c.add_sum_product([[0]], "t")),
            ("ReactiveCircuit.update", c.update),
            ("ReactiveCircuit.full_update", c.full_update),
            ("SharedVector.set", lambda: s.set([0.5])),
            ("SharedVector.get", s.get),
        ]
        for name, call in cases:
            with self.subTest(method=name):
                self.assertTrue(releases_interpreter_lock(call))

    def test_methods_without_a_lock_keep_it(self):
        m, w = self.model, self.writers
        cases = [
            ("ReactiveCircuit()", lambda: tavix.ReactiveCircuit(2)),
            ("Tavix.get_reactive_circuit", m.get_reactive_circuit),
            ("ProbabilityWriter.write", lambda: w["probability"].write([0.5], 1.0)),
            ("BooleanWriter.write", lambda: w["boolean"].write(True, None)),
            ("NumberWriter.write", lambda: w["number"].write([30.0], None)),
            ("DensityWriter.write", lambda: w["density"].write("normal", [[0.0], [1.0]], None)),
            ("CategoricalWriter.write", lambda: w["categorical"].write([0.5, 0.5], None)),
            ("CategoricalWriter.n_categories", w["categorical"].n_categories),
            ("CategoricalWriter.value_size", w["categorical"].value_size),
        ]
        for name, call in cases:
            with self.subTest(method=name):
                with Watcher() as watcher:
                    end = time.monotonic() + KEPT_FOR
                    while time.monotonic() < end:
                        watcher.run(call)
                self.assertFalse(watcher.seen)


if __name__ == "__main__":
    unittest.main()
