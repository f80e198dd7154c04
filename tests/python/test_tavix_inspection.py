"""Tavix inspection: leaf names, values, rates and parameter groups for models
of every statement kind, the shared circuit, and target values computed by
hand."""

import unittest

import tavix
from support import close, wait_for, wait_for_leaf


# (model text, leaf names in registration order, their values before any
# message as probabilities, parameter groups), value_size 1, LogProb.
MODELS = [
    ("every statement kind",
     """
     rain <- source("/weather/rain", Probability).
     door <- source("/home/door", Boolean).
     temp <- source("/sensors/temp", Number).
     dist <- source("/sensors/dist", Density).
     {low, high} <- source("/grid/load", Categorical).
     wet <- P(0.8) if rain.
     hot if temp > 25.5 and not door.
     near if dist < 2.
     alert if wet and high.
     alert -> target("/alert").
     """,
     ["rain", "-rain", "door", "-door", "temp_gt_25_5", "-temp_gt_25_5",
      "dist_lt_2", "-dist_lt_2", "low", "high", "wet_cause_0", "-wet_cause_0"],
     [[0.0], [1.0], [0.0], [1.0], [0.0], [1.0], [0.0], [1.0], [0.0], [0.0], [0.8], [0.2]],
     {"wet#0": ["wet_cause_0"]}),
    ("no statement at all", "", [], [], {}),
    ("a source without target", 'rain <- source("/rain", Probability).',
     ["rain", "-rain"], [[0.0], [1.0]], {}),
    ("two probabilistic rules of one head",
     """
     rain <- source("/rain", Probability).
     sprinkler <- source("/sprinkler", Probability).
     wet <- P(0.9) if rain.
     wet <- P(0.25) if sprinkler.
     wet -> target("/wet").
     """,
     ["rain", "-rain", "sprinkler", "-sprinkler",
      "wet_cause_0", "-wet_cause_0", "wet_cause_1", "-wet_cause_1"],
     [[0.0], [1.0], [0.0], [1.0], [0.9], [0.1], [0.25], [0.75]],
     {"wet#0": ["wet_cause_0"], "wet#1": ["wet_cause_1"]}),
    ("ground heads of one predicate share a group",
     """
     smoke <- source("/smoke", Probability).
     alarm(h1) <- P(0.9) if smoke.
     alarm(h2) <- P(0.9) if smoke.
     alarm(h1) -> target("/alarm").
     """,
     ["smoke", "-smoke", "alarm_h1_cause_0", "-alarm_h1_cause_0",
      "alarm_h2_cause_0", "-alarm_h2_cause_0"],
     [[0.0], [1.0], [0.9], [0.1], [0.9], [0.1]],
     {"alarm#0": ["alarm_h1_cause_0", "alarm_h2_cause_0"]}),
    ("the same comparison twice makes one leaf pair",
     """
     temp <- source("/temp", Number).
     hot if temp > 30.
     alarm if temp > 30.
     cold if temp < 5.
     hot -> target("/hot").
     """,
     ["temp_gt_30", "-temp_gt_30", "temp_lt_5", "-temp_lt_5"],
     [[0.0], [1.0], [0.0], [1.0]], {}),
]


