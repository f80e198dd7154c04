"""Tavix.compile: the semiring names, the refusals, the verbose output and the
method surface of the Tavix class."""

import unittest

import tavix
from support import DEADLINE, RAIN, fatal_error, run_python, wait_for

# Two sources, each alone enough for the target. With both at 0.5 the
# target's stable models are {a, b}, {a, -b} and {-a, b}:
#   LogProb      0.25 + 0.25 + 0.25            = 0.75
#   MaxProduct   max(0.25, 0.25, 0.25)         = 0.25
#   Fuzzy        max(min(.5, .5), ...)         = 0.5
#   Boolean      every leaf 1.0 (0.5 > 0, 1 - 0.5 > 0), max of products = 1.0
#   ProbGradient 0.75, as LogProb
EITHER = """
a <- source("/a", Probability).
b <- source("/b", Probability).
alert if a.
alert if b.
alert -> target("/alert").
"""

def target_with_both_sources_at_half(name, semiring):
    model = tavix.Tavix.compile(EITHER, semiring=name)
    for channel in ("/a", "/b"):
        model.make_writer(channel).write([0.5], None)
    # The listeners apply the messages on their own threads.
    wait_for(lambda: all(abs(v[0] - expected) < 1e-9 for v, expected in zip(
        model.get_values(), LEAF_AT_HALF[semiring])), "the listeners")
    return model, model.get_reactive_circuit().full_update()["/alert"]


LEAF_AT_HALF = {
    "LogProb": [0.5] * 4, "MaxProduct": [0.5] * 4, "Fuzzy": [0.5] * 4,
    "Boolean": [1.0] * 4, "ProbGradient": [0.5] * 4,
}


class SemiringNames(unittest.TestCase):
    def test_every_accepted_spelling_selects_its_semiring(self):
        cases = [
            # (name given, semiring it must select)
            ("LogProb", "LogProb"), ("logprob", "LogProb"), ("LOG_PROB", "LogProb"),
            ("log_prob", "LogProb"), ("LoGpRoB", "LogProb"),
            ("MaxProduct", "MaxProduct"), ("max_product", "MaxProduct"), ("MAXPRODUCT", "MaxProduct"),
            ("Fuzzy", "Fuzzy"), ("FUZZY", "Fuzzy"),
            ("Boolean", "Boolean"), ("boolean", "Boolean"),
            ("ProbGradient", "ProbGradient"), ("prob_gradient", "ProbGradient"),
            ("PROB_GRADIENT", "ProbGradient"),
            (None, "LogProb"),
        ]
        expected_target = {"LogProb": 0.75, "MaxProduct": 0.25, "Fuzzy": 0.5,
                           "Boolean": 1.0, "ProbGradient": 0.75}
        for name, semiring in cases:
            with self.subTest(name=name):
                model, target = target_with_both_sources_at_half(name, semiring)
                self.assertAlmostEqual(target[0], expected_target[semiring], places=9)
                # Only ProbGradient carries one derivative per leaf (4 leaves).
                self.assertEqual(len(target), 5 if semiring == "ProbGradient" else 1)

    def test_left_out_semiring_is_log_prob(self):
        model = tavix.Tavix.compile(EITHER)
        for channel in ("/a", "/b"):
            model.make_writer(channel).write([0.5], None)
        wait_for(lambda: all(abs(v[0] - 0.5) < 1e-9 for v in model.get_values()), "the listeners")
        self.assertAlmostEqual(model.get_reactive_circuit().full_update()["/alert"][0], 0.75)

    def test_prob_gradient_derivatives_of_the_target(self):
        # alert = a*b + a*(-b) + (-a)*b: d/da = b + (-b) = 1, d/d(-a) = b = 0.5,
        # d/db = a + (-a) = 1, d/d(-b) = a = 0.5.
        _, target = target_with_both_sources_at_half("ProbGradient", "ProbGradient")
        for got, expected in zip(target, [0.75, 1.0, 0.5, 1.0, 0.5]):
            self.assertAlmostEqual(got, expected, places=9)

    def test_unrecognised_names_are_refused_before_the_model_is_read(self):
        template = "Unknown semiring '{}'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient"
        cases = [
            ("Log-Prob", "log-prob"),
            ("", ""),
            (" logprob", " logprob"),
            ("logprob ", "logprob "),
            ("Tropical", "tropical"),
            ("LOGPR\u00d6B", "logpr\u00d6b"),  # only ASCII letters are lowered
            ("prob-gradient", "prob-gradient"),
        ]
        for given, quoted in cases:
            with self.subTest(name=given):
                # A value_size that ProbGradient would refuse fatally, and a
                # model of garbage: neither is looked at.
                with self.assertRaises(RuntimeError) as caught:
                    tavix.Tavix.compile("not a model ((", 0, False, given)
                self.assertEqual(str(caught.exception), template.format(quoted))

    def test_prob_gradient_refuses_batching_with_the_fatal_error(self):
        for value_size in (0, 2, 7):
            with self.subTest(value_size=value_size):
                error = fatal_error(lambda: tavix.Tavix.compile(RAIN, value_size, semiring="ProbGradient"))
                self.assertEqual(
                    error.args,
                    (f"ProbGradient does not support batching (value_size must be 1, got {value_size})",))
        # Nothing was poisoned: the same call with 1 compiles.
        model = tavix.Tavix.compile(RAIN, 1, semiring="ProbGradient")
        self.assertEqual(model.get_names(), ["rain", "-rain"])


