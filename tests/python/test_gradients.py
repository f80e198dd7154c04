"""Gradients by leaf name, source gradients, and gradient steps on leaves
(ReactiveCircuit.fit) and on rule parameters (Tavix.fit_parameters)."""

import math
import unittest

import tavix
from support import releases_interpreter_lock

PRODUCT = """
a <- source("/a", Probability).
b <- source("/b", Probability).
t if a and b.
t -> target("/t").
"""

RULE_OVER_SOURCE = """
a <- source("/a", Probability).
h <- P(0.4) if a.
h -> target("/h").
"""

# Two rules with one head: h = 1 - (1 - c0)(1 - c1), as the sum of the three
# stable models c0 -c1, -c0 c1 and c0 c1.
NOISY_OR = """
h <- P(0.3).
h <- P(0.6).
h -> target("/h").
"""

# Two ground heads of one predicate: one parameter group of two leaves.
ALARMS = """
smoke <- source("/smoke", Probability).
alarm(h1) <- P(0.9) if smoke.
alarm(h2) <- P(0.9) if smoke.
alarm(h1) -> target("/alarm").
"""

EVERY_SOURCE = """
p <- source("/p", Probability).
b <- source("/b", Boolean).
n <- source("/n", Number).
d <- source("/d", Density).
{low, high} <- source("/c", Categorical).
t if p and b and n > 3 and n < 1 and d > 2 and high.
t if n > 3.
t -> target("/t").
"""


def compile_gradient(model):
    return tavix.Tavix.compile(model, semiring="ProbGradient")


def set_source(circuit, index, p, timestamp=1.0):
    """Sets a source's value leaf and the complement leaf after it."""
    circuit.update_leaf(index, [p], timestamp)
    circuit.update_leaf(index + 1, [1.0 - p], timestamp)


def probabilities(model):
    """Entry 0 of every leaf: its probability."""
    return [value[0] for value in model.get_values()]


class Derivatives(unittest.TestCase):
    def assert_gradients(self, got, expected):
        self.assertEqual(set(got), set(expected))
        for name, value in expected.items():
            self.assertAlmostEqual(got[name], value, places=12, msg=name)

    def test_hand_computed_derivatives(self):
        cases = [
            # t = a b at a = .3, b = .6: dt/da = b, dt/db = a; the
            # complements appear in no product.
            ("product of two sources", PRODUCT, [(0, 0.3), (2, 0.6)], "/t", 0.18,
             {"a": 0.6, "-a": 0.0, "b": 0.3, "-b": 0.0}),
            # h = a c at a = .5, c = .4.
            ("probabilistic rule over a source", RULE_OVER_SOURCE, [(0, 0.5)], "/h", 0.2,
             {"a": 0.4, "-a": 0.0, "h_cause_0": 0.5, "-h_cause_0": 0.0}),
            # h = c0 (-c1) + (-c0) c1 + c0 c1 at c0 = .3, c1 = .6:
            # .12 + .42 + .18; dh/dc0 = -c1 + c1 = 1, dh/d(-c0) = c1,
            # dh/dc1 = -c0 + c0 = 1, dh/d(-c1) = c0.
            ("noisy-or of two rules", NOISY_OR, [], "/h", 0.72,
             {"h_cause_0": 1.0, "-h_cause_0": 0.6, "h_cause_1": 1.0, "-h_cause_1": 0.3}),
        ]
        for name, model_text, sources, target, probability, gradients in cases:
            with self.subTest(name):
                circuit = compile_gradient(model_text).get_reactive_circuit()
                for index, p in sources:
                    set_source(circuit, index, p)
                result = circuit.full_gradient_update()
                self.assertEqual(list(result), [target])
                self.assertEqual(list(result[target]), ["probability", "gradients"])
                self.assertAlmostEqual(result[target]["probability"], probability, places=12)
                self.assert_gradients(result[target]["gradients"], gradients)
                # Nothing is dirty any more.
                self.assertEqual(circuit.gradient_update(), {})

    def test_gradient_update_returns_only_recomputed_targets(self):
        circuit = compile_gradient(PRODUCT).get_reactive_circuit()
        circuit.full_gradient_update()
        set_source(circuit, 0, 0.5)
        set_source(circuit, 2, 0.5)
        result = circuit.gradient_update()
        self.assertAlmostEqual(result["/t"]["probability"], 0.25, places=12)
        self.assert_gradients(result["/t"]["gradients"], {"a": 0.5, "-a": 0.0, "b": 0.5, "-b": 0.0})

    def test_a_leaf_added_after_the_compile_leaves_no_target_to_unpack(self):
        circuit = compile_gradient(PRODUCT).get_reactive_circuit()
        circuit.add_leaf([0.5], 0.0, "extra")
        # The target vectors hold 5 entries, the circuit now 5 leaves.
        set_source(circuit, 0, 0.5)
        self.assertEqual(circuit.gradient_update(), {})
        self.assertEqual(circuit.full_gradient_update(), {})
        # The plain update still computes the target.
        self.assertEqual(list(circuit.full_update()), ["/t"])


