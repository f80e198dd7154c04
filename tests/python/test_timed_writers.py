"""Tavix.read, timed writers and SharedVector: which leaf a channel feeds,
what a timed writer starts with and sends, the frequency refusals, and
stopping (explicitly and by dropping the model)."""

import math
import os
import subprocess
import sys
import textwrap
import time
import unittest

import tavix
from support import RAIN, close, run_python, wait_for, wait_for_leaf


class ReadingChannels(unittest.TestCase):
    def test_read_then_timed_writer_feeds_the_leaf(self):
        model = tavix.Tavix.compile(RAIN)
        self.assertIsNone(model.read(0, "/custom", False))
        shared = model.make_timed_writer("/custom", 2.0)
        self.assertIsInstance(shared, tavix.SharedVector)
        self.assertEqual(shared.get(), [0.0])  # no leaf named "custom": value_size zeros
        shared.set([0.7])
        wait_for_leaf(model, 0, [0.7])
        self.assertAlmostEqual(model.get_reactive_circuit().full_update()["/alert"][0], 0.7)
        model.stop_timed_writers()

    def test_first_message_leaves_at_once(self):
        # A period of 1000 s: only the first message, sent as the thread
        # starts, can reach the leaf. No leaf is named "now", so the writer
        # starts with a zero, which the inverting listener turns into 1.0.
        model = tavix.Tavix.compile(RAIN)
        model.read(0, "/now", True)
        shared = model.make_timed_writer("/now", 1e-3)
        self.assertEqual(shared.get(), [0.0])
        wait_for_leaf(model, 0, [1.0])
        model.stop_timed_writers()

    def test_timed_writer_made_before_read_keeps_the_unheard_channel(self):
        model = tavix.Tavix.compile(RAIN)
        early = model.make_timed_writer("/late", 200.0)
        early.set([0.7])
        model.read(0, "/late", False)
        later = model.make_timed_writer("/late", 200.0)
        later.set([0.4])
        wait_for_leaf(model, 0, [0.4])
        # Give the early writer many periods: its messages go nowhere.
        time.sleep(0.2)
        self.assertTrue(close(model.get_values()[0], [0.4]))
        model.stop_timed_writers()

    def test_invert(self):
        cases = [
            # (semiring, invert, sent, leaf afterwards)
            ("Fuzzy", True, [0.2, 1.0], [0.8, 0.0]),
            ("LogProb", True, [0.2, 1.0], [0.8, 0.0]),
            ("Fuzzy", False, [0.2, 1.0], [0.2, 1.0]),
            ("MaxProduct", False, [0.2, 1.0], [0.2, 1.0]),
        ]
        for semiring, invert, sent, expected in cases:
            with self.subTest(semiring=semiring, invert=invert):
                model = tavix.Tavix.compile('a <- source("/a", Probability).', 2, semiring=semiring)
                model.read(receiver_idx=1, channel="/in", invert=invert)
                shared = model.make_timed_writer("/in", 100.0)
                shared.set(sent)
                wait_for_leaf(model, 1, expected)
                model.stop_timed_writers()

    def test_read_on_a_source_topic_redirects_only_later_writers(self):
        model = tavix.Tavix.compile(
            'a <- source("/a", Probability). b <- source("/b", Probability).')
        before = model.make_writer("/a")
        model.read(2, "/a", False)
        after = model.make_writer("/a")
        after.write([0.3], None)
        wait_for_leaf(model, 2, [0.3])  # leaf b
        before.write([0.6], None)
        wait_for_leaf(model, 0, [0.6])  # leaf a, and its complement
        wait_for_leaf(model, 1, [0.4])

    def test_messages_for_a_missing_leaf_are_skipped(self):
        model = tavix.Tavix.compile(RAIN)
        circuit = model.get_reactive_circuit()
        model.read(2, "/extra", False)  # the circuit has leaves 0 and 1 only
        shared = model.make_timed_writer("/extra", 200.0)
        shared.set([0.5])
        time.sleep(0.05)
        # The listener and the circuit went on; a leaf added later is fed.
        self.assertEqual(circuit.add_leaf([0.0], 0.0, "late"), 2)
        wait_for_leaf(model, 2, [0.5])
        self.assertEqual(model.get_names(), ["rain", "-rain", "late"])
        model.stop_timed_writers()

    def test_receiver_index_beyond_any_circuit(self):
        model = tavix.Tavix.compile(RAIN)
        model.read(2 ** 40, "/far", False)
        shared = model.make_timed_writer("/far", 200.0)
        shared.set([0.5])
        time.sleep(0.05)
        model.stop_timed_writers()
        # Nothing was fed and nothing was poisoned.
        self.assertEqual(model.get_values(), [[0.0], [1.0]])
        self.assertEqual(model.get_reactive_circuit().full_update(), {"/alert": [0.0]})

    def test_read_argument_refusals(self):
        model = tavix.Tavix.compile(RAIN)
        cases = [
            (lambda: model.read(-1, "/x", False), OverflowError, None),
            (lambda: model.read(2 ** 64, "/x", False), OverflowError, None),
            (lambda: model.read(0.0, "/x", False), TypeError, "argument 'receiver_idx': "),
            (lambda: model.read(0, 5, False), TypeError, "argument 'channel': 'int' object cannot be cast as 'str'"),
            (lambda: model.read(0, "/x", 1), TypeError, "argument 'invert': 'int' object cannot be cast as 'bool'"),
            (lambda: model.read(0, "/x"), TypeError,
             "Tavix.read() missing 1 required positional argument: 'invert'"),
            (lambda: model.read(), TypeError,
             "Tavix.read() missing 3 required positional arguments: 'receiver_idx', 'channel', and 'invert'"),
        ]
        for call, error_type, message in cases:
            with self.subTest(message=message, error=error_type.__name__):
                with self.assertRaises(error_type) as caught:
                    call()
                if message is not None:
                    self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))