class LeafLists(unittest.TestCase):
    def test_names_values_rates_and_groups(self):
        for title, text, names, values, groups in MODELS:
            with self.subTest(model=title):
                model = tavix.Tavix.compile(text)
                self.assertEqual(model.get_names(), names)
                got = model.get_values()
                self.assertEqual(len(got), len(values))
                for leaf, (g, e) in enumerate(zip(got, values)):
                    self.assertTrue(close(g, e), f"leaf {names[leaf]}: {g} != {e}")
                # No leaf has changed yet: every rate is its seed, 0.0.
                self.assertEqual(model.get_frequencies(), [0.0] * len(names))
                self.assertEqual(model.get_parameter_groups(), groups)
                self.assertEqual(model.get_parameter_groups(), groups)  # unchanged by reading

    def test_value_widths_follow_value_size(self):
        # Source and category leaves take value_size entries; comparison
        # leaves start with one.
        model = tavix.Tavix.compile(MODELS[0][1], 3)
        widths = [len(v) for v in model.get_values()]
        self.assertEqual(widths, [3, 3, 3, 3, 1, 1, 1, 1, 3, 3, 3, 3])

    def test_values_by_semiring(self):
        text = """
        rain <- source("/rain", Probability).
        wet <- P(0.25) if rain.
        wet -> target("/wet").
        """
        # rain, -rain, wet_cause_0, -wet_cause_0 as each semiring hands them out.
        cases = [
            ("LogProb", [[0.0], [1.0], [0.25], [0.75]]),
            ("MaxProduct", [[0.0], [1.0], [0.25], [0.75]]),
            ("Fuzzy", [[0.0], [1.0], [0.25], [0.75]]),
            ("Boolean", [[0.0], [1.0], [1.0], [0.0]]),
            # Four leaves: each holds its probability and a unit derivative.
            ("ProbGradient", [[0.0, 1.0, 0.0, 0.0, 0.0], [1.0, 0.0, 1.0, 0.0, 0.0],
                              [0.25, 0.0, 0.0, 1.0, 0.0], [0.75, 0.0, 0.0, 0.0, 1.0]]),
        ]
        for semiring, expected in cases:
            with self.subTest(semiring=semiring):
                got = tavix.Tavix.compile(text, semiring=semiring).get_values()
                self.assertEqual(len(got), len(expected))
                for g, e in zip(got, expected):
                    self.assertTrue(close(g, e), f"{g} != {e}")

    def test_value_read_back_as_probability(self):
        model = tavix.Tavix.compile('rain <- source("/rain", Probability).')
        circuit = model.get_reactive_circuit()
        circuit.update_leaf(0, [0.25], 1.0)
        circuit.update_leaf(1, [0.0], 1.0)
        got = model.get_values()
        self.assertAlmostEqual(got[0][0], 0.25, places=12)
        self.assertEqual(got[1], [0.0])  # ln 0 = -inf reads back as 0.0


# The change-rate tracker of a leaf whose interval estimate starts at 0: the
# first change only records its time (rate 0.0); a change dt seconds later is
# one Kalman step with P = [[30, 0], [0, 100]], Q = [[0.05, 1], [1, 20]] and
# R = 0.05: P_prior[0][0] = 30 + 100 dt^2 + 0.05, S = P_prior[0][0] + 0.05,
# interval = dt * P_prior[0][0] / S, rate = 1 / interval. For dt = 2:
# interval = 2 * 430.05 / 430.1, so rate = 430.1 / 860.1.
RATE_AFTER_2_S = 430.1 / 860.1


class Rates(unittest.TestCase):
    TEXT = 'rain <- source("/rain", Probability).'

    def test_added_leaf_reports_its_seed_until_it_changes(self):
        cases = [
            (7.5, 7.5),
            (0.0, 0.0),
            (-3, -3.0),
            # an int timestamp becomes the nearest float
            (2 ** 53 + 1, 9007199254740992.0),
        ]
        for seed, expected in cases:
            with self.subTest(seed=seed):
                model = tavix.Tavix.compile(self.TEXT)
                circuit = model.get_reactive_circuit()
                self.assertEqual(circuit.add_leaf([0.5], seed, "x"), 2)
                self.assertEqual(model.get_frequencies(), [0.0, 0.0, expected])
                circuit.update_leaf(2, [0.9], 100.0)
                self.assertEqual(model.get_frequencies(), [0.0, 0.0, 0.0])

    def test_an_unchanged_value_does_not_advance_the_rate(self):
        model = tavix.Tavix.compile(self.TEXT)
        circuit = model.get_reactive_circuit()
        circuit.add_leaf([0.5], 0.0, "x")
        circuit.update_leaf(2, [0.6], 5.0)
        self.assertEqual(model.get_frequencies()[2], 0.0)
        # |ln 0.6003 - ln 0.6| = 0.0005: no change, and 6.0 is not recorded
        circuit.update_leaf(2, [0.6003], 6.0)
        self.assertEqual(model.get_frequencies()[2], 0.0)
        # so this change lies 2 s after the one at 5.0, not 1 s after 6.0
        circuit.update_leaf(2, [0.9], 7.0)
        self.assertAlmostEqual(model.get_frequencies()[2], RATE_AFTER_2_S, places=12)


