"""ReactiveCircuit.adapt, lift_leaf and drop_leaf: the levels line on file
descriptor 1, values kept by every move, the targets the next update
returns, stored levels shared by every object of a circuit, and refusals
that leave the circuit usable."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

import tavix
from support import RAIN, releases_interpreter_lock

R = tavix.ReactiveCircuit


def printed(call):
    """What `call` writes to file descriptor 1; asserts that nothing went
    through sys.stdout."""
    sys.stdout.flush()
    through_python = io.StringIO()
    with tempfile.TemporaryFile() as sink:
        saved = os.dup(1)
        os.dup2(sink.fileno(), 1)
        try:
            with contextlib.redirect_stdout(through_python):
                call()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        sink.seek(0)
        text = sink.read().decode()
    assert through_python.getvalue() == "", through_python.getvalue()
    return text


def circuit_with_rates(rates, rows=None):
    """One leaf per rate (probabilities 0.1, 0.2, ...), its rate the given
    one until its first change; by default one row per leaf under "t"."""
    circuit = R(1)
    for i, rate in enumerate(rates):
        circuit.add_leaf([0.1 * (i + 1)], rate, str(i))
    if rates:
        circuit.add_sum_product(rows if rows is not None else [[i] for i in range(len(rates))], "t")
    return circuit


class LevelsLine(unittest.TestCase):
    def test_line_per_rates_and_bins(self):
        cases = [
            # bounds 1, 2, 3, max: bins 0, 2, 3, 0
            ("occupied bins numbered", [0.5, 2.5, 10.0, 0.2], 1.0, 3, "[2, 1, 0, 2]\n"),
            ("equal to a threshold", [1.0, 1.5], 1.0, 3, "[1, 0]\n"),
            ("no bins", [0.5, 7.0, 0.0], 1.0, 0, "[0, 0, 0]\n"),
            ("zero bin size", [0.0, 0.3, 0.0], 0.0, 2, "[1, 0, 1]\n"),
            ("negative bin size", [0.0, 3.0], -1.0, 2, "[0, 0]\n"),
            ("empty bins open no gaps", [0.5, 3.5], 1.0, 3, "[1, 0]\n"),
            ("one leaf", [4.0], 1.0, 3, "[0]\n"),
        ]
        for name, rates, bin_size, number_bins, line in cases:
            with self.subTest(name):
                circuit = circuit_with_rates(rates)
                self.assertEqual(printed(lambda: circuit.adapt(bin_size, number_bins)), line)

    def test_arguments_by_name_and_unchanged_rates_repeat_the_line(self):
        circuit = circuit_with_rates([0.5, 2.5, 10.0, 0.2])
        results = []
        self.assertEqual(printed(lambda: results.append(circuit.adapt(number_bins=3, bin_size=1.0))),
                         "[2, 1, 0, 2]\n")
        self.assertEqual(results, [None])
        self.assertEqual(printed(lambda: circuit.adapt(1.0, 3)), "[2, 1, 0, 2]\n")

    def test_adapt_keeps_the_value(self):
        # 0.1·0.2 + 0.3 + 0.4 = 0.72
        circuit = circuit_with_rates([0.5, 2.5, 10.0, 0.2], rows=[[0, 1], [2], [3]])
        self.assertAlmostEqual(circuit.full_update()["t"][0], 0.72, places=12)
        printed(lambda: circuit.adapt(1.0, 3))
        self.assertEqual(circuit.update(), {})  # only nodes below the root changed
        self.assertAlmostEqual(circuit.full_update()["t"][0], 0.72, places=12)
        # A change of the slowest leaf, now two levels down, reaches the target.
        circuit.update_leaf(3, [0.5], 1.0)
        self.assertAlmostEqual(circuit.update()["t"][0], 0.02 + 0.3 + 0.5, places=12)


class Refusals(unittest.TestCase):
    def test_adapt_refusals_print_nothing_and_leave_the_circuit_usable(self):
        def nan_rate(circuit):
            # Finite timestamps 1e200 s apart: the covariance overflows, the
            # Kalman gain takes inf · 0, and the rate estimate becomes a NaN
            # (one with its sign bit set, on x86-64). An infinite rate cannot
            # be given from Python: add_leaf refuses an infinite initial
            # timestamp.
            circuit.update_leaf(1, [0.7], 0.0)
            circuit.update_leaf(1, [0.3], 1e200)

        cases = [
            ("no leaves", [], None, "adapt needs a circuit with at least one leaf"),
            ("NaN rate", [0.5, 0.5], nan_rate, "adapt needs a finite change rate for every leaf; leaf 1 has nan"),
        ]
        for name, rates, spoil, message in cases:
            with self.subTest(name):
                circuit = circuit_with_rates(rates)
                if spoil is not None:
                    spoil(circuit)
                errors = []

                def call():
                    try:
                        circuit.adapt(1.0, 3)
                    except ValueError as error:
                        errors.append(str(error))

                self.assertEqual(printed(call), "")
                self.assertEqual(errors, [message])
                index = circuit.add_leaf([0.5], 0.0, "late")
                circuit.add_sum_product([[index]], "u")
                self.assertAlmostEqual(circuit.update()["u"][0], 0.5, places=12)

    def test_leaf_index_out_of_range(self):
        for method in ["lift_leaf", "drop_leaf"]:
            for index in [2, 2 ** 64 - 1]:
                with self.subTest(method=method, index=index):
                    circuit = circuit_with_rates([0.0, 0.0], rows=[[0, 1]])
                    circuit.update()
                    with self.assertRaises(IndexError) as caught:
                        getattr(circuit, method)(index)
                    self.assertEqual(str(caught.exception),
                                     f"leaf index {index} is out of range for a circuit of 2 leaves")
                    self.assertEqual(circuit.update(), {})  # nothing was moved or marked
                    getattr(circuit, method)(1)
                    self.assertAlmostEqual(circuit.full_update()["t"][0], 0.1 * 0.2, places=12)

    def test_argument_errors(self):
        circuit = circuit_with_rates([0.0])
        cases = [
            (lambda: circuit.lift_leaf("0"), TypeError),
            (lambda: circuit.drop_leaf(-1), OverflowError),
            (lambda: circuit.adapt("1.0", 3), TypeError),
            (lambda: circuit.adapt(1.0, 2 ** 64), OverflowError),
            (lambda: circuit.adapt(1.0), TypeError),
        ]
        for call, error in cases:
            with self.subTest(error=error):
                with self.assertRaises(error):
                    call()

    def test_thresholds_beyond_memory_leave_the_circuit_usable(self):
        circuit = circuit_with_rates([0.5])
        with self.assertRaises(MemoryError):
            circuit.adapt(1.0, 2 ** 62)
        self.assertEqual(printed(lambda: circuit.adapt(1.0, 1)), "[0]\n")

    def test_text_signatures(self):
        self.assertEqual(R.adapt.__text_signature__, "($self, bin_size, number_bins)")
        self.assertEqual(R.lift_leaf.__text_signature__, "($self, index)")
        self.assertEqual(R.drop_leaf.__text_signature__, "($self, index)")


class Moves(unittest.TestCase):
    def test_lift_out_of_the_root_returns_the_target_next(self):
        # 0.1·0.2 + 0.3
        circuit = circuit_with_rates([0.0, 0.0, 0.0], rows=[[0, 1], [2]])
        self.assertAlmostEqual(circuit.update()["t"][0], 0.32, places=12)
        circuit.lift_leaf(index=0)  # a new root above takes the target
        self.assertAlmostEqual(circuit.update()["t"][0], 0.32, places=12)
        circuit.drop_leaf(2)  # only the new child is marked
        self.assertEqual(circuit.update(), {})
        self.assertAlmostEqual(circuit.full_update()["t"][0], 0.32, places=12)

    def test_leaf_that_no_node_holds_moves_nothing(self):
        circuit = circuit_with_rates([0.0, 0.0], rows=[[0]])
        circuit.update()
        circuit.lift_leaf(1)
        circuit.drop_leaf(1)
        self.assertEqual(circuit.update(), {})
        self.assertAlmostEqual(circuit.full_update()["t"][0], 0.1, places=12)

    def test_compiled_circuits_under_each_semiring(self):
        for semiring, want in [("LogProb", 0.3), ("MaxProduct", 0.3), ("Fuzzy", 0.3), ("Boolean", 1.0)]:
            with self.subTest(semiring):
                circuit = tavix.Tavix.compile(RAIN, semiring=semiring).get_reactive_circuit()
                circuit.update_leaf(0, [0.3], 1.0)
                for move in ["drop_leaf", "drop_leaf", "lift_leaf"]:
                    getattr(circuit, move)(0)
                    self.assertAlmostEqual(circuit.full_update()["/alert"][0], want, places=12)

    def test_moves_and_adapt_release_the_interpreter_lock(self):
        circuit = circuit_with_rates([0.0, 0.0], rows=[[0]])
        self.assertTrue(releases_interpreter_lock(lambda: circuit.lift_leaf(1)))
        self.assertTrue(releases_interpreter_lock(lambda: circuit.drop_leaf(1)))
        released = []
        lines = printed(lambda: released.append(releases_interpreter_lock(lambda: circuit.adapt(1.0, 0))))
        self.assertEqual(released, [True])
        self.assertEqual(set(lines.splitlines()), {"[0, 0]"})


class SharedLevels(unittest.TestCase):
    def test_two_objects_of_one_circuit_share_the_stored_levels(self):
        model = tavix.Tavix.compile(RAIN)
        first, second = model.get_reactive_circuit(), model.get_reactive_circuit()
        first.update_leaf(0, [0.3], 1.0)  # rain: its first change sets its rate to 0.0
        fast = first.add_leaf([0.5], 5.0, "fast")
        # Rates 0, 0, 5 against the bound 1: rain and -rain one level down.
        self.assertEqual(printed(lambda: first.adapt(1.0, 1)), "[1, 1, 0]\n")
        first.full_update()
        second.lift_leaf(0)  # rain back in the root; not counted in the stored levels
        second.update()
        first.update_leaf(fast, [0.9], 2.0)  # its first change: rate 0.0, all in one bin
        # Compared with the stored [1, 1, 0] of the first object's call, rain
        # is lifted once more: out of the root, under a new root, which the
        # next update recomputes. A second object without those levels would
        # move nothing.
        self.assertEqual(printed(lambda: second.adapt(1.0, 1)), "[0, 0, 0]\n")
        result = second.update()
        self.assertEqual(list(result), ["/alert"])
        self.assertAlmostEqual(result["/alert"][0], 0.3, places=12)


if __name__ == "__main__":
    unittest.main()