class LeafFit(unittest.TestCase):
    def setUp(self):
        self.model = compile_gradient(PRODUCT)
        self.circuit = self.model.get_reactive_circuit()
        set_source(self.circuit, 0, 0.4)
        set_source(self.circuit, 2, 0.6)
        self.circuit.full_gradient_update()

    def test_step_and_clamp(self):
        # lr .1 times loss 2 makes a step factor of .2 on p(a) = .4.
        cases = [
            ("moves by lr * loss * gradient", 0.5, 0.3),
            ("clamped at 0", 5.0, 0.0),
            ("clamped at 1", -5.0, 1.0),
        ]
        for name, gradient, expected in cases:
            with self.subTest(name):
                set_source(self.circuit, 0, 0.4, timestamp=0.5)
                self.circuit.fit({"a": gradient}, 0.1, 2.0, None, 2.0)
                got = probabilities(self.model)[0]
                if expected in (0.0, 1.0):
                    self.assertEqual(got, expected)
                else:
                    self.assertAlmostEqual(got, expected, places=15)
                # The complement is a leaf of its own and keeps its value.
                self.assertAlmostEqual(probabilities(self.model)[1], 0.6, places=15)

    def test_nan_passes_the_clamp(self):
        self.circuit.fit({"a": math.nan}, 0.1, 2.0, None, 2.0)
        self.assertTrue(math.isnan(probabilities(self.model)[0]))

    def test_atoms_filter(self):
        gradients = {"a": 1.0, "-a": -1.0, "b": 1.0, "unknown": 1.0}
        # lr .1, loss 1: a .4 -> .3, -a .6 -> .7, b .6 -> .5, -b has none.
        cases = [
            ("None admits every leaf", None, [0.3, 0.7, 0.5, 0.4]),
            ("an empty list admits none", [], [0.4, 0.6, 0.6, 0.4]),
            ("a list naming one leaf", ["b"], [0.4, 0.6, 0.5, 0.4]),
            ("names of no leaf", ["nobody", "unknown"], [0.4, 0.6, 0.6, 0.4]),
        ]
        for name, atoms, expected in cases:
            with self.subTest(name):
                self.setUp()
                self.circuit.fit(gradients, 0.1, 1.0, atoms, 2.0)
                for got, want in zip(probabilities(self.model), expected):
                    self.assertAlmostEqual(got, want, places=15)

    def test_fit_marks_dirty_and_the_next_update_recomputes(self):
        self.assertEqual(self.circuit.gradient_update(), {})
        self.circuit.fit({"a": 1.0, "b": -1.0}, 0.2, 1.0, None, 2.0)
        # a .4 -> .2, b .6 -> .8: t = .16, dt/da = .8, dt/db = .2.
        result = self.circuit.gradient_update()
        self.assertAlmostEqual(result["/t"]["probability"], 0.16, places=12)
        self.assertAlmostEqual(result["/t"]["gradients"]["a"], 0.8, places=12)
        self.assertAlmostEqual(result["/t"]["gradients"]["b"], 0.2, places=12)
        # A fitted leaf keeps its derivative slot: 1.0 in its own entry.
        self.assertEqual(self.model.get_values()[0][1:], [1.0, 0.0, 0.0, 0.0])


