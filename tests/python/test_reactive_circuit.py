"""ReactiveCircuit built by hand under LogProb: construction, leaves, sums of
products, updates, refusals and the interpreter lock."""

import math
import threading
import time
import unittest

import tavix
from support import fatal_error, releases_interpreter_lock

R = tavix.ReactiveCircuit


def fatal_message(call):
    return fatal_error(call).args[0]


class Expect(unittest.TestCase):
    def assert_values(self, actual, expected):
        self.assertEqual(sorted(actual), sorted(expected))
        for token, values in expected.items():
            self.assertEqual(len(actual[token]), len(values), token)
            for got, want in zip(actual[token], values):
                self.assertAlmostEqual(got, want, places=12, msg=token)


def three_leaf_circuit():
    """Width 2; a = [0.5, 0.2], b = [0.4, 0.5], c = [0.1, 0.3]."""
    circuit = R(2)
    for value, name in [([0.5, 0.2], "a"), ([0.4, 0.5], "b"), ([0.1, 0.3], "c")]:
        circuit.add_leaf(value, 0.0, name)
    return circuit


class Construction(Expect):
    def test_constructor_by_position_and_by_name(self):
        for circuit in [R(4), R(value_size=4)]:
            self.assertEqual(circuit.update(), {})
            self.assertEqual(circuit.add_leaf([0.5] * 4, 0.0, "a"), 0)
            circuit.add_sum_product([[0]], "t")
            self.assert_values(circuit.update(), {"t": [0.5] * 4})

    def test_from_sum_product_error_order(self):
        cases = [
            ((0, [], ""), "sum_product cannot be empty!"),
            ((0, [[0]], ""), "target_token cannot be empty!"),
            ((0, [[0]], "t"), "value_size needs to be positive integer greater than 0!"),
            ((1, [], "t"), "sum_product cannot be empty!"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                self.assertEqual(fatal_message(lambda: R.from_sum_product(*args)), message)

    def test_value_size_beyond_the_node_width_is_refused(self):
        limit = 2 ** 32 - 1
        calls = [
            ("constructor", lambda size: R(size)),
            ("from_sum_product", lambda size: R.from_sum_product(size, [[0]], "t")),
            ("compile", lambda size: tavix.Tavix.compile("a <- source(\"/a\", Probability).", size)),
        ]
        for name, call in calls:
            for size in (2 ** 32, 2 ** 32 + 3, 2 ** 64 - 1):
                with self.subTest(call=name, value_size=size):
                    with self.assertRaises(ValueError) as caught:
                        call(size)
                    self.assertEqual(
                        str(caught.exception),
                        f"value_size {size} is too large: a circuit node holds at most {limit} entries")
        R(limit)  # the widest that fits; nothing is allocated for it yet

    def test_large_from_sum_product_lets_other_threads_run(self):
        self.assertTrue(releases_interpreter_lock(lambda: R.from_sum_product(1, [[1_000_000]], "t")))

    def test_constructor_with_zero_width(self):
        self.assertEqual(fatal_message(lambda: R(0)),
                         "value_size needs to be positive integer greater than 0!")

    def test_from_sum_product_makes_the_named_leaves(self):
        # Leaves 0..2 exist, each at probability 0.0, so the target reads 0.0
        # until they are set; the node is dirty from the start.
        circuit = R.from_sum_product(2, [[0, 1], [2]], "t")
        self.assert_values(circuit.update(), {"t": [0.0, 0.0]})
        self.assertEqual(circuit.update(), {})
        circuit.update_leaf(0, [0.5, 0.2], 1.0)
        circuit.update_leaf(1, [0.4, 0.5], 1.0)
        circuit.update_leaf(2, [0.1, 0.3], 1.0)
        # a*b + c = [0.5*0.4 + 0.1, 0.2*0.5 + 0.3]
        self.assert_values(circuit.update(), {"t": [0.3, 0.4]})
        with self.assertRaises(IndexError):
            circuit.update_leaf(3, [0.5, 0.5], 1.0)
        self.assertEqual(circuit.add_leaf([0.5, 0.5], 0.0, "d"), 3)

    def test_from_sum_product_reuses_a_repeated_leaf(self):
        # [[1, 1]] names leaf 1 twice: one factor, and leaves 0 and 1 exist.
        circuit = R.from_sum_product(1, [[1, 1]], "t")
        circuit.update_leaf(1, [0.5], 1.0)
        self.assert_values(circuit.update(), {"t": [0.5]})
        circuit.update_leaf(0, [0.5], 1.0)
        self.assertEqual(circuit.update(), {})  # leaf 0 is in no row

    def test_from_sum_product_with_only_empty_products(self):
        # No leaf named: no leaf made; an empty row is the product of nothing, 1.
        circuit = R.from_sum_product(1, [[]], "t")
        self.assert_values(circuit.update(), {"t": [1.0]})
        with self.assertRaises(IndexError):
            circuit.update_leaf(0, [0.5], 1.0)


class Leaves(Expect):
    def test_indices_count_up(self):
        circuit = R(2)
        self.assertEqual([circuit.add_leaf([0.5, 0.5], 0.0, n) for n in "abc"], [0, 1, 2])

    def test_width_is_not_checked_when_adding(self):
        circuit = R(2)
        self.assertEqual(circuit.add_leaf([0.5, 0.5, 0.5], 0.0, "wide"), 0)
        self.assertEqual(circuit.add_leaf([], 0.0, "empty"), 1)

    def test_leaf_in_no_product_marks_nothing(self):
        circuit = three_leaf_circuit()
        circuit.add_sum_product([[0]], "t")
        circuit.update()
        circuit.update_leaf(2, [0.9, 0.9], 1.0)
        self.assertEqual(circuit.update(), {})

    def test_change_test_is_made_in_log_form(self):
        circuit = R(1)
        circuit.add_leaf([0.5], 0.0, "a")
        circuit.add_leaf([0.001], 0.0, "b")
        circuit.add_sum_product([[0]], "ta")
        circuit.add_sum_product([[1]], "tb")
        circuit.update()
        cases = [
            # |ln 0.5005 - ln 0.5| = 0.0009995 <= 0.001: no change
            (0, 0.5005, {}),
            # |ln 0.5006 - ln 0.5| = 0.0011994 > 0.001
            (0, 0.5006, {"ta": [0.5006]}),
            # a probability step of 0.0001 near 0.001 is a log step of 0.0953
            (1, 0.0011, {"tb": [0.0011]}),
        ]
        for index, p, expected in cases:
            with self.subTest(index=index, p=p):
                circuit.update_leaf(index, [p], 2.0)
                self.assert_values(circuit.update(), expected)


class SumsOfProducts(Expect):
    def test_values(self):
        cases = [
            # a*b + c
            ([[0, 1], [2]], [0.3, 0.4]),
            # a repeated leaf in one product counts once
            ([[0, 0]], [0.5, 0.2]),
            # the empty product is 1
            ([[0], []], [1.5, 1.2]),
            # no rows at all: the sum of nothing, 0
            ([], [0.0, 0.0]),
            # equal rows are not merged: a + a
            ([[0], [0]], [1.0, 0.4]),
        ]
        for sum_product, expected in cases:
            with self.subTest(sum_product=sum_product):
                circuit = three_leaf_circuit()
                circuit.add_sum_product(sum_product, "t")
                self.assert_values(circuit.update(), {"t": expected})

    def test_rows_accumulate_under_one_token(self):
        circuit = three_leaf_circuit()
        circuit.add_sum_product([[0, 1], [2]], "t")
        self.assert_values(circuit.update(), {"t": [0.3, 0.4]})
        circuit.add_sum_product([[1]], "t")
        # a*b + c + b
        self.assert_values(circuit.update(), {"t": [0.7, 0.9]})
        circuit.add_sum_product([[2]], "u")
        self.assert_values(circuit.update(), {"u": [0.1, 0.3]})
        self.assert_values(circuit.full_update(), {"t": [0.7, 0.9], "u": [0.1, 0.3]})

    def test_empty_token_is_a_token(self):
        circuit = three_leaf_circuit()
        circuit.add_sum_product([[2]], "")
        self.assert_values(circuit.update(), {"": [0.1, 0.3]})

    def test_one_entry_leaf_serves_every_slot(self):
        circuit = three_leaf_circuit()
        circuit.add_leaf([0.5], 0.0, "half")
        circuit.add_sum_product([[0, 3]], "t")
        self.assert_values(circuit.update(), {"t": [0.25, 0.1]})

    def test_zero_probability_reads_zero(self):
        circuit = R(1)
        circuit.add_leaf([0.0], 0.0, "never")
        circuit.add_sum_product([[0]], "t")
        self.assert_values(circuit.update(), {"t": [0.0]})


class Updates(Expect):
    def test_update_returns_only_what_it_recomputed(self):
        circuit = three_leaf_circuit()
        circuit.add_sum_product([[0]], "t")
        circuit.add_sum_product([[1]], "u")
        self.assert_values(circuit.update(), {"t": [0.5, 0.2], "u": [0.4, 0.5]})
        self.assertEqual(circuit.update(), {})
        circuit.update_leaf(1, [0.8, 0.8], 1.0)
        self.assert_values(circuit.update(), {"u": [0.8, 0.8]})
        self.assert_values(circuit.full_update(), {"t": [0.5, 0.2], "u": [0.8, 0.8]})
        self.assertEqual(circuit.update(), {})

    def test_empty_circuit(self):
        circuit = R(3)
        self.assertEqual(circuit.update(), {})
        self.assertEqual(circuit.full_update(), {})

    def test_results_are_fresh_objects(self):
        circuit = three_leaf_circuit()
        circuit.add_sum_product([[2]], "t")
        first = circuit.full_update()
        first["t"].append(9.0)
        self.assert_values(circuit.full_update(), {"t": [0.1, 0.3]})


class Refusals(Expect):
    """Every refusal leaves the circuit as it was and usable."""

    def circuit(self):
        circuit = three_leaf_circuit()
        circuit.add_sum_product([[0, 1], [2]], "t")
        circuit.update()
        return circuit

    def test_refused_calls(self):
        cases = [
            (lambda c: c.update_leaf(3, [0.5, 0.5], 1.0), IndexError, ["3", "3 leaves"]),
            # would wrap to leaf 0 if narrowed before the check
            (lambda c: c.update_leaf(2 ** 32, [0.5, 0.5], 1.0), IndexError, ["4294967296", "3 leaves"]),
            (lambda c: c.add_sum_product([[0], [7]], "t"), IndexError, ["7", "3 leaves"]),
            (lambda c: c.add_sum_product([[2 ** 32 + 1]], "t"), IndexError, ["4294967297"]),
            (lambda c: c.add_sum_product([[5]], "new"), IndexError, ["5"]),
        ]
        for call, error_type, fragments in cases:
            with self.subTest(fragments=fragments):
                circuit = self.circuit()
                with self.assertRaises(error_type) as caught:
                    call(circuit)
                for fragment in fragments:
                    self.assertIn(fragment, str(caught.exception))
                # nothing changed: no row, no dirty node, no new target
                self.assertEqual(circuit.update(), {})
                self.assert_values(circuit.full_update(), {"t": [0.3, 0.4]})
                circuit.update_leaf(2, [0.2, 0.2], 1.0)
                self.assert_values(circuit.update(), {"t": [0.4, 0.3]})

    def test_wrong_width_refused_where_it_enters(self):
        for bad in ([], [0.5, 0.5, 0.5]):
            with self.subTest(width=len(bad)):
                circuit = self.circuit()
                circuit.update()
                with self.assertRaises(ValueError) as caught:
                    circuit.update_leaf(2, bad, 1.0)
                self.assertEqual(str(caught.exception),
                                 f"leaf 2 takes a value of width 1 or 2, not {len(bad)}")
                # nothing changed: no dirty node, and updates keep working
                self.assertEqual(circuit.update(), {})
                self.assert_values(circuit.full_update(), {"t": [0.3, 0.4]})
                # b = 0.2 in every slot: t = a*b + c = [0.1 + 0.1, 0.04 + 0.3]
                circuit.update_leaf(1, [0.2], 2.0)
                self.assert_values(circuit.update(), {"t": [0.2, 0.34]})

    def test_width_named_once_at_value_size_one(self):
        circuit = R(1)
        circuit.add_leaf([0.5], 0.0, "a")
        circuit.add_sum_product([[0]], "t")
        circuit.update()
        for bad in ([], [0.5, 0.5]):
            with self.subTest(width=len(bad)):
                with self.assertRaises(ValueError) as caught:
                    circuit.update_leaf(0, bad, 1.0)
                self.assertEqual(str(caught.exception), f"leaf 0 takes a value of width 1, not {len(bad)}")
                self.assertEqual(circuit.update(), {})

    def test_too_large_leaf_index_in_from_sum_product(self):
        with self.assertRaises(IndexError) as caught:
            R.from_sum_product(1, [[0], [2 ** 32]], "t")
        self.assertIn("4294967296", str(caught.exception))


class InterpreterLock(unittest.TestCase):
    """A locked method lets other Python threads run while it works or waits.

    The switch interval is raised so far that the interpreter never takes the
    lock from a running thread: another thread then runs only where a call
    releases the interpreter lock itself."""

    WIDTH = 100_000
    ROWS = [[0, 1, 2, 3]] * 300

    def test_released_while_updating(self):
        circuit = R.from_sum_product(self.WIDTH, self.ROWS, "t")
        self.assertTrue(releases_interpreter_lock(circuit.full_update))

    def test_released_while_waiting_for_the_circuit_lock(self):
        circuit = R.from_sum_product(self.WIDTH, self.ROWS, "t")
        other = threading.Event()
        stop = threading.Event()

        def keep_busy():
            while not stop.is_set():
                circuit.full_update()
                other.set()
                time.sleep(0.001)  # lets the main thread in even if a call kept the lock

        busy = threading.Thread(target=keep_busy)
        busy.start()
        try:
            self.assertTrue(other.wait(10.0))
            self.assertTrue(releases_interpreter_lock(lambda: circuit.update_leaf(0, [0.5], 1.0)))
        finally:
            stop.set()
            busy.join()


if __name__ == "__main__":
    unittest.main()