class TimedWriters(unittest.TestCase):
    def test_timed_writer_on_a_source_topic(self):
        model = tavix.Tavix.compile(RAIN)
        shared = model.make_timed_writer("/rain", 50.0)
        self.assertEqual(shared.get(), [0.0])  # leaf "rain", as a probability
        shared.set([0.6])
        wait_for_leaf(model, 0, [0.6])
        wait_for_leaf(model, 1, [0.4])
        self.assertAlmostEqual(model.get_reactive_circuit().full_update()["/alert"][0], 0.6)
        model.stop_timed_writers()

    def test_initial_contents_from_the_leaf_named_by_the_channel(self):
        # Rule parameter leaves: no listener feeds them, so what the timed
        # writers send changes nothing while the cases run.
        model = tavix.Tavix.compile(
            'rain <- source("/rain", Probability). wet <- P(0.25) if rain. wet -> target("/wet").', 3)
        model.get_reactive_circuit().update_leaf(2, [0.1, 0.2, 0.3], 1.0)  # wet_cause_0
        cases = [
            ("/wet_cause_0", [0.1, 0.2, 0.3]),
            ("wet_cause_0", [0.1, 0.2, 0.3]),
            ("/-wet_cause_0", [0.75, 0.75, 0.75]),
            ("-wet_cause_0", [0.75, 0.75, 0.75]),
            ("//-wet_cause_0", [0.0, 0.0, 0.0]),  # only one slash is removed
            ("/nothing", [0.0, 0.0, 0.0]),
        ]
        for channel, expected in cases:
            with self.subTest(channel=channel):
                self.assertTrue(close(model.make_timed_writer(channel, 1.0).get(), expected, 1e-12))
        model.stop_timed_writers()

    def test_initial_contents_under_prob_gradient_are_the_stored_vector(self):
        model = tavix.Tavix.compile(RAIN, semiring="ProbGradient")
        self.assertEqual(model.make_timed_writer("/-rain", 1.0).get(), [1.0, 0.0, 1.0])
        model.stop_timed_writers()

    def test_frequency_refusals(self):
        # A frequency without a period: the text of the conversion that
        # failed, whole, and neither the argument nor the value.
        negative = "cannot convert float seconds to Duration: value is negative"
        too_big = "cannot convert float seconds to Duration: value is either too big or NaN"
        cases = [
            (0.0, too_big),  # a period of 1/0 = inf
            (0, too_big),
            (math.nan, too_big),
            (5e-20, too_big),  # a period of 2e19 s, beyond 2^64 s
            (2.0 ** -64, too_big),  # exactly 2^64 s
            (-1.0, negative),
            (-0.0, negative),
            (-1e-30, negative),
            (-math.inf, negative),
        ]
        model = tavix.Tavix.compile(RAIN)
        for frequency, message in cases:
            with self.subTest(frequency=frequency):
                with self.assertRaises(ValueError) as caught:
                    model.make_timed_writer("/rain", frequency)
                self.assertIs(type(caught.exception), ValueError)
                self.assertEqual(str(caught.exception), message)
        # The model is usable and nothing was started.
        self.assertIsNone(model.stop_timed_writers())
        self.assertEqual(model.make_timed_writer("/rain", 1e-19).get(), [0.0])  # 1e19 s fits
        self.assertEqual(model.make_timed_writer("/rain", math.nextafter(2.0 ** -64, 1.0)).get(), [0.0])
        model.stop_timed_writers()

    def test_frequency_argument_refusals(self):
        model = tavix.Tavix.compile(RAIN)
        with self.assertRaises(TypeError) as caught:
            model.make_timed_writer("/rain", "fast")
        self.assertTrue(str(caught.exception).startswith("argument 'frequency': "))
        with self.assertRaises(TypeError) as caught:
            model.make_timed_writer(None, 1.0)
        self.assertEqual(str(caught.exception), "argument 'channel': 'NoneType' object cannot be cast as 'str'")
        self.assertEqual(model.make_timed_writer("/rain", 2).get(), [0.0])  # an int frequency is a float
        model.stop_timed_writers()

    def test_frequency_with_a_zero_period_sends_until_stopped(self):
        # inf, and 1e10 whose 0.1 ns rounds to no pause at all.
        for frequency in (math.inf, 1e10):
            with self.subTest(frequency=frequency):
                model = tavix.Tavix.compile(RAIN)
                model.read(0, "/fast", False)
                shared = model.make_timed_writer("/fast", frequency)
                shared.set([0.9])
                wait_for_leaf(model, 0, [0.9])
                self.assertIsNone(model.stop_timed_writers())

    def test_stopping(self):
        model = tavix.Tavix.compile(RAIN)
        self.assertIsNone(model.stop_timed_writers())  # none running
        shared = model.make_timed_writer("/rain", 100.0)
        self.assertIsNone(model.stop_timed_writers())
        self.assertIsNone(model.stop_timed_writers())  # again: nothing left
        # The shared vector outlives its writer.
        shared.set([])
        self.assertEqual(shared.get(), [])
        shared.set((0.5, 2))
        self.assertEqual(shared.get(), [0.5, 2.0])

    def test_stopped_writer_sends_no_more(self):
        model = tavix.Tavix.compile(RAIN)
        shared = model.make_timed_writer("/rain", 200.0)
        shared.set([0.3])
        wait_for_leaf(model, 0, [0.3])
        model.stop_timed_writers()
        shared.set([0.8])
        time.sleep(0.1)
        self.assertTrue(close(model.get_values()[0], [0.3]))

    def test_threads_end_on_stop_and_on_drop(self):
        # The writer object keeps the source's listener thread alive, so the
        # count returns exactly to `base` once the three timed writers are
        # gone. A joined thread may linger in /proc for a moment while the
        # kernel tears it down, hence the polling.
        code = """
            import os, sys, time, tavix
            def tasks():
                return len(os.listdir("/proc/self/task"))
            model = tavix.Tavix.compile('rain <- source("/rain", Probability).')
            writer = model.make_writer("/rain")
            base = tasks()
            vectors = [model.make_timed_writer("/t%d" % i, 1000.0) for i in range(3)]
            during = tasks()
            if sys.argv[1] == "stop":
                model.stop_timed_writers()
            else:
                del model
            deadline = time.monotonic() + 10.0
            while tasks() != base and time.monotonic() < deadline:
                time.sleep(0.01)
            vectors[0].set([1.0])
            print(during - base, tasks() - base, vectors[0].get())
        """
        for how in ("stop", "drop"):
            with self.subTest(how=how):
                result = run_python(code, how, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "3 0 [1.0]\n")

    def test_dropping_the_model_stops_its_writers(self):
        model = tavix.Tavix.compile(RAIN)
        circuit = model.get_reactive_circuit()
        writer = model.make_writer("/rain")  # keeps the listener of /rain running
        shared = model.make_timed_writer("/rain", 200.0)
        shared.set([0.3])
        wait_for(lambda: close(circuit.full_update().get("/alert", []), [0.3]), "the timed writer")
        del model
        shared.set([0.8])
        time.sleep(0.1)
        self.assertEqual(circuit.update(), {})  # nothing arrived after the drop
        writer.write([0.6], None)  # the listener itself still runs
        wait_for(lambda: close(circuit.update().get("/alert", []), [0.6]), "the writer")