class ParameterFit(unittest.TestCase):
    def test_parameters_filter(self):
        # Step factor lr .1 * loss .5 = .05 on the gradients of the noisy-or
        # (1.0 for each cause): c0 .3 -> .25, c1 .6 -> .55.
        gradients = {"h_cause_0": 1.0, "-h_cause_0": 0.6, "h_cause_1": 1.0, "-h_cause_1": 0.3}
        cases = [
            ("None steps every group", None, [0.25, 0.75, 0.55, 0.45]),
            ("an empty list steps none", [], [0.3, 0.7, 0.6, 0.4]),
            ("a list naming one group", ["h#0"], [0.25, 0.75, 0.6, 0.4]),
            ("texts that are no group key", ["h", "h_cause_1", "h#2"], [0.3, 0.7, 0.6, 0.4]),
        ]
        for name, parameters, expected in cases:
            with self.subTest(name):
                model = compile_gradient(NOISY_OR)
                model.fit_parameters(gradients, 0.1, 0.5, parameters, 1.0)
                for got, want in zip(probabilities(model), expected):
                    self.assertAlmostEqual(got, want, places=15)

    def test_a_group_ends_at_its_first_leafs_value(self):
        model = compile_gradient(ALARMS)
        circuit = model.get_reactive_circuit()
        self.assertEqual(model.get_parameter_groups(), {"alarm#0": ["alarm_h1_cause_0", "alarm_h2_cause_0"]})
        # Leaves: smoke, -smoke, alarm_h1_cause_0, its complement,
        # alarm_h2_cause_0, its complement. Give the second grounding values
        # of its own.
        circuit.update_leaf(4, [0.5], 1.0)
        circuit.update_leaf(5, [0.2], 1.0)
        # The group's gradients sum to 1 + 2; complements and sources are not
        # part of the sum: .9 - 3 * (.1 * 1) = .6, complements .4.
        gradients = {"alarm_h1_cause_0": 1.0, "alarm_h2_cause_0": 2.0,
                     "-alarm_h1_cause_0": 100.0, "smoke": 100.0}
        model.fit_parameters(gradients, 0.1, 1.0, None, 2.0)
        expected = [0.0, 1.0, 0.6, 0.4, 0.6, 0.4]
        for got, want in zip(probabilities(model), expected):
            self.assertAlmostEqual(got, want, places=15)

    def test_empty_gradients_still_write_every_group(self):
        model = compile_gradient(ALARMS)
        circuit = model.get_reactive_circuit()
        circuit.update_leaf(4, [0.5], 1.0)
        circuit.update_leaf(5, [0.2], 1.0)
        model.fit_parameters({}, 0.1, 1.0, None, 2.0)
        expected = [0.0, 1.0, 0.9, 0.1, 0.9, 0.1]
        for got, want in zip(probabilities(model), expected):
            self.assertAlmostEqual(got, want, places=15)

    def test_clamp_and_nan(self):
        cases = [
            ("clamped at 0, complement 1", 100.0, 0.0, 1.0),
            ("clamped at 1, complement 0", -100.0, 1.0, 0.0),
        ]
        for name, gradient, value, complement in cases:
            with self.subTest(name):
                model = compile_gradient(NOISY_OR)
                model.fit_parameters({"h_cause_0": gradient}, 0.1, 1.0, ["h#0"], 1.0)
                self.assertEqual(probabilities(model)[:2], [value, complement])
        model = compile_gradient(NOISY_OR)
        model.fit_parameters({"h_cause_0": math.nan}, 0.1, 1.0, ["h#0"], 1.0)
        self.assertTrue(all(math.isnan(p) for p in probabilities(model)[:2]))

    def test_the_fitted_parameters_change_the_target(self):
        model = compile_gradient(NOISY_OR)
        circuit = model.get_reactive_circuit()
        circuit.full_gradient_update()
        model.fit_parameters({"h_cause_0": 2.0, "h_cause_1": -2.0}, 0.5, 0.1, None, 1.0)
        # c0 .3 - .1 = .2, c1 .6 + .1 = .7: h = 1 - .8 * .3.
        result = circuit.gradient_update()
        self.assertAlmostEqual(result["/h"]["probability"], 0.76, places=12)


