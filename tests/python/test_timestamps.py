"""Timestamps that are NaN or infinite: every method that takes a timestamp
refuses them with a ValueError naming the argument and the value, before
anything is sent or changed. One such timestamp reaching a leaf would make
its change rate NaN for good, and every later adapt would be refused."""

import math
import unittest

import tavix
from support import EVERY_SOURCE, close, wait_for

# Python writes every NaN as nan, whatever its sign bit.
NOT_FINITE = [(math.nan, "nan"), (-math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]

# The change rates that two changes of a fresh leaf give, 2 s apart: the
# first change only records its time; the second is one Kalman step from an
# interval estimate of 0 (P_prior[0][0] = 430.05, S = 430.1).
FIRST_RATE = 0.0
SECOND_RATE = 430.1 / 860.1

SOURCES = EVERY_SOURCE + """
alert if rain and door and hot and near and low.
alert -> target("/alert").
"""

PRODUCT = """
a <- source("/a", Probability).
b <- source("/b", Probability).
t if a and b.
t -> target("/t").
"""

NOISY_OR = """
h <- P(0.3).
h <- P(0.6).
h -> target("/h").
"""


def message(argument, text):
    return f"argument '{argument}': must be a finite number, not {text}"


def snapshot(model):
    return model.get_names(), model.get_values(), model.get_frequencies()


def rate_of(model, leaf):
    return model.get_frequencies()[model.get_names().index(leaf)]


def value_of(model, leaf):
    return model.get_values()[model.get_names().index(leaf)]


class Writers(unittest.TestCase):
    # (factory, channel, leaf watched, arguments before the timestamp of the
    # refused write, then of two accepted ones, and the leaf's value after
    # each accepted one). The refused write carries the values of the last
    # write, so that had it arrived, the first accepted write would be a
    # change from it rather than the leaf's first change.
    CASES = [
        ("make_writer", "/rain", "rain", [([0.6],), ([0.2],)], [0.6, 0.2]),
        ("make_writer", "/door", "door", [(True,), (False,)], [1.0, 0.0]),
        ("make_writer", "/temp", "temp_gt_25", [([30.0],), ([20.0],)], [1.0, 0.0]),
        # uniform on [0, 4] and [0, 8] below 2: 0.5 and 0.25
        ("make_writer", "/dist", "dist_lt_2",
         [("uniform", [[0.0], [4.0]]), ("uniform", [[0.0], [8.0]])], [0.5, 0.25]),
        ("make_categorical_writer", "/load", "low", [([0.2, 0.3, 0.5],), ([0.1, 0.1, 0.8],)], [0.2, 0.1]),
    ]

    def test_refused_before_anything_is_sent(self):
        for factory, channel, leaf, writes, values in self.CASES:
            for bad, text in NOT_FINITE:
                with self.subTest(channel=channel, timestamp=text):
                    model = tavix.Tavix.compile(SOURCES)
                    writer = getattr(model, factory)(channel)
                    with self.assertRaises(ValueError) as caught:
                        writer.write(*writes[-1], bad)
                    self.assertEqual(str(caught.exception), message("timestamp", text))
                    with self.assertRaises(ValueError):
                        writer.write(*writes[-1], timestamp=bad)
                    # The accepted writes arrive as the leaf's first and
                    # second change: nothing was sent before them.
                    for arguments, value, timestamp, rate in zip(writes, values, [5.0, 7.0],
                                                                 [FIRST_RATE, SECOND_RATE]):
                        writer.write(*arguments, timestamp)
                        wait_for(lambda: close(value_of(model, leaf), [value]),
                                 f"{leaf} to read {value} (reads {value_of(model, leaf)})")
                        self.assertAlmostEqual(rate_of(model, leaf), rate, places=12)


class CircuitMethods(unittest.TestCase):
    """The methods that set leaves directly. Each row makes a model and
    calls the method so that it changes the leaf watched, given the
    timestamp and, where the call's values depend on it, the number of
    accepted calls before it (the refused call takes the last values)."""

    @staticmethod
    def cases():
        def update_leaf(model, timestamp, step=1):
            return model.get_reactive_circuit().update_leaf(0, [[0.6], [0.2]][step], timestamp)

        def fit(model, timestamp, step=1):
            # lr .1 · loss 2 · gradient -1 lifts a by .2 from 0 per call.
            return model.get_reactive_circuit().fit({"a": -1.0}, 0.1, 2.0, None, timestamp)

        def fit_parameters(model, timestamp, step=1):
            # c0 .3 -> .2 -> .1, its complement after it.
            return model.fit_parameters({"h_cause_0": 1.0}, 0.1, 1.0, None, timestamp)

        return [
            ("ReactiveCircuit.update_leaf", lambda: tavix.Tavix.compile(PRODUCT), update_leaf, "a"),
            ("ReactiveCircuit.fit", lambda: tavix.Tavix.compile(PRODUCT, semiring="ProbGradient"), fit, "a"),
            ("Tavix.fit_parameters", lambda: tavix.Tavix.compile(NOISY_OR, semiring="ProbGradient"),
             fit_parameters, "h_cause_0"),
        ]

    def test_refused_before_anything_changes(self):
        for name, make, call, leaf in self.cases():
            for bad, text in NOT_FINITE:
                with self.subTest(method=name, timestamp=text):
                    model = make()
                    circuit = model.get_reactive_circuit()
                    circuit.full_update()
                    before = snapshot(model)
                    with self.assertRaises(ValueError) as caught:
                        call(model, bad)
                    self.assertEqual(str(caught.exception), message("timestamp", text))
                    self.assertEqual(snapshot(model), before)
                    self.assertEqual(circuit.update(), {})  # nothing marked dirty
                    # The leaf's tracker never saw the timestamp.
                    for step, (timestamp, rate) in enumerate([(5.0, FIRST_RATE), (7.0, SECOND_RATE)]):
                        call(model, timestamp, step)
                        self.assertAlmostEqual(rate_of(model, leaf), rate, places=12)

    def test_add_leaf_refuses_an_initial_timestamp_that_is_not_finite(self):
        # The initial timestamp seeds the new leaf's rate and tracker.
        for bad, text in NOT_FINITE:
            with self.subTest(initial_timestamp=text):
                model = tavix.Tavix.compile(PRODUCT)
                circuit = model.get_reactive_circuit()
                before = snapshot(model)
                with self.assertRaises(ValueError) as caught:
                    circuit.add_leaf([0.5], bad, "late")
                self.assertEqual(str(caught.exception), message("initial_timestamp", text))
                self.assertEqual(snapshot(model), before)  # no leaf was appended
                self.assertEqual(circuit.add_leaf([0.5], 3.0, "late"), len(before[0]))
                self.assertEqual(model.get_frequencies()[-1], 3.0)
                circuit.add_sum_product([[len(before[0])]], "u")
                self.assertAlmostEqual(circuit.update()["u"][0], 0.5, places=12)


if __name__ == "__main__":
    unittest.main()
