"""Writer factories and the five writer classes: which writer a source gets,
the refusals, and what each write puts into the model's leaves."""

import math
import unittest

import tavix
from support import DEADLINE, EVERY_SOURCE, close, numpy_like, wait_for


def wait_for_leaves(model, expected, tolerance=1e-6):
    """Waits until every leaf named in `expected` reads its list."""
    names = model.get_names()

    def matches():
        values = model.get_values()
        return all(close(values[names.index(name)], want, tolerance) for name, want in expected.items())

    try:
        wait_for(matches, "the listeners")
    except AssertionError:
        values = model.get_values()
        got = {name: values[names.index(name)] for name in expected}
        raise AssertionError(f"leaves {got} never reached {expected}") from None


class Factories(unittest.TestCase):
    def setUp(self):
        self.model = tavix.Tavix.compile(EVERY_SOURCE)

    def test_class_by_data_type_whichever_factory(self):
        cases = [
            ("/rain", "rain", tavix.ProbabilityWriter),
            ("/door", "door", tavix.BooleanWriter),
            ("/temp", "temp", tavix.NumberWriter),
            ("/dist", "dist", tavix.DensityWriter),
        ]
        for topic, atom, cls in cases:
            with self.subTest(source=atom):
                self.assertIs(type(self.model.make_writer(topic)), cls)
                self.assertIs(type(self.model.make_writer_for(atom)), cls)
                self.assertIs(type(self.model.make_writer(channel=topic)), cls)
                self.assertIs(type(self.model.make_writer_for(source_name=atom)), cls)
        self.assertIs(type(self.model.make_categorical_writer("/load")), tavix.CategoricalWriter)

    def test_names_that_find_no_source(self):
        cases = [
            (self.model.make_writer, "/nowhere", "No source with channel '/nowhere' found"),
            (self.model.make_writer, "/load", "No source with channel '/load' found"),
            (self.model.make_writer, "/rain/", "No source with channel '/rain/' found"),
            (self.model.make_writer, "/RAIN", "No source with channel '/RAIN' found"),
            (self.model.make_writer, "rain", "No source with channel 'rain' found"),
            (self.model.make_writer, "", "No source with channel '' found"),
            (self.model.make_writer_for, "/rain", "Source '/rain' not found"),
            (self.model.make_writer_for, "high", "Source 'high' not found"),
            (self.model.make_writer_for, "Rain", "Source 'Rain' not found"),
            (self.model.make_categorical_writer, "/rain", "No categorical source with channel '/rain' found"),
            (self.model.make_categorical_writer, "load", "No categorical source with channel 'load' found"),
            # Caller text reaches the message whole, past a NUL.
            (self.model.make_writer, "/x\x00y", "No source with channel '/x\x00y' found"),
            (self.model.make_writer_for, "b\x00c", "Source 'b\x00c' not found"),
            (self.model.make_writer_for, "rain\x00", "Source 'rain\x00' not found"),
            (self.model.make_categorical_writer, "/c\x00d", "No categorical source with channel '/c\x00d' found"),
        ]
        for factory, name, message in cases:
            with self.subTest(factory=factory.__name__, name=name):
                with self.assertRaises(RuntimeError) as caught:
                    factory(name)
                self.assertEqual(str(caught.exception), message)
        # The refusals left the model usable.
        self.assertIs(type(self.model.make_writer("/rain")), tavix.ProbabilityWriter)

    def test_argument_must_be_a_str(self):
        cases = [
            (lambda: self.model.make_writer(5), "argument 'channel': 'int' object cannot be cast as 'str'"),
            (lambda: self.model.make_writer_for(None),
             "argument 'source_name': 'NoneType' object cannot be cast as 'str'"),
            (lambda: self.model.make_categorical_writer(b"/load"),
             "argument 'channel': 'bytes' object cannot be cast as 'str'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_first_source_in_program_order_wins(self):
        # Same topic twice: the first source's kind.
        same_topic = tavix.Tavix.compile(
            'a <- source("/s", Probability). b <- source("/s", Number). x if b > 1.')
        self.assertIs(type(same_topic.make_writer("/s")), tavix.ProbabilityWriter)
        # Same atom twice: the second source's topic finds the first source.
        same_atom = tavix.Tavix.compile(
            'x <- source("/p", Probability). x <- source("/n", Number). hot if x > 3.')
        self.assertIs(type(same_atom.make_writer("/n")), tavix.ProbabilityWriter)
        self.assertIs(type(same_atom.make_writer_for("x")), tavix.ProbabilityWriter)

    def test_number_source_without_comparison_sends_nothing(self):
        model = tavix.Tavix.compile('t <- source("/t", Number). d <- source("/d", Density).')
        self.assertEqual(model.get_names(), [])
        self.assertIsNone(model.make_writer("/t").write([1.0], None))
        self.assertIsNone(model.make_writer("/d").write("normal", [[0.0], [1.0]], None))
        # Validation still happens without sinks.
        with self.assertRaises(ValueError):
            model.make_writer("/d").write("gauss", [[0.0], [1.0]], None)

    def test_categorical_writer_sizes(self):
        cases = [
            # (value_size, semiring, n_categories, value_size reported)
            (1, None, 3, 1),
            (2, None, 3, 2),
            (4, "fuzzy", 3, 4),
            # Under ProbGradient the circuit is widened to leaves + 1:
            # rain, -rain, temp_gt_25 pair, dist_lt_2 pair, door pair, 3 categories = 11.
            (1, "ProbGradient", 3, 12),
        ]
        text = EVERY_SOURCE + 'alert if high. alert -> target("/alert").'
        for value_size, semiring, n_categories, reported in cases:
            with self.subTest(value_size=value_size, semiring=semiring):
                writer = tavix.Tavix.compile(text, value_size, semiring=semiring).make_categorical_writer("/load")
                self.assertEqual(writer.n_categories(), n_categories)
                self.assertEqual(writer.value_size(), reported)

    def test_writer_outlives_its_model(self):
        model = tavix.Tavix.compile('rain <- source("/rain", Probability). a if rain. a -> target("/a").')
        writer = model.make_writer("/rain")
        circuit = model.get_reactive_circuit()
        del model
        writer.write([0.4], None)
        wait_for(lambda: close(circuit.full_update().get("/a", [-1.0]), [0.4], 1e-6), "the write to reach the circuit")


class WriterSurface(unittest.TestCase):
    def test_docs_signatures_and_instantiation(self):
        cases = [
            (tavix.ProbabilityWriter, "Passes a probability vector straight through to the circuit.",
             [("write", "($self, value, timestamp)")]),
            (tavix.NumberWriter,
             "Fan-out number writer.  Compares a value vector against every registered\n"
             "threshold element-wise: 1.0 where the comparison holds, else 0.0.",
             [("write", "($self, value, timestamp)")]),
            (tavix.BooleanWriter,
             "Maps a Python bool to a probability: `True` \u2192 1.0, `False` \u2192 0.0.",
             [("write", "($self, value, timestamp)")]),
            (tavix.DensityWriter,
             "Fan-out density writer.  A single call dispatches to every comparison\n"
             "threshold registered for the source, computing CDF or SF element-wise\n"
             "across all value-space slots (e.g. particle-filter particles).\n\n"
             "Supported distributions and their `params` layout (each inner list is a\n"
             "Vector with one value per particle / value-space slot):\n"
             '- `"normal"`      \u2192 `[means, stds]`\n'
             '- `"lognormal"`   \u2192 `[log_means, log_stds]`  (natural-log space)\n'
             '- `"exponential"` \u2192 `[rates]`\n'
             '- `"uniform"`     \u2192 `[lows, highs]`',
             [("write", "($self, distribution, params, timestamp)")]),
            (tavix.CategoricalWriter,
             "Sends a flat probability matrix `[col\u2080, col\u2081, \u2026]` where each column has\n"
             "`value_size` entries, one per batch slot.  Accepts a flat list of length\n"
             "`n_categories * value_size`.",
             [("write", "($self, probabilities, timestamp)"), ("n_categories", "($self)"),
              ("value_size", "($self)")]),
        ]
        for cls, doc, methods in cases:
            with self.subTest(cls=cls.__name__):
                self.assertEqual(cls.__doc__, doc)
                self.assertEqual(cls.__module__, "builtins")
                with self.assertRaises(TypeError):
                    cls()
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})
                for name, signature in methods:
                    self.assertEqual(getattr(cls, name).__text_signature__, signature)
                    self.assertFalse(getattr(cls, name).__doc__)

    def test_argument_refusals(self):
        model = tavix.Tavix.compile(EVERY_SOURCE)
        rain, door = model.make_writer("/rain"), model.make_writer("/door")
        dist, load = model.make_writer("/dist"), model.make_categorical_writer("/load")
        cases = [
            (lambda: rain.write([0.5]), TypeError,
             "ProbabilityWriter.write() missing 1 required positional argument: 'timestamp'"),
            (lambda: dist.write("normal"), TypeError,
             "DensityWriter.write() missing 2 required positional arguments: 'params' and 'timestamp'"),
            (lambda: load.write(), TypeError,
             "CategoricalWriter.write() missing 2 required positional arguments: 'probabilities' and 'timestamp'"),
            (lambda: door.write(1, None), TypeError, "argument 'value': 'int' object cannot be cast as 'bool'"),
            (lambda: rain.write(0.5, None), TypeError,
             "argument 'value': 'float' object cannot be cast as 'Sequence'"),
            (lambda: dist.write(None, [[0.0], [1.0]], None), TypeError,
             "argument 'distribution': 'NoneType' object cannot be cast as 'str'"),
            (lambda: rain.write([0.5], None, 1.0), TypeError,
             "ProbabilityWriter.write() takes 2 positional arguments but 3 were given"),
            (lambda: tavix.NumberWriter.write(rain, [1.0], None), TypeError, None),
        ]
        for call, error_type, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(error_type) as caught:
                    call()
                if message is not None:
                    self.assertEqual(str(caught.exception), message)

    def test_str_refusals_carry_the_argument_name(self):
        model = tavix.Tavix.compile(EVERY_SOURCE)
        rain, dist = model.make_writer("/rain"), model.make_writer("/dist")
        cases = [
            (lambda: rain.write("0.5", None), "argument 'value': "),
            (lambda: dist.write("normal", "[[0], [1]]", None), "argument 'params': "),
            (lambda: dist.write("normal", ["ab", [1.0]], None), "argument 'params': "),
            (lambda: rain.write([0.5], "now"), "argument 'timestamp': "),
        ]
        for call, prefix in cases:
            with self.subTest(prefix=prefix):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(prefix), str(caught.exception))