class SourceGradients(unittest.TestCase):
    NAMES = ["p", "-p", "b", "-b", "n_gt_3", "-n_gt_3", "n_lt_1", "-n_lt_1",
             "d_gt_2", "-d_gt_2", "low", "high"]

    @classmethod
    def setUpClass(cls):
        cls.model = compile_gradient(EVERY_SOURCE)
        # A distinct value per leaf: its index plus one.
        cls.gradients = {name: float(i + 1) for i, name in enumerate(cls.NAMES)}

    def test_leaf_names(self):
        self.assertEqual(self.model.get_names(), self.NAMES)

    def test_by_topic_and_by_atom(self):
        cases = [
            ("/p", {"p": 1.0}),
            ("p", {"p": 1.0}),
            ("/b", {"b": 3.0}),
            ("b", {"b": 3.0}),
            ("/n", {"n_gt_3": 5.0, "n_lt_1": 7.0}),
            ("n", {"n_gt_3": 5.0, "n_lt_1": 7.0}),
            ("/d", {"d_gt_2": 9.0}),
            ("d", {"d_gt_2": 9.0}),
            ("/c", {"low": 11.0, "high": 12.0}),
            # A categorical source is found by its topic only.
            ("c", {}),
            ("low", {}),
            ("/nowhere", {}),
            ("-p", {}),
        ]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.model.source_gradients(self.gradients, name), expected)
                self.assertEqual(self.model.source_gradients_for(self.gradients, name), expected)

    def test_names_without_a_gradient_are_left_out(self):
        self.assertEqual(self.model.source_gradients({"n_lt_1": 0.5, "-n_gt_3": 1.0}, "/n"), {"n_lt_1": 0.5})
        self.assertEqual(self.model.source_gradients_for({}, "p"), {})
        self.assertEqual(self.model.source_gradients(gradients={"high": 2.0}, channel="/c"), {"high": 2.0})
        self.assertEqual(self.model.source_gradients_for(gradients={"p": 2.0}, atom_name="/p"), {"p": 2.0})


class SemiringMismatch(unittest.TestCase):
    def test_every_method_refuses_other_semirings_and_changes_nothing(self):
        for semiring in ["LogProb", "MaxProduct", "Fuzzy", "Boolean"]:
            model = tavix.Tavix.compile(ALARMS, semiring=semiring)
            circuit = model.get_reactive_circuit()
            circuit.full_update()
            before = model.get_values()
            gradients = {name: 1.0 for name in model.get_names()}
            cases = [
                ("gradient_update requires the ProbGradient semiring", circuit.gradient_update),
                ("full_gradient_update requires the ProbGradient semiring", circuit.full_gradient_update),
                ("fit requires the ProbGradient semiring",
                 lambda: circuit.fit(gradients, 0.1, 1.0, None, 1.0)),
                ("fit_parameters requires the ProbGradient semiring",
                 lambda: model.fit_parameters(gradients, 0.1, 1.0, None, 1.0)),
                ("source_gradients requires the ProbGradient semiring",
                 lambda: model.source_gradients(gradients, "/smoke")),
                ("source_gradients requires the ProbGradient semiring",
                 lambda: model.source_gradients_for(gradients, "smoke")),
            ]
            for message, call in cases:
                with self.subTest(semiring=semiring, message=message):
                    with self.assertRaises(RuntimeError) as raised:
                        call()
                    self.assertEqual(str(raised.exception), message)
                    self.assertEqual(model.get_values(), before)
                    # Nothing was marked dirty or recomputed, and both locks
                    # still work.
                    self.assertEqual(circuit.update(), {})

    def test_a_circuit_built_from_python_is_log_prob(self):
        circuit = tavix.ReactiveCircuit.from_sum_product(1, [[0]], "t")
        with self.assertRaises(RuntimeError) as raised:
            circuit.fit({"0": 1.0}, 0.1, 1.0, None, 1.0)
        self.assertEqual(str(raised.exception), "fit requires the ProbGradient semiring")


