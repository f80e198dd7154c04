"""The module as the interpreter meets it: registration, identity, class
surface, doc strings and the fatal-error exception."""

import gc
import importlib
import sys
import unittest
import weakref

import tavix
from support import fatal_error, run_python

# Every class the module may register, in registration order.
CLASS_ORDER = [
    "Tavix", "ReactiveCircuit", "SharedVector", "ProbabilityWriter",
    "DensityWriter", "NumberWriter", "BooleanWriter", "CategoricalWriter",
]


class ModuleSurface(unittest.TestCase):
    def test_all_lists_the_classes_in_registration_order(self):
        self.assertEqual(tavix.__all__, CLASS_ORDER)
        for name in tavix.__all__:
            with self.subTest(name=name):
                self.assertIsInstance(getattr(tavix, name), type)

    def test_module_holds_exactly_the_classes(self):
        public = sorted(n for n in dir(tavix) if not n.startswith("_"))
        self.assertEqual(public, sorted(tavix.__all__))
        self.assertEqual(tavix.__doc__, "")

    def test_second_import_gives_the_same_module(self):
        first = sys.modules["tavix"]
        self.assertIs(importlib.import_module("tavix"), first)
        del sys.modules["tavix"]
        try:
            again = importlib.import_module("tavix")
            self.assertIs(again, first)
            self.assertIs(again.ReactiveCircuit, first.ReactiveCircuit)
        finally:
            sys.modules["tavix"] = first

    def test_sub_interpreter_import_is_refused(self):
        result = run_python("""
            import tavix
            try:
                import _testcapi
            except ImportError:
                print("no-testcapi")
                raise SystemExit(0)
            print(_testcapi.run_in_subinterp("import tavix"))
        """)
        if result.stdout.strip() == "no-testcapi":
            self.skipTest("_testcapi is not available")
        self.assertEqual(result.stdout.strip(), "-1")
        self.assertIn("ImportError", result.stderr)
        self.assertIn("sub-interpreters", result.stderr)


def one_object_of_each_class():
    model = tavix.Tavix.compile("""
        rain <- source("/rain", Probability).
        door <- source("/door", Boolean).
        temp <- source("/temp", Number).
        dist <- source("/dist", Density).
        {low, high} <- source("/load", Categorical).
    """)
    shared = model.make_timed_writer("/none", 1.0)
    model.stop_timed_writers()
    return {
        "Tavix": model,
        "ReactiveCircuit": tavix.ReactiveCircuit(1),
        "SharedVector": shared,
        "ProbabilityWriter": model.make_writer("/rain"),
        "DensityWriter": model.make_writer("/dist"),
        "NumberWriter": model.make_writer("/temp"),
        "BooleanWriter": model.make_writer("/door"),
        "CategoricalWriter": model.make_categorical_writer("/load"),
    }


# Each class's methods in table order: (name, static, takes arguments).
METHOD_TABLES = {
    "Tavix": [
        ("compile", True, True), ("get_reactive_circuit", False, False), ("read", False, True),
        ("make_writer", False, True), ("make_writer_for", False, True),
        ("make_categorical_writer", False, True), ("make_timed_writer", False, True),
        ("stop_timed_writers", False, False), ("get_names", False, False),
        ("get_frequencies", False, False), ("get_values", False, False),
        ("source_gradients_for", False, True), ("source_gradients", False, True),
        ("get_parameter_groups", False, False), ("fit_parameters", False, True),
    ],
    "ReactiveCircuit": [
        ("from_sum_product", True, True), ("add_leaf", False, True), ("update_leaf", False, True),
        ("add_sum_product", False, True), ("adapt", False, True), ("update", False, False),
        ("full_update", False, False), ("gradient_update", False, False),
        ("full_gradient_update", False, False), ("fit", False, True),
        ("lift_leaf", False, True), ("drop_leaf", False, True),
        ("to_dot", False, True), ("to_svg", False, True), ("to_combined_svg", False, True),
    ],
    "SharedVector": [("set", False, True), ("get", False, False)],
    "ProbabilityWriter": [("write", False, True)],
    "DensityWriter": [("write", False, True)],
    "NumberWriter": [("write", False, True)],
    "BooleanWriter": [("write", False, True)],
    "CategoricalWriter": [("write", False, True), ("n_categories", False, False),
                          ("value_size", False, False)],
}