class SharedCircuit(unittest.TestCase):
    TEXT = """
    rain <- source("/rain", Probability).
    alert if rain.
    alert -> target("/alert").
    """

    def test_two_circuit_objects_share_one_circuit(self):
        model = tavix.Tavix.compile(self.TEXT)
        first, second = model.get_reactive_circuit(), model.get_reactive_circuit()
        self.assertIsNot(first, second)
        self.assertIsInstance(first, tavix.ReactiveCircuit)
        first.update_leaf(0, [0.4], 1.0)
        self.assertAlmostEqual(model.get_values()[0][0], 0.4)
        # The change marked the target's node dirty for everyone.
        self.assertAlmostEqual(second.update()["/alert"][0], 0.4)
        self.assertEqual(first.update(), {})

    def test_circuit_outlives_its_model(self):
        model = tavix.Tavix.compile(self.TEXT)
        circuit = model.get_reactive_circuit()
        del model
        circuit.update_leaf(0, [0.6], 1.0)
        self.assertAlmostEqual(circuit.update()["/alert"][0], 0.6)

    def test_target_values_by_semiring(self):
        # One row holding the one leaf: the target is the leaf's probability,
        # handed out as such (not its logarithm); Fuzzy keeps it exactly.
        cases = [("LogProb", 3, 1e-12), ("MaxProduct", 1, 1e-12), ("Fuzzy", 2, 0.0)]
        for semiring, width, tolerance in cases:
            with self.subTest(semiring=semiring):
                model = tavix.Tavix.compile(self.TEXT, width, semiring=semiring)
                circuit = model.get_reactive_circuit()
                circuit.update_leaf(0, [0.25] * width, 1.0)
                values = circuit.update()["/alert"]
                self.assertEqual(len(values), width)
                for value in values:
                    self.assertLessEqual(abs(value - 0.25), tolerance)

    def test_model_without_target_has_no_node(self):
        model = tavix.Tavix.compile('rain <- source("/rain", Probability).')
        self.assertEqual(model.get_reactive_circuit().full_update(), {})


class TargetValues(unittest.TestCase):
    """Targets fed through writers and listeners, against hand arithmetic."""

    def compile_and_feed(self, text, feeds, semiring=None):
        model = tavix.Tavix.compile(text, semiring=semiring)
        names = model.get_names()
        for channel, value, leaf, expected_leaf in feeds:
            model.make_writer(channel).write(value, None)
            wait_for_leaf(model, names.index(leaf), expected_leaf)
        return model.get_reactive_circuit().full_update()

    def test_targets(self):
        cases = [
            ("alert if rain, rain 0.3", """
                rain <- source("/rain", Probability).
                alert if rain.
                alert -> target("/alert").""",
             [("/rain", [0.3], "rain", [0.3])], "/alert", 0.3),
            ("P(0.8) rule: 0.8 * 0.3", """
                rain <- source("/rain", Probability).
                alert <- P(0.8) if rain.
                alert -> target("/alert").""",
             [("/rain", [0.3], "rain", [0.3])], "/alert", 0.24),
            ("negation: 1 - 0.3", """
                rain <- source("/rain", Probability).
                dry if not rain.
                dry -> target("/dry").""",
             [("/rain", [0.3], "rain", [0.3])], "/dry", 0.7),
            ("conjunction: 0.5 * 0.4", """
                a <- source("/a", Probability).
                b <- source("/b", Probability).
                both if a and b.
                both -> target("/both").""",
             [("/a", [0.5], "a", [0.5]), ("/b", [0.4], "b", [0.4])], "/both", 0.2),
            ("comparison above its threshold", """
                temp <- source("/temp", Number).
                hot if temp > 25.
                hot -> target("/hot").""",
             [("/temp", [30.0], "temp_gt_25", [1.0])], "/hot", 1.0),
            ("comparison below its threshold", """
                temp <- source("/temp", Number).
                hot if temp > 25.
                hot -> target("/hot").""",
             [("/temp", [30.0], "temp_gt_25", [1.0]), ("/temp", [20.0], "temp_gt_25", [0.0])],
             "/hot", 0.0),
        ]
        for title, text, feeds, target, expected in cases:
            with self.subTest(case=title):
                values = self.compile_and_feed(text, feeds)
                self.assertAlmostEqual(values[target][0], expected, places=9)

    def test_categorical_target(self):
        text = """
        {low, mid, high} <- source("/load", Categorical).
        warn if high.
        warn -> target("/warn").
        """
        model = tavix.Tavix.compile(text)
        model.make_categorical_writer("/load").write([0.2, 0.3, 0.5], None)
        wait_for_leaf(model, 2, [0.5])
        self.assertAlmostEqual(model.get_reactive_circuit().full_update()["/warn"][0], 0.5)

    def test_density_target(self):
        # P(x > 1) for a standard normal: 1 - 0.841345 = 0.158655 (to 6 places).
        text = """
        x <- source("/x", Density).
        far if x > 1.
        far -> target("/far").
        """
        model = tavix.Tavix.compile(text)
        model.make_writer("/x").write("normal", [[0.0], [1.0]], None)
        wait_for(lambda: model.get_values()[0][0] > 0.0, "the density message")
        self.assertAlmostEqual(model.get_reactive_circuit().full_update()["/far"][0], 0.158655, places=6)


if __name__ == "__main__":
    unittest.main()