class Arguments(unittest.TestCase):
    def setUp(self):
        self.model = compile_gradient(NOISY_OR)
        self.circuit = self.model.get_reactive_circuit()

    def test_conversion_errors_change_nothing(self):
        m, c = self.model, self.circuit
        cases = [
            ("gradients not a dict", lambda: c.fit([("h_cause_0", 1.0)], 0.1, 1.0, None, 1.0),
             "argument 'gradients': 'list' object cannot be cast as 'dict'"),
            ("a key not a str", lambda: m.fit_parameters({1: 1.0}, 0.1, 1.0, None, 1.0),
             "argument 'gradients': "),
            ("a value not a float", lambda: m.source_gradients({"h_cause_0": "x"}, "/h"),
             "argument 'gradients': "),
            ("atoms as a str", lambda: c.fit({"h_cause_0": 1.0}, 0.1, 1.0, "h_cause_0", 1.0),
             "argument 'atoms': "),
            ("parameters holding a non-str", lambda: m.fit_parameters({}, 0.1, 1.0, [1], 1.0),
             "argument 'parameters': "),
            ("lr not a float", lambda: c.fit({}, "0.1", 1.0, None, 1.0), "argument 'lr': "),
            ("timestamp None", lambda: m.fit_parameters({}, 0.1, 1.0, None, None),
             "argument 'timestamp': "),
            ("channel not a str", lambda: m.source_gradients({}, 3), "argument 'channel': "),
            ("atom_name not a str", lambda: m.source_gradients_for({}, None), "argument 'atom_name': "),
        ]
        for name, call, prefix in cases:
            with self.subTest(name):
                with self.assertRaises(TypeError) as raised:
                    call()
                self.assertTrue(str(raised.exception).startswith(prefix), str(raised.exception))
                self.assertEqual(probabilities(m), [0.3, 0.7, 0.6, 0.4])

    def test_keywords_and_ints_as_floats(self):
        self.circuit.fit(gradients={"h_cause_0": 1}, lr=1, loss=0, atoms=None, timestamp=1)
        self.model.fit_parameters(gradients={"h_cause_1": 1}, lr=0.1, loss=1, parameters=None, timestamp=1)
        self.assertAlmostEqual(probabilities(self.model)[2], 0.5, places=15)
        with self.assertRaises(TypeError) as raised:
            self.circuit.fit({}, 0.1, 1.0, None)
        self.assertEqual(str(raised.exception),
                         "ReactiveCircuit.fit() missing 1 required positional argument: 'timestamp'")


RAISES = "Raises `RuntimeError` if the semiring is not `ProbGradient`."
SOURCE = ("`gradients` is the inner `\"gradients\"` dict from a `gradient_update` /\n"
          "`full_gradient_update` result (i.e. `{leaf_name: float}`).\n" + RAISES)


class Documentation(unittest.TestCase):

    def test_doc_strings(self):
        cases = [
            (tavix.ReactiveCircuit.gradient_update, "gradient_update($self)",
             "Reactive update with gradients unpacked by leaf name.\n" + RAISES),
            (tavix.ReactiveCircuit.full_gradient_update, "full_gradient_update($self)",
             "Full (invalidating) update with gradients unpacked by leaf name.\n" + RAISES),
            (tavix.ReactiveCircuit.fit, "fit($self, gradients, lr, loss, atoms, timestamp)",
             "One gradient-descent step over leaf probabilities.\n" + RAISES),
            (tavix.Tavix.source_gradients, "source_gradients($self, gradients, channel)",
             "Returns the gradients for a single source looked up by **channel name**.\n\n" + SOURCE),
            (tavix.Tavix.source_gradients_for, "source_gradients_for($self, gradients, atom_name)",
             "Returns the gradients for a single source looked up by **atom name**.\n\n" + SOURCE),
            (tavix.Tavix.fit_parameters, "fit_parameters($self, gradients, lr, loss, parameters, timestamp)",
             "Applies one gradient-descent step to `P(...)` clause parameters.\n"
             "\n"
             "Aggregates gradients across all groundings of each parameter group,\n"
             "then applies a single shared update so all groundings stay in sync.\n"
             "Source atoms and comparison atoms are never modified.\n"
             "\n" + RAISES),
        ]
        for method, signature, text in cases:
            with self.subTest(method.__name__):
                self.assertEqual(method.__doc__, text)
                self.assertEqual(method.__text_signature__, signature[signature.index("("):])


class InterpreterLock(unittest.TestCase):
    def test_every_gradient_method_releases_it(self):
        model = compile_gradient(NOISY_OR)
        circuit = model.get_reactive_circuit()
        cases = [
            ("gradient_update", circuit.gradient_update),
            ("full_gradient_update", circuit.full_gradient_update),
            ("fit", lambda: circuit.fit({}, 0.1, 1.0, None, 1.0)),
            ("fit_parameters", lambda: model.fit_parameters({}, 0.0, 1.0, None, 1.0)),
            ("source_gradients", lambda: model.source_gradients({}, "/h")),
            ("source_gradients_for", lambda: model.source_gradients_for({}, "h")),
        ]
        for name, call in cases:
            with self.subTest(name):
                self.assertTrue(releases_interpreter_lock(call))


if __name__ == "__main__":
    unittest.main()
