"""The method frame: argument parsing, the conversions and their errors."""

import unittest

import tavix
from support import numpy_like

R = tavix.ReactiveCircuit


class Index:
    """An int-like object, converted only through __index__."""

    def __init__(self, value, calls=None):
        self.value, self.calls = value, calls

    def __index__(self):
        if self.calls is not None:
            self.calls.append(self.value)
        return self.value


class Real:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class BrokenIterable:
    """A sequence whose iteration fails."""

    def __len__(self):
        return 2

    def __getitem__(self, i):
        return 0.5

    def __iter__(self):
        raise ValueError("no iteration today")


class StrSub(str):
    pass


def fresh_circuit():
    circuit = R(2)
    circuit.add_leaf([0.5, 0.5], 0.0, "a")
    circuit.add_sum_product([[0]], "t")
    circuit.update()
    return circuit


class Parsing(unittest.TestCase):
    def test_parse_errors(self):
        c = fresh_circuit()
        cases = [
            (lambda: c.update_leaf(0, [1], 1, 2),
             "ReactiveCircuit.update_leaf() takes 3 positional arguments but 4 were given"),
            (lambda: c.add_sum_product([[0]], "t", 1),
             "ReactiveCircuit.add_sum_product() takes 2 positional arguments but 3 were given"),
            (lambda: R(1, 2),
             "ReactiveCircuit.__new__() takes 1 positional arguments but 2 were given"),
            (lambda: R.from_sum_product(1, [[0]], "t", 4),
             "ReactiveCircuit.from_sum_product() takes 3 positional arguments but 4 were given"),
            (lambda: R(size=2),
             "ReactiveCircuit.__new__() got an unexpected keyword argument 'size'"),
            (lambda: R(1, value_size=2),
             "ReactiveCircuit.__new__() got multiple values for argument 'value_size'"),
            (lambda: c.update_leaf(0, leaf_index=0, new_value=[1], timestamp=1),
             "ReactiveCircuit.update_leaf() got multiple values for argument 'leaf_index'"),
            (lambda: R(),
             "ReactiveCircuit.__new__() missing 1 required positional argument: 'value_size'"),
            (lambda: c.add_leaf([1], 0.0),
             "ReactiveCircuit.add_leaf() missing 1 required positional argument: 'token'"),
            (lambda: c.add_sum_product(),
             "ReactiveCircuit.add_sum_product() missing 2 required positional arguments: "
             "'sum_product' and 'target_token'"),
            (lambda: c.update_leaf(),
             "ReactiveCircuit.update_leaf() missing 3 required positional arguments: "
             "'leaf_index', 'new_value', and 'timestamp'"),
            (lambda: c.update_leaf(timestamp=1),
             "ReactiveCircuit.update_leaf() missing 2 required positional arguments: "
             "'leaf_index' and 'new_value'"),
            (lambda: R.from_sum_product(target_token="t"),
             "ReactiveCircuit.from_sum_product() missing 2 required positional arguments: "
             "'value_size' and 'sum_product'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_error_order(self):
        c = fresh_circuit()
        cases = [
            # too many positional arguments before any keyword
            (lambda: c.add_sum_product(1, 2, 3, bogus=1), "takes 2 positional arguments"),
            # keywords in the order given
            (lambda: c.update_leaf(1, bogus=1, leaf_index=2), "unexpected keyword argument 'bogus'"),
            (lambda: c.update_leaf(1, leaf_index=2, bogus=1), "multiple values for argument 'leaf_index'"),
            # a keyword error before missing arguments
            (lambda: c.update_leaf(bogus=1), "unexpected keyword argument 'bogus'"),
            # missing arguments before any conversion
            (lambda: c.update_leaf("x"), "missing 2 required"),
            # conversions in parameter order, whatever the order given
            (lambda: c.update_leaf(timestamp="z", new_value="y", leaf_index="x"), "argument 'leaf_index'"),
            (lambda: c.update_leaf(0, "y", "z"), "argument 'new_value'"),
            (lambda: R.from_sum_product("v", "s", 3), "argument 'value_size'"),
            (lambda: R.from_sum_product(1, "s", 3), "argument 'sum_product'"),
            (lambda: R.from_sum_product(1, [[0]], 3), "argument 'target_token'"),
        ]
        for call, fragment in cases:
            with self.subTest(fragment=fragment):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertIn(fragment, str(caught.exception))

    def test_no_conversion_runs_when_parsing_fails(self):
        c = fresh_circuit()
        calls = []
        for call in [lambda: c.update_leaf(Index(0, calls), [1], 1, 2),
                     lambda: c.update_leaf(Index(0, calls), [1], 1, bogus=1),
                     lambda: c.update_leaf(Index(0, calls), [1])]:
            with self.assertRaises(TypeError):
                call()
        self.assertEqual(calls, [])

    def test_arguments_by_name_in_any_order(self):
        c = R(value_size=2)
        index = c.add_leaf(token="a", initial_timestamp=0.0, initial_value=[0.5, 0.25])
        self.assertEqual(index, 0)
        c.add_sum_product(target_token="t", sum_product=[[0]])
        c.update_leaf(timestamp=1.0, new_value=[0.25, 0.5], leaf_index=0)
        out = c.update()
        self.assertAlmostEqual(out["t"][0], 0.25)
        self.assertAlmostEqual(out["t"][1], 0.5)


def raise_error(error):
    def truth(self):
        raise error
    return truth


class Conversions(unittest.TestCase):
    def assert_refused(self, call, error_type, prefix=None, message=None):
        with self.assertRaises(error_type) as caught:
            call()
        text = str(caught.exception)
        if prefix is None:
            self.assertFalse(text.startswith("argument '"), text)
        else:
            self.assertTrue(text.startswith(f"argument '{prefix}': "), text)
        if message is not None:
            self.assertEqual(text, message)
        return caught.exception

    def test_size_accepted(self):
        for value, width in [(3, 3), (True, 1), (Index(2), 2)]:
            with self.subTest(value=value):
                c = R(value)
                c.add_leaf([0.5], 0.0, "a")
                c.add_sum_product([[0]], "t")
                self.assertEqual(len(c.update()["t"]), width)

    def test_size_refused(self):
        cases = [
            (-1, OverflowError, None),
            (2 ** 64, OverflowError, None),
            (3.0, TypeError, "value_size"),
            ("3", TypeError, "value_size"),
            (None, TypeError, "value_size"),
        ]
        for value, error_type, prefix in cases:
            with self.subTest(value=value):
                self.assert_refused(lambda: R(value), error_type, prefix)

    def test_leaf_index_through_index_protocol(self):
        c = fresh_circuit()
        c.update_leaf(Index(0), [0.25, 0.25], 1.0)
        self.assertAlmostEqual(c.update()["t"][0], 0.25)

    def test_cause_of_a_failed_conversion_is_kept(self):
        class Bad:
            def __index__(self):
                raise TypeError("inner") from KeyError("k")

        error = self.assert_refused(lambda: fresh_circuit().update_leaf(Bad(), [1], 1), TypeError,
                                    "leaf_index", "argument 'leaf_index': inner")
        self.assertIsInstance(error.__cause__, KeyError)

    def test_text(self):
        c = fresh_circuit()
        self.assertEqual(c.add_leaf([0.5], 0.0, StrSub("b")), 1)
        self.assert_refused(lambda: c.add_leaf([0.5], 0.0, 5), TypeError, "token",
                            "argument 'token': 'int' object cannot be cast as 'str'")
        self.assert_refused(lambda: c.add_leaf([0.5], 0.0, b"a"), TypeError, "token",
                            "argument 'token': 'bytes' object cannot be cast as 'str'")
        # A str that cannot be encoded as UTF-8 keeps the interpreter's own error.
        self.assert_refused(lambda: c.add_leaf([0.5], 0.0, "\ud800"), UnicodeEncodeError)

    def test_text_with_a_nul_reaches_an_error_message_whole(self):
        supported = ". Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient"
        cases = [
            # (semiring given, lower-cased name quoted in the message)
            ("log\x00prob", "log\x00prob"),
            ("LOG\x00Prob", "log\x00prob"),
            ("\x00", "\x00"),
            ("fuzzy\x00", "fuzzy\x00"),
        ]
        for given, quoted in cases:
            with self.subTest(semiring=given):
                with self.assertRaises(RuntimeError) as caught:
                    tavix.Tavix.compile("", semiring=given)
                self.assertEqual(str(caught.exception), "Unknown semiring '" + quoted + "'" + supported)

    def test_float(self):
        c = fresh_circuit()
        for value in [2, 2.5, Real(3.5), Index(4), 2 ** 53 + 1]:
            with self.subTest(value=value):
                c.update_leaf(0, [0.5, 0.5], value)  # unchanged value: accepted, no change
        self.assert_refused(lambda: c.update_leaf(0, [0.5], "1"), TypeError, "timestamp")
        self.assert_refused(lambda: c.update_leaf(0, [0.5], None), TypeError, "timestamp")
        self.assert_refused(lambda: c.update_leaf(0, [0.5], 10 ** 400), OverflowError)

    def test_flag(self):
        # Tavix.compile's `verbose` is a flag; with False nothing is printed.
        model = 'rain <- source("/rain", Probability).'
        for value in [False, numpy_like("bool_", truth=lambda self: False),
                      numpy_like("bool", truth=lambda self: False)]:
            with self.subTest(value=type(value).__name__):
                self.assertEqual(tavix.Tavix.compile(model, 1, value).get_names(), ["rain", "-rain"])
        refused = [
            (1, TypeError, "verbose", "argument 'verbose': 'int' object cannot be cast as 'bool'"),
            (None, TypeError, "verbose", "argument 'verbose': 'NoneType' object cannot be cast as 'bool'"),
            (numpy_like("bool_", module="other", truth=lambda self: False), TypeError, "verbose",
             "argument 'verbose': 'bool_' object cannot be cast as 'bool'"),
            (numpy_like("bool_"), TypeError, "verbose",
             "argument 'verbose': object of type 'bool_' does not define a '__bool__' conversion"),
            # The truth slot's own errors pass; only a TypeError gets the prefix.
            (numpy_like("bool_", truth=raise_error(ValueError("no truth"))), ValueError, None, "no truth"),
            (numpy_like("bool", truth=raise_error(TypeError("inner"))), TypeError, "verbose",
             "argument 'verbose': inner"),
        ]
        for value, error_type, prefix, message in refused:
            with self.subTest(value=value):
                self.assert_refused(lambda: tavix.Tavix.compile(model, 1, value), error_type, prefix, message)

    def test_list_of_floats(self):
        c = fresh_circuit()
        accepted = [([0.25, 0.25], 0.25), ((0.125, 0.125), 0.125), (range(1, 2), 1.0),
                    ([Real(0.5), 0.5], 0.5), ([1, True], 1.0)]
        for value, expected in accepted:
            with self.subTest(value=value):
                c.update_leaf(0, value, 1.0)
                self.assertAlmostEqual(c.update()["t"][0], expected)
        refused = [
            ("0.5", TypeError, "new_value", None),
            (5, TypeError, "new_value", "argument 'new_value': 'int' object cannot be cast as 'Sequence'"),
            ({0: 0.5}, TypeError, "new_value", "argument 'new_value': 'dict' object cannot be cast as 'Sequence'"),
            ((x for x in [0.5]), TypeError, "new_value", None),
            (["x"], TypeError, "new_value", None),
            ([None], TypeError, "new_value", None),
            ([10 ** 400], OverflowError, None, None),
            (BrokenIterable(), ValueError, None, "no iteration today"),
        ]
        for value, error_type, prefix, message in refused:
            with self.subTest(value=value):
                self.assert_refused(lambda: c.update_leaf(0, value, 1.0), error_type, prefix, message)
        self.assertEqual(c.update(), {})  # nothing was set by a refused call

    def test_sum_product(self):
        refused = [
            ("01", TypeError, "sum_product"),
            (["01"], TypeError, "sum_product"),
            ([0], TypeError, "sum_product"),
            ([[0.5]], TypeError, "sum_product"),
            ([["0"]], TypeError, "sum_product"),
            ([[-1]], OverflowError, None),
            ([[2 ** 64]], OverflowError, None),
            (5, TypeError, "sum_product"),
        ]
        for value, error_type, prefix in refused:
            with self.subTest(value=value):
                self.assert_refused(lambda: R.from_sum_product(1, value, "t"), error_type, prefix)
                c = fresh_circuit()
                self.assert_refused(lambda: c.add_sum_product(value, "u"), error_type, prefix)
        accepted = [((0,),), [range(2)], ([Index(1), 0],)]
        for value in accepted:
            with self.subTest(value=value):
                out = R.from_sum_product(1, value, "t").full_update()
                self.assertEqual(out, {"t": [0.0]})


if __name__ == "__main__":
    unittest.main()