class CompileArguments(unittest.TestCase):
    def test_keywords_and_defaults(self):
        model = tavix.Tavix.compile(model=RAIN, value_size=3, verbose=False, semiring="fuzzy")
        self.assertEqual(model.get_values(), [[0.0] * 3, [1.0] * 3])
        # Only the model: value_size 1.
        self.assertEqual(tavix.Tavix.compile(RAIN).get_values(), [[0.0], [1.0]])

    def test_argument_refusals(self):
        cases = [
            (lambda: tavix.Tavix.compile(RAIN, 1, False, None, 5), TypeError,
             "Tavix.compile() takes from 1 to 4 positional arguments but 5 were given"),
            (lambda: tavix.Tavix.compile(), TypeError,
             "Tavix.compile() missing 1 required positional argument: 'model'"),
            (lambda: tavix.Tavix.compile(b"x"), TypeError,
             "argument 'model': 'bytes' object cannot be cast as 'str'"),
            (lambda: tavix.Tavix.compile(RAIN, semiring=3), TypeError,
             "argument 'semiring': 'int' object cannot be cast as 'str'"),
            (lambda: tavix.Tavix.compile(RAIN, verbose=1), TypeError,
             "argument 'verbose': 'int' object cannot be cast as 'bool'"),
            (lambda: tavix.Tavix.compile(RAIN, seminar="x"), TypeError,
             "Tavix.compile() got an unexpected keyword argument 'seminar'"),
            (lambda: tavix.Tavix.compile(RAIN, model=RAIN), TypeError,
             "Tavix.compile() got multiple values for argument 'model'"),
        ]
        for call, error_type, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(error_type) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_value_size_must_be_a_non_negative_integer(self):
        with self.assertRaises(OverflowError) as caught:
            tavix.Tavix.compile(RAIN, -1)
        self.assertFalse(str(caught.exception).startswith("argument"))
        with self.assertRaises(TypeError) as caught:
            tavix.Tavix.compile(RAIN, 1.0)
        self.assertTrue(str(caught.exception).startswith("argument 'value_size': "))

    def test_compile_lets_other_threads_run(self):
        # Compiles on several threads at once build independent models.
        import threading
        results = {}

        def compile_one(index):
            model = tavix.Tavix.compile(RAIN, index + 1)
            results[index] = model.get_values()

        threads = [threading.Thread(target=compile_one, args=(i,)) for i in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(DEADLINE)
        self.assertEqual(results, {i: [[0.0] * (i + 1), [1.0] * (i + 1)] for i in range(4)})


class VerboseOutput(unittest.TestCase):
    """The progress lines go to the process's standard output itself, not
    through sys.stdout: run in a child whose sys.stdout is a StringIO."""

    CHILD = """
        import io, sys
        import tavix
        model = sys.argv[1]
        verbose = sys.argv[2] == "1"
        sys.stdout = io.StringIO()
        tavix.Tavix.compile(model, verbose=verbose)
        captured = sys.stdout.getvalue()
        sys.stdout = sys.__stdout__
        sys.stdout.flush()
        sys.stderr.write("python-stdout:" + repr(captured))
    """

    def run_child(self, model, verbose):
        result = run_python(self.CHILD, model, "1" if verbose else "0", timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("python-stdout:''", result.stderr)  # nothing went through sys.stdout
        return result.stdout

    def test_progress_lines_of_a_model_with_target(self):
        out = self.run_child(RAIN, True)
        self.assertTrue(out.startswith("Compiling Tavix from program:\n" + RAIN + "\n"), out)
        for line in ("Setup 2 signals.\n", "Compiled Tavix for target alert into ASP:\n",
                     "Solved Tavix into a DNF with 1 clauses\n"):
            with self.subTest(line=line):
                self.assertIn(line, out)
        self.assertLess(out.index("Setup 2 signals."), out.index("Compiled Tavix for target"))
        self.assertLess(out.index("Compiled Tavix for target"), out.index("Solved Tavix into a DNF"))

    def test_model_without_target_prints_only_the_first_lines(self):
        model = 'rain <- source("/rain", Probability).'
        self.assertEqual(self.run_child(model, True),
                         "Compiling Tavix from program:\n" + model + "\nSetup 2 signals.\n")

    def test_quiet_by_default(self):
        self.assertEqual(self.run_child(RAIN, False), "")


class TavixSurface(unittest.TestCase):
    T = tavix.Tavix

    def test_class_doc_and_instantiation(self):
        self.assertEqual(self.T.__doc__,
                         "A Python wrapper for the high-level `Tavix` language compiler and runtime.")
        self.assertEqual(self.T.__module__, "builtins")
        with self.assertRaises(TypeError):
            self.T()
        with self.assertRaises(TypeError):
            type("Sub", (self.T,), {})

    def test_compile_doc_string(self):
        self.assertEqual(self.T.compile.__text_signature__,
                         "(model, value_size=1, verbose=False, semiring=None)")
        self.assertEqual(
            self.T.compile.__doc__,
            "Compiles a Tavix model string into a runtime instance.\n\n"
            "`semiring` selects the inference algebra.  Supported values (case-insensitive):\n"
            '`"LogProb"` (default), `"MaxProduct"`, `"Fuzzy"`, `"Boolean"`, `"ProbGradient"`.')

    def test_foreign_receiver(self):
        with self.assertRaises(TypeError):
            self.T.get_names(tavix.ReactiveCircuit(1))
        with self.assertRaises(TypeError):
            self.T.make_writer(tavix.ReactiveCircuit(1), "/rain")


if __name__ == "__main__":
    unittest.main()