class EveryClass(unittest.TestCase):
    def test_names_instantiation_and_subclassing(self):
        for name in CLASS_ORDER:
            cls = getattr(tavix, name)
            with self.subTest(cls=name):
                self.assertEqual(cls.__module__, "builtins")
                self.assertEqual(cls.__qualname__, name)
                self.assertIs(cls.__base__, object)
                with self.assertRaises(TypeError):
                    type("Sub", (cls,), {})
                if name != "ReactiveCircuit":
                    with self.assertRaises(TypeError):
                        cls()

    def test_method_tables_in_order_and_kind(self):
        for name, methods in METHOD_TABLES.items():
            cls = getattr(tavix, name)
            with self.subTest(cls=name):
                listed = [n for n in vars(cls) if not n.startswith("__")]
                self.assertEqual(listed, [m for m, _, _ in methods])
                for method, static, _ in methods:
                    self.assertEqual(isinstance(vars(cls)[method], staticmethod), static, method)

    def test_methods_without_arguments_refuse_one(self):
        objects = one_object_of_each_class()
        for name, methods in METHOD_TABLES.items():
            for method, _, takes_arguments in methods:
                if takes_arguments:
                    continue
                with self.subTest(method=f"{name}.{method}"):
                    with self.assertRaises(TypeError) as caught:
                        getattr(objects[name], method)(1)
                    self.assertIn("takes no arguments", str(caught.exception))

    def test_objects_carry_nothing_but_methods(self):
        for name, obj in one_object_of_each_class().items():
            with self.subTest(cls=name):
                self.assertIs(type(obj), getattr(tavix, name))
                with self.assertRaises(AttributeError):
                    obj.extra = 1
                with self.assertRaises(TypeError):
                    weakref.ref(obj)
                self.assertFalse(gc.is_tracked(obj))


class ClassSurface(unittest.TestCase):
    R = tavix.ReactiveCircuit

    def test_names_and_constructor_signature(self):
        self.assertEqual(self.R.__module__, "builtins")
        self.assertEqual(self.R.__qualname__, "ReactiveCircuit")
        self.assertEqual(self.R.__name__, "ReactiveCircuit")
        self.assertEqual(self.R.__text_signature__, "(value_size)")
        self.assertFalse(self.R.__doc__)  # a signature and no further text

    def test_method_signatures_and_docs(self):
        # Every method but Tavix.compile (its doc string is tested with compile)
        # has a text signature and no further doc text.
        T = tavix.Tavix
        cases = [
            (self.R, "from_sum_product", "(value_size, sum_product, target_token)"),
            (self.R, "add_leaf", "($self, initial_value, initial_timestamp, token)"),
            (self.R, "update_leaf", "($self, leaf_index, new_value, timestamp)"),
            (self.R, "add_sum_product", "($self, sum_product, target_token)"),
            (self.R, "update", "($self)"),
            (self.R, "full_update", "($self)"),
            (self.R, "to_dot", "($self, path)"),
            (self.R, "to_svg", "($self, path, keep_dot)"),
            (self.R, "to_combined_svg", "($self, path)"),
            (T, "get_reactive_circuit", "($self)"),
            (T, "read", "($self, receiver_idx, channel, invert)"),
            (T, "make_writer", "($self, channel)"),
            (T, "make_writer_for", "($self, source_name)"),
            (T, "make_categorical_writer", "($self, channel)"),
            (T, "make_timed_writer", "($self, channel, frequency)"),
            (T, "stop_timed_writers", "($self)"),
            (T, "get_names", "($self)"),
            (T, "get_frequencies", "($self)"),
            (T, "get_values", "($self)"),
            (T, "get_parameter_groups", "($self)"),
        ]
        for cls, name, signature in cases:
            with self.subTest(method=f"{cls.__name__}.{name}"):
                method = getattr(cls, name)
                self.assertEqual(method.__text_signature__, signature)
                self.assertFalse(method.__doc__)

    def test_from_sum_product_is_static(self):
        circuit = self.R(1).from_sum_product(1, [[0]], "t")
        self.assertIsInstance(circuit, self.R)

    def test_method_on_a_foreign_receiver_is_a_type_error(self):
        with self.assertRaises(TypeError):
            self.R.update(5)
        with self.assertRaises(TypeError):
            self.R.add_leaf(object(), [0.5], 0.0, "a")


class FatalErrorException(unittest.TestCase):
    def raise_fatal(self):
        return fatal_error(lambda: tavix.ReactiveCircuit(0))

    def test_derives_directly_from_base_exception(self):
        error = self.raise_fatal()
        self.assertNotIsInstance(error, Exception)
        self.assertIs(type(error).__bases__[0], BaseException)
        self.assertEqual(len(type(error).__bases__), 1)
        self.assertTrue(type(error).__doc__)
        self.assertEqual(error.args, ("value_size needs to be positive integer greater than 0!",))

    def test_one_type_kept_and_not_a_module_attribute(self):
        first, second = type(self.raise_fatal()), type(self.raise_fatal())
        self.assertIs(first, second)
        self.assertNotIn(first, [getattr(tavix, n) for n in dir(tavix)])

    def test_report_on_standard_error(self):
        result = run_python("""
            import tavix
            try:
                tavix.ReactiveCircuit.from_sum_product(1, [], "t")
            except BaseException as error:
                print(type(error).__name__, error.args[0])
        """)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("sum_product cannot be empty!", result.stdout)
        self.assertIn("'main'", result.stderr)
        self.assertIn("sum_product cannot be empty!", result.stderr)
        self.assertRegex(result.stderr, r"\.cc:\d+")

    def test_uncaught_fatal_error_ends_the_interpreter(self):
        result = run_python("""
            import tavix
            try:
                tavix.ReactiveCircuit(0)
            except Exception:
                print("caught")
            print("went on")
        """)
        self.assertNotEqual(result.returncode, 0)
        self.assertEqual(result.stdout, "")
        self.assertIn("value_size needs to be positive integer greater than 0!", result.stderr)


if __name__ == "__main__":
    unittest.main()