class ListenerThreads(unittest.TestCase):
    def test_a_refused_message_is_skipped_and_told_once_per_channel(self):
        # A leaf refuses an empty vector under ProbGradient and a width other
        # than 1 or value_size: the listener skips such a message, says so
        # once per channel on standard error, and goes on.
        code = """
            import sys, time, tavix
            topic, semiring, value_size, writes, last = sys.argv[1], sys.argv[2], int(sys.argv[3]), eval(sys.argv[4]), eval(sys.argv[5])
            model = tavix.Tavix.compile('rain <- source("%s", Probability).' % topic, value_size, semiring=semiring)
            writer = model.make_writer(topic)
            for values in writes:
                writer.write(values, None)
            deadline = time.monotonic() + 10.0
            while model.get_values()[0][:len(last)] != last and time.monotonic() < deadline:
                time.sleep(0.005)
            print(model.get_values()[0][:len(last)])
        """
        cases = [
            # (topic, semiring, value_size, writes, leaf "rain" afterwards)
            ("/rain", "ProbGradient", 1, [[], [], [0.25], []], [0.25]),
            ("/wet", "Fuzzy", 2, [[0.1, 0.2, 0.3], [], [0.5, 0.75], [0.1, 0.2, 0.3]], [0.5, 0.75]),
            ("/dry", "Fuzzy", 2, [[1.0, 1.0, 1.0, 1.0], [0.5]], [0.5]),  # one entry stands for every slot
        ]
        for topic, semiring, value_size, writes, last in cases:
            with self.subTest(semiring=semiring):
                result = run_python(code, topic, semiring, str(value_size), repr(writes), repr(last))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, repr(last) + "\n")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 1, result.stderr)
                self.assertTrue(lines[0].startswith(
                    "tavix: skipping messages on channel '%s' that its leaves refuse: " % topic), lines[0])

    def test_listeners_fit_under_an_address_space_limit(self):
        # Each listener thread reserves a 2 MiB stack, so 64 MiB of address
        # space beyond what the process has hold about 30 of them (with the
        # 8 MiB of a default stack, 8). The start that finds no room raises
        # the fatal-error exception from a refusal: the message is the fixed
        # text, the reason goes to standard error, and no lock is poisoned,
        # so the model goes on working once there is room again. One malloc
        # arena for every thread: an arena made by a thread as it starts
        # reserves 64 MiB of address space, at a moment nobody controls.
        code = """
            import resource, tavix
            def size():
                with open("/proc/self/status") as status:
                    for line in status:
                        if line.startswith("VmSize:"):
                            return int(line.split()[1]) * 1024
            model = tavix.Tavix.compile('rain <- source("/rain", Probability).')
            names = model.get_names()
            soft, hard = resource.getrlimit(resource.RLIMIT_AS)
            limit = size() + (64 << 20)
            if hard != resource.RLIM_INFINITY and hard < limit:
                print("no room to set the limit")
                raise SystemExit(0)
            resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
            started, error = 0, None
            try:
                while started < 200:
                    model.read(0, "/c%d" % started, False)
                    started += 1
            except BaseException as caught:
                error = caught
            resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            print(started >= 20, type(error).__name__, error.args if error else None)
            model.read(0, "/after", False)
            print(model.get_names() == names, model.make_writer("/rain") is not None)
        """
        result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                                timeout=120, env={**os.environ, "MALLOC_ARENA_MAX": "1"})
        self.assertEqual(result.returncode, 0, result.stderr)
        if result.stdout == "no room to set the limit\n":
            self.skipTest("the address-space limit of this process is already lower")
        self.assertEqual(result.stdout, "True FatalError ('failed to spawn thread',)\nTrue True\n")
        self.assertIn("could not start thread 'listen_read /c", result.stderr)


class SharedVectorSurface(unittest.TestCase):
    def test_class_and_refusals(self):
        cls = tavix.SharedVector
        self.assertEqual(cls.__doc__, "A wrapper around a shared, mutable `Vector` for timed writers.")
        self.assertEqual(cls.set.__text_signature__, "($self, value)")
        self.assertEqual(cls.get.__text_signature__, "($self)")
        with self.assertRaises(TypeError):
            cls()
        model = tavix.Tavix.compile(RAIN)
        shared = model.make_timed_writer("/none", 1.0)
        model.stop_timed_writers()
        cases = [
            (lambda: shared.set("0.5"), "argument 'value': "),
            (lambda: shared.set(0.5), "argument 'value': 'float' object cannot be cast as 'Sequence'"),
            (lambda: shared.set([0.5, "x"]), "argument 'value': "),
            (lambda: shared.set(), "SharedVector.set() missing 1 required positional argument: 'value'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
        self.assertEqual(shared.get(), [0.0])  # the refused sets changed nothing


if __name__ == "__main__":
    unittest.main()