class WhatWritesSend(unittest.TestCase):
    def test_probability_writer(self):
        model = tavix.Tavix.compile('rain <- source("/rain", Probability).', 2)
        writer = model.make_writer("/rain")
        cases = [
            # (value, timestamp, leaf rain, leaf -rain)
            ([0.25, 0.5], None, [0.25, 0.5], [0.75, 0.5]),
            ((0.1, 0.9), 5.0, [0.1, 0.9], [0.9, 0.1]),
            (range(2), 7, [0.0, 1.0], [1.0, 0.0]),
        ]
        for value, timestamp, leaf, complement in cases:
            with self.subTest(value=value):
                self.assertIsNone(writer.write(value, timestamp))
                wait_for_leaves(model, {"rain": leaf, "-rain": complement})

    def test_timestamps_given_and_taken_from_the_clock(self):
        # Seen through the leaf's change rate: the first change only records
        # its time; a change 2 s later gives 430.1 / 860.1 (one Kalman step
        # from an interval estimate of 0, P_prior[0][0] = 430.05, S = 430.1);
        # a change stamped with the clock, some 1.7e9 s after 7.0, drives the
        # interval estimate beyond its upper bound of 100 s: rate 1/100.
        model = tavix.Tavix.compile('rain <- source("/rain", Probability).')
        writer = model.make_writer("/rain")
        cases = [
            ([0.3], 5.0, 0.0),
            ([0.6], 7.0, 430.1 / 860.1),
            ([0.2], None, 0.01),
        ]
        for value, timestamp, rate in cases:
            with self.subTest(timestamp=timestamp):
                writer.write(value, timestamp)
                wait_for_leaves(model, {"rain": value})
                self.assertAlmostEqual(model.get_frequencies()[0], rate, places=12)

    def test_boolean_writer_sends_one_entry(self):
        # LogProb counts the one entry for every slot of value_size 4.
        model = tavix.Tavix.compile(
            'door <- source("/door", Boolean). open if door. open -> target("/open").', 4)
        writer = model.make_writer("/door")
        cases = [
            (True, [1.0], [0.0]),
            (False, [0.0], [1.0]),
            (numpy_like("bool_", truth=lambda self: True), [1.0], [0.0]),
            (numpy_like("bool_", truth=lambda self: False), [0.0], [1.0]),
        ]
        for value, leaf, complement in cases:
            with self.subTest(value=value):
                writer.write(value, None)
                wait_for_leaves(model, {"door": leaf, "-door": complement})
        writer.write(value=True, timestamp=None)
        wait_for_leaves(model, {"door": [1.0]})
        self.assertEqual(model.get_reactive_circuit().full_update(), {"/open": [1.0] * 4})

    def test_number_writer_compares_strictly(self):
        model = tavix.Tavix.compile("""
            temp <- source("/temp", Number).
            hot if temp > 10.
            cold if temp < 10.
            hot -> target("/hot").
        """, 3)
        self.assertEqual(model.get_names(), ["temp_gt_10", "-temp_gt_10", "temp_lt_10", "-temp_lt_10"])
        writer = model.make_writer("/temp")
        cases = [
            # (values, temp > 10, temp < 10); equal and NaN give 0.0 both ways
            ([10.0, 10.5, 9.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]),
            ([math.nan, 20.0, -3.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]),
            ([11.0, 11.0, 11.0], [1.0, 1.0, 1.0], [0.0, 0.0, 0.0]),
        ]
        for values, above, below in cases:
            with self.subTest(values=values):
                writer.write(values, None)
                wait_for_leaves(model, {
                    "temp_gt_10": above, "-temp_gt_10": [1.0 - v for v in above],
                    "temp_lt_10": below, "-temp_lt_10": [1.0 - v for v in below]})

    DENSITY = """
    x <- source("/x", Density).
    hi if x > 1.
    lo if x < 1.
    pos if x > 0.
    hi -> target("/hi").
    """

    def test_density_writer_distributions(self):
        e = math.exp(-0.5)
        cases = [
            # (name, params, x > 1, x < 1, x > 0)
            ("NORMAL", [[0.0], [1.0]], [0.158655], [0.841345], [0.5]),
            ("normal", [[0.0, 2.0], [1.0, 1.0]], [0.158655, 0.841345], [0.841345, 0.158655],
             [0.5, 0.977250]),
            ("uniform", [[0.0], [4.0]], [0.75], [0.25], [1.0]),
            ("Uniform", [[0.0], [4.0], [9.0]], [0.75], [0.25], [1.0]),  # a third list is ignored
            ("exponential", [[0.5]], [e], [1.0 - e], [1.0]),
            ("lognormal", [[0.0], [1.0]], [0.5], [0.5], [1.0]),  # zero mass at or below 0
            # Means of three entries, stds of two: two-entry messages.
            ("normal", [[0.0, 0.0, 0.0], [1.0, 1.0]], [0.158655] * 2, [0.841345] * 2, [0.5] * 2),
        ]
        for name, params, above_1, below_1, above_0 in cases:
            with self.subTest(name=name, params=params):
                # as many batch slots as the message has entries
                model = tavix.Tavix.compile(self.DENSITY, len(above_1))
                self.assertIsNone(model.make_writer("/x").write(name, params, None))
                wait_for_leaves(model, {"x_gt_1": above_1, "x_lt_1": below_1, "x_gt_0": above_0,
                                        "-x_gt_1": [1.0 - v for v in above_1]})

    def test_density_writer_refusals(self):
        model = tavix.Tavix.compile(self.DENSITY)
        writer = model.make_writer("/x")
        cases = [
            ("Gauss", [[0.0], [1.0]],
             "Unknown distribution 'gauss'. Supported: normal, lognormal, exponential, uniform"),
            ("log_normal", [[0.0], [1.0]],
             "Unknown distribution 'log_normal'. Supported: normal, lognormal, exponential, uniform"),
            (" normal", [[0.0], [1.0]],
             "Unknown distribution ' normal'. Supported: normal, lognormal, exponential, uniform"),
            ("", [[0.0], [1.0]], "Unknown distribution ''. Supported: normal, lognormal, exponential, uniform"),
            ("normal", [[0.0]], "Normal requires [[means], [stds]]"),
            ("LogNormal", [[0.0]], "LogNormal requires [[log_means], [log_stds]]"),
            ("exponential", [], "Exponential requires [[rates]]"),
            ("uniform", [[0.0]], "Uniform requires [[lows], [highs]]"),
        ]
        for name, params, message in cases:
            with self.subTest(name=name, params=params):
                with self.assertRaises(ValueError) as caught:
                    writer.write(name, params, None)
                self.assertEqual(str(caught.exception), message)
        # The writer stays usable after the refusals.
        writer.write("uniform", [[0.0], [4.0]], None)
        wait_for_leaves(model, {"x_gt_1": [0.75], "x_gt_0": [1.0]})

    def test_categorical_writer_slices(self):
        model = tavix.Tavix.compile('{low, mid, high} <- source("/load", Categorical).', 2)
        writer = model.make_categorical_writer("/load")
        self.assertEqual((writer.n_categories(), writer.value_size()), (3, 2))
        writer.write([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], None)
        wait_for_leaves(model, {"low": [0.1, 0.2], "mid": [0.3, 0.4], "high": [0.5, 0.6]})
        # Four entries hold whole slices for two categories only: high keeps its value.
        writer.write([0.7, 0.8, 0.9, 1.0], 3.0)
        wait_for_leaves(model, {"low": [0.7, 0.8], "mid": [0.9, 1.0], "high": [0.5, 0.6]})

    def test_circuit_stays_usable_after_a_write_of_the_wrong_length(self):
        model = tavix.Tavix.compile(
            'rain <- source("/rain", Probability). a if rain. a -> target("/a").', 2, semiring="fuzzy")
        circuit = model.get_reactive_circuit()
        writer = model.make_writer("/rain")
        for bad in ([0.1, 0.2, 0.3], []):  # widths that fit no batch of two
            writer.write(bad, None)
        writer.write([0.4, 0.5], None)
        # the bad writes never reached the leaf; the channel goes on
        wait_for_leaves(model, {"rain": [0.4, 0.5]})
        self.assertTrue(close(circuit.full_update()["/a"], [0.4, 0.5], 1e-6))
        writer.write([0.25], None)  # one entry stands for every slot
        wait_for_leaves(model, {"rain": [0.25]})
        self.assertTrue(close(circuit.full_update()["/a"], [0.25, 0.25], 1e-6))

    def test_writes_from_several_threads_all_arrive(self):
        import threading
        model = tavix.Tavix.compile('rain <- source("/rain", Probability).')
        writers = [model.make_writer("/rain") for _ in range(4)]

        def send(writer):
            for _ in range(500):
                writer.write([0.5], None)

        threads = [threading.Thread(target=send, args=(w,)) for w in writers]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE)
        # One more message after all the others; the listener keeps order.
        writers[0].write([0.125], None)
        wait_for_leaves(model, {"rain": [0.125], "-rain": [0.875]}, 1e-12)


if __name__ == "__main__":
    unittest.main()
