"""ReactiveCircuit export: the DOT text, SVG pictures rendered by Graphviz's
dot and gvpack, the files they leave, and how failures reach Python."""

import contextlib
import errno
import itertools
import os
import pathlib
import signal
import stat
import tempfile
import threading
import unittest
import xml.etree.ElementTree as ElementTree

import tavix
from support import DEADLINE, RAIN, close, releases_interpreter_lock, wait_for

R = tavix.ReactiveCircuit

HEAD = ('digraph ReactiveCircuit {\n'
        '    node [color="chartreuse3" margin=0 penwidth=2];\n'
        '    edge [color="gray25" penwidth=2];\n')

# two_targets(): node 0 is /a with rows L0·L1 and L1, node 1 is /b with the
# row L2·L0 (factors in first-use order: L2, then L0).
TWO_TARGETS_DOT = (HEAD
                   + '    0 [shape="circle" label="P(/a) = ΣΠ\\nL0 L1"];\n'
                   + '    1 [shape="circle" label="P(/b) = ΣΠ\\nL2 L0"];\n'
                   + '}\n')
TWO_TARGETS_TABLES = (
    'digraph AlgebraicCircuit {\n  node [shape=record];\n'
    '  matrix [label="{L0·L1 | L1}" shape=record];\n}\n'
    'digraph AlgebraicCircuit {\n  node [shape=record];\n'
    '  matrix [label="{L2·L0}" shape=record];\n}\n')

NOT_STARTED = "could not be started: No such file or directory (os error 2)"

# A stand-in for dot and gvpack: notes its name in the log, prints each
# argument on a line of its own and complains on standard error, which is no
# failure while it exits with status 0.
FAKE = """#!/bin/sh
echo "${0##*/}" >> "%s"
printf '%%s\\n' "$@"
echo "complaint" >&2
"""

# Stand-ins that fail: one exits with an error and says why on standard
# error (the first line that holds text is the one reported), one kills
# itself; both print on standard output first, which must not reach a file.
FAILS = """#!/bin/sh
echo printed
printf '\\n  \\nError: cannot read %s  \\nsecond line\\n' "$2" >&2
exit 3
"""
# A stand-in that reports an error and exits with status 0 all the same, as
# gvpack does when it cannot read one of its graphs; a warning comes first.
REPORTS_ERROR = """#!/bin/sh
echo printed
printf 'Warning: ignored\\nError: cannot read %s  \\nsecond line\\n' "$2" >&2
"""
# A stand-in that warns at length, more than is kept of standard error,
# before the line that says what failed.
WARNS_AT_LENGTH = """#!/bin/sh
echo printed
i=0
while [ $i -lt 300 ]; do echo "Warning: line $i of many" >&2; i=$((i+1)); done
printf 'Error: cannot read %s\\n' "$2" >&2
exit 1
"""
# A stand-in that succeeds without printing anything.
SILENT = """#!/bin/sh
exit 0
"""
KILLS_ITSELF = """#!/bin/sh
echo printed
kill -KILL $$
"""
# A stand-in that never ends: it notes its process id, and becomes a sleep
# that keeps that id (and the output pipes) until the test ends it.
HANGS = """#!/bin/sh
echo $$ > "%s"
exec sleep 600
"""
PACKS = """#!/bin/sh
echo packed
"""


def setUpModule():
    # Under a sanitizer its runtime is preloaded into this interpreter; the
    # programs these tests start (Graphviz, stand-in scripts) are not built
    # for it and must not load it.
    preload = os.environ.pop("LD_PRELOAD", None)
    if preload is not None:
        unittest.addModuleCleanup(os.environ.__setitem__, "LD_PRELOAD", preload)


def two_targets():
    circuit = R(1)
    for index in range(3):
        circuit.add_leaf([0.5], 0.0, f"l{index}")
    circuit.add_sum_product([[0, 1], [1]], "/a")
    circuit.add_sum_product([[2, 0]], "/b")
    return circuit


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def svg_root(path):
    root = ElementTree.parse(path).getroot()
    return root.tag.rpartition("}")[2]


def svg_texts(path):
    root = ElementTree.parse(path).getroot()
    return [element.text for element in root.iter() if element.tag.endswith("}text")]


@contextlib.contextmanager
def search_path(folder, then_the_system=False):
    """PATH holds only `folder` while the block runs or, with
    `then_the_system`, starts with it, so that the system's programs (sleep
    for a stand-in) are still found after it."""
    old = os.environ.get("PATH")
    os.environ["PATH"] = folder + os.pathsep + old if then_the_system and old is not None else folder
    try:
        yield
    finally:
        if old is None:
            del os.environ["PATH"]
        else:
            os.environ["PATH"] = old


class BytesPath:
    """An os.PathLike object whose path is bytes."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


class InThread:
    """Runs `call` on a thread of its own and keeps what it returned or raised."""

    def __init__(self, call):
        self.result = None
        self.error = None
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run, args=(call,))
        self.thread.start()

    def run(self, call):
        try:
            self.result = call()
        except BaseException as error:  # handed to the test to look at
            self.error = error
        finally:
            self.done.set()


@contextlib.contextmanager
def working_folder(folder):
    old = os.getcwd()
    os.chdir(folder)
    try:
        yield
    finally:
        os.chdir(old)


def wait_until_opening_fifo(test, native_id, done):
    """Waits until the thread of `native_id` waits in the kernel for a reader
    of a FIFO, or until done() (it has ended); skips `test` on a kernel that
    does not show where a thread waits."""
    seen = set()

    def waiting():
        if done():
            return True
        try:
            with open(f"/proc/self/task/{native_id}/wchan") as file:
                where = file.read()
        except FileNotFoundError:  # the thread is ending
            return False
        seen.add(where)
        return where == "wait_for_partner"

    try:
        wait_for(waiting, "the export to wait for a reader of the FIFO")
    except AssertionError:
        # "0" is all a kernel shows that hides where threads wait.
        if seen <= {"0"}:
            test.skipTest("the kernel does not show where a thread waits")
        raise


class Files(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)

    def path(self, name):
        return os.path.join(self.folder.name, name)

    def listing(self):
        return sorted(os.listdir(self.folder.name))

    def stand_ins(self, scripts):
        """A folder holding a script per program name; returns the folder."""
        bin_folder = tempfile.TemporaryDirectory()
        self.addCleanup(bin_folder.cleanup)
        for name, text in scripts.items():
            script = os.path.join(bin_folder.name, name)
            with open(script, "w") as file:
                file.write(text)
            os.chmod(script, stat.S_IRWXU)
        return bin_folder.name

    def fake_graphviz(self, programs=("dot", "gvpack")):
        """A folder of stand-ins; returns it and the path of their log."""
        logs = tempfile.TemporaryDirectory()
        self.addCleanup(logs.cleanup)
        log = os.path.join(logs.name, "runs.log")
        return self.stand_ins({name: FAKE % log for name in programs}), log

    def assert_values(self, actual, expected):
        self.assertEqual(sorted(actual), sorted(expected))
        for token, values in expected.items():
            self.assertTrue(close(actual[token], values), f"{token}: {actual[token]} != {values}")

    def runs(self, log):
        return read(log).split() if os.path.exists(log) else []


class DotText(Files):
    def test_to_dot_writes_the_text_and_replaces_the_file(self):
        circuit = two_targets()
        path = self.path("graph.dot")
        with open(path, "w") as file:
            file.write("x" * 4096)
        self.assertIsNone(circuit.to_dot(path))
        self.assertEqual(read(path), TWO_TARGETS_DOT)
        circuit.add_sum_product([], "/c")  # a node without rows or factors
        circuit.to_dot(path=path)
        self.assertEqual(read(path), TWO_TARGETS_DOT[:-2]
                         + '    2 [shape="circle" label="P(/c) = ΣΠ\\n"];\n}\n')
        self.assertEqual(self.listing(), ["graph.dot"])

    def test_empty_circuit(self):
        R(3).to_dot(self.path("empty.dot"))
        self.assertEqual(read(self.path("empty.dot")), HEAD + "}\n")

    def test_compiled_circuit(self):
        circuit = tavix.Tavix.compile(RAIN).get_reactive_circuit()
        circuit.to_dot(self.path("rain.dot"))
        text = read(self.path("rain.dot"))
        self.assertTrue(text.startswith(HEAD + '    0 [shape="circle" label="P(/alert) = ΣΠ\\n'), text)
        self.assertTrue(text.endswith('"];\n}\n'), text)

    def test_after_lifts_that_reuse_freed_slots(self):
        # t = A·B + C over leaves A = 0, B = 1, C = 2, all in one root node 0.
        circuit = R(1)
        for p, name in [(0.5, "A"), (0.25, "B"), (0.5, "C")]:
            circuit.add_leaf([p], 0.0, name)
        circuit.add_sum_product([[0, 1], [2]], "t")
        circuit.update()
        # Lifting A out of the root: new root 1 (edge 0 to node 0, removed
        # again), node 2 = C, node 3 = B; node 1 = A·node3 + node2 with
        # node 3 on the reused edge 0 and node 2 on edge 1; node 0 goes.
        circuit.lift_leaf(0)
        circuit.update()  # edge 0 holds ln 0.25, edge 1 ln 0.5
        # Again: the new root takes the freed node 0 and edge 2; node 4
        # (over node 2 by edge 3) and node 5 (over node 3 by edge 4) copy
        # the rows of node 1, which goes; node 0 reaches node 5 by the freed
        # edge 2 and node 4 by the new edge 5, both still unwritten.
        circuit.lift_leaf(0)
        path = self.path("lifted.dot")
        circuit.to_dot(path)
        nodes = (HEAD
                 + '    0 [shape="circle" label="P(t) = ΣΠ\\nL0 M2 M5"];\n'
                 + '    2 [shape="circle" label="P() = ΣΠ\\nL2"];\n'
                 + '    3 [shape="circle" label="P() = ΣΠ\\nL1"];\n'
                 + '    4 [shape="circle" label="P() = ΣΠ\\nM3"];\n'
                 + '    5 [shape="circle" label="P() = ΣΠ\\nM4"];\n')
        self.assertEqual(read(path), nodes
                         + '    0 -> 5 [label="M2=-inf" decorate="true"];\n'
                         + '    4 -> 2 [label="M3=-0.69" decorate="true"];\n'
                         + '    5 -> 3 [label="M4=-1.39" decorate="true"];\n'
                         + '    0 -> 4 [label="M5=-inf" decorate="true"];\n'
                         + '}\n')
        self.assert_values(circuit.update(), {"t": [0.625]})  # 0.5·0.25 + 0.5
        circuit.to_dot(path)
        self.assertEqual(read(path), nodes
                         + '    0 -> 5 [label="M2=-1.39" decorate="true"];\n'
                         + '    4 -> 2 [label="M3=-0.69" decorate="true"];\n'
                         + '    5 -> 3 [label="M4=-1.39" decorate="true"];\n'
                         + '    0 -> 4 [label="M5=-0.69" decorate="true"];\n'
                         + '}\n')

    def test_refusals(self):
        cases = [
            (lambda c: c.to_dot(self.path("a\0b")), ValueError, "embedded null byte"),
            (lambda c: c.to_svg(self.path("a\0b"), True), ValueError, "embedded null byte"),
            (lambda c: c.to_combined_svg(self.path("a\0b")), ValueError, "embedded null byte"),
            (lambda c: c.to_dot(b"a\0b"), ValueError, "embedded null byte"),
        ]
        circuit = two_targets()
        for call, error_type, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(error_type) as caught:
                    call(circuit)
                self.assertIs(type(caught.exception), error_type)
                self.assertEqual(str(caught.exception), message)
        self.assertEqual(self.listing(), [])

    def test_os_errors_are_the_ones_python_raises(self):
        # The subclass of the errno and the file's name, in the type it was
        # given in, as open() raises them for the same path; the system's
        # text, though, carries the code: "... (os error 2)".
        with open(self.path("plain"), "w"):
            pass
        circuit = two_targets()
        missing = self.path("missing/g.svg")
        enoent = "No such file or directory (os error 2)"
        cases = [
            # (what, call, the file that fails, its type, errno, strerror)
            ("missing folder", lambda: circuit.to_dot(missing), missing,
             FileNotFoundError, 2, enoent),
            ("a folder", lambda: circuit.to_dot(self.folder.name), self.folder.name,
             IsADirectoryError, 21, "Is a directory (os error 21)"),
            ("below a file", lambda: circuit.to_svg(self.path("plain/g.svg"), False), self.path("plain/g.svg"),
             NotADirectoryError, 20, "Not a directory (os error 20)"),
            # The DOT file of its own is the one that fails.
            ("DOT file kept", lambda: circuit.to_svg(missing, True), missing + ".dot",
             FileNotFoundError, 2, enoent),
            ("combined", lambda: circuit.to_combined_svg(missing), missing,
             FileNotFoundError, 2, enoent),
            ("Path", lambda: circuit.to_dot(pathlib.Path(missing)), missing,
             FileNotFoundError, 2, enoent),
            ("bytes", lambda: circuit.to_dot(os.fsencode(missing)), os.fsencode(missing),
             FileNotFoundError, 2, enoent),
            ("bytes, DOT file kept", lambda: circuit.to_svg(os.fsencode(missing), True),
             os.fsencode(missing) + b".dot", FileNotFoundError, 2, enoent),
            ("bytes Path-like", lambda: circuit.to_combined_svg(BytesPath(os.fsencode(missing))),
             os.fsencode(missing), FileNotFoundError, 2, enoent),
            ("empty", lambda: circuit.to_dot(""), "", FileNotFoundError, 2, enoent),
            ("empty bytes", lambda: circuit.to_svg(b"", False), b"", FileNotFoundError, 2, enoent),
            ("empty, combined", lambda: circuit.to_combined_svg(""), "", FileNotFoundError, 2, enoent),
        ]
        if os.path.exists("/dev/full"):
            # Opened, then every write fails.
            no_space = "No space left on device (os error 28)"
            cases += [
                ("full", lambda: circuit.to_dot("/dev/full"), "/dev/full", OSError, 28, no_space),
                ("full, svg", lambda: circuit.to_svg("/dev/full", False), "/dev/full", OSError, 28, no_space),
                ("full, combined", lambda: circuit.to_combined_svg(b"/dev/full"), b"/dev/full",
                 OSError, 28, no_space),
            ]
        for what, call, failed, error_type, code, text in cases:
            with self.subTest(what):
                with self.assertRaises(OSError) as python:
                    with open(failed, "w") as file:
                        file.write(TWO_TARGETS_DOT)
                with self.assertRaises(OSError) as caught:
                    call()
                error = caught.exception
                self.assertIs(type(error), error_type)
                self.assertIs(type(error), type(python.exception))
                self.assertEqual(error.errno, code)
                self.assertEqual(error.strerror, text)
                self.assertIs(type(error.filename), type(failed))
                self.assertEqual(error.filename, failed)
                self.assertEqual(str(error), f"[Errno {code}] {text}: {failed!r}")
        self.assertEqual(self.listing(), ["plain"])

    def test_paths_like_python_takes_them(self):
        # str, bytes and os.PathLike objects, in the file system's encoding.
        bin_folder, _ = self.fake_graphviz()
        circuit = two_targets()
        name = "gr\udcffph"  # an undecodable byte, as os.listdir gives it back
        cases = [
            ("Path", lambda p: circuit.to_dot(pathlib.Path(p)), "dot"),
            ("bytes", lambda p: circuit.to_dot(os.fsencode(p)), "dot"),
            ("undecodable", lambda p: circuit.to_dot(p + name), "dot"),
            ("svg Path", lambda p: circuit.to_svg(pathlib.Path(p), True), "svg"),
            ("combined Path", lambda p: circuit.to_combined_svg(pathlib.PurePosixPath(p)), "combined"),
        ]
        with search_path(bin_folder):
            for what, call, kind in cases:
                with self.subTest(what):
                    path = self.path(what.replace(" ", "-"))
                    self.assertIsNone(call(path))
                    if what == "undecodable":
                        path += name
                    if kind == "dot":
                        self.assertEqual(read(path), TWO_TARGETS_DOT)
                    elif kind == "svg":
                        self.assertEqual(read(path + ".dot"), TWO_TARGETS_DOT)
                        self.assertEqual(read(path), f"-Tsvg\n{path}.dot\n")
                    else:
                        self.assertEqual(read(path), f"-Tsvg\n{path}\n")
        with self.assertRaises(FileNotFoundError) as caught:
            circuit.to_dot(pathlib.Path(self.path("missing/g.dot")))
        self.assertEqual(caught.exception.filename, self.path("missing/g.dot"))

    def test_argument_errors(self):
        circuit = two_targets()
        with self.assertRaisesRegex(TypeError, "^argument 'path': expected str, bytes or os.PathLike object, not int$"):
            circuit.to_dot(1)
        with self.assertRaisesRegex(TypeError, "^argument 'keep_dot': "):
            circuit.to_svg(self.path("g.svg"), "yes")
        with self.assertRaises(TypeError):
            circuit.to_svg(self.path("g.svg"))
        self.assertEqual(self.listing(), [])

    def test_export_releases_the_interpreter_lock(self):
        circuit = two_targets()
        self.assertTrue(releases_interpreter_lock(lambda: circuit.to_dot(self.path("g.dot"))))


class Svg(Files):
    """The real Graphviz programs, installed by the set-up."""

    def test_to_svg_keeping_the_dot_file(self):
        two_targets().to_svg(self.path("graph.svg"), True)
        self.assertEqual(self.listing(), ["graph.svg", "graph.svg.dot"])
        self.assertEqual(read(self.path("graph.svg.dot")), TWO_TARGETS_DOT)
        self.assertEqual(svg_root(self.path("graph.svg")), "svg")
        texts = svg_texts(self.path("graph.svg"))
        for label in ["P(/a) = ΣΠ", "L0 L1", "P(/b) = ΣΠ", "L2 L0"]:
            self.assertIn(label, texts)

    def test_to_svg_without_the_dot_file(self):
        path = self.path("graph.svg")
        with open(path, "w") as file:
            file.write("x" * 100000)
        two_targets().to_svg(path=path, keep_dot=False)
        self.assertEqual(self.listing(), ["graph.svg"])
        self.assertEqual(svg_root(path), "svg")
        self.assertIn("P(/a) = ΣΠ", svg_texts(path))

    def test_empty_circuit_renders(self):
        R(1).to_svg(self.path("empty.svg"), False)
        self.assertEqual(svg_root(self.path("empty.svg")), "svg")

    def test_picture_larger_than_a_pipe(self):
        circuit = R(1)
        circuit.add_leaf([0.5], 0.0, "l0")
        for index in range(400):
            circuit.add_sum_product([[0]], f"/target/{index}")
        path = self.path("big.svg")
        circuit.to_svg(path, False)
        self.assertGreater(os.path.getsize(path), 65536)  # else this test proves nothing
        self.assertEqual(svg_root(path), "svg")
        self.assertIn("P(/target/399) = ΣΠ", svg_texts(path))

    def test_combined_svg_holds_every_table(self):
        path = self.path("combined.svg")
        two_targets().to_combined_svg(path)
        self.assertEqual(self.listing(), ["combined.svg"])
        self.assertEqual(svg_root(path), "svg")
        self.assertNotIn("digraph", read(path))
        texts = svg_texts(path)
        # The circuit's nodes, then each node's rows from its own table.
        for label in ["P(/a) = ΣΠ", "P(/b) = ΣΠ", "L0·L1", "L1", "L2·L0"]:
            self.assertIn(label, texts)

    def test_paths_beginning_with_a_dash(self):
        circuit = two_targets()
        with working_folder(self.folder.name):
            circuit.to_svg("-graph.svg", True)
            circuit.to_svg("-plain.svg", False)
            circuit.to_combined_svg("-combined.svg")
        self.assertEqual(self.listing(), ["-combined.svg", "-graph.svg", "-graph.svg.dot", "-plain.svg"])
        self.assertEqual(read(self.path("-graph.svg.dot")), TWO_TARGETS_DOT)
        for name in ["-graph.svg", "-plain.svg", "-combined.svg"]:
            with self.subTest(name=name):
                self.assertEqual(svg_root(self.path(name)), "svg")

    def test_token_with_quote_and_backslash(self):
        # Escaped inside the label, the token can neither end the string nor
        # add attributes; Graphviz shows it as it was given.
        token = 'a"b\\c" color="red'
        circuit = R(1)
        circuit.add_leaf([0.5], 0.0, "l0")
        circuit.add_sum_product([[0]], token)
        path = self.path("quoted.svg")
        circuit.to_svg(path, True)
        self.assertEqual(read(path + ".dot"), HEAD
                         + '    0 [shape="circle" label="P(a\\"b\\\\c\\" color=\\"red) = ΣΠ\\nL0"];\n}\n')
        self.assertIn(f"P({token}) = ΣΠ", svg_texts(path))
        self.assertNotIn("red", [element.get("stroke") for element in ElementTree.parse(path).iter()])
        circuit.to_combined_svg(self.path("combined.svg"))
        self.assertIn(f"P({token}) = ΣΠ", svg_texts(self.path("combined.svg")))

    def test_label_too_long_for_dot(self):
        # One node of 4,000 factors: its factor list "L0 L1 … L3999" alone
        # has 22,889 characters, beyond the 16,384 that dot reads in a quoted
        # string.
        circuit = R(1)
        count = 4000
        for index in range(count):
            circuit.add_leaf([1.0], 0.0, f"l{index}")
        circuit.add_sum_product([list(range(count))], "/long")
        path = self.path("long.svg")
        with self.assertRaises(RuntimeError) as caught:
            circuit.to_svg(path, False)
        # The status and wording are dot's own; its first line of complaint follows.
        self.assertRegex(str(caught.exception),
                         r"^Failed to run graphviz!: dot exited with status [1-9][0-9]*: \S")
        # The file keeps the DOT text that dot was given.
        self.assertTrue(read(path).startswith(HEAD + '    0 [shape="circle" label="P(/long) = ΣΠ\\nL0 L1 '))
        self.assertEqual(circuit.full_update(), {"/long": [1.0]})
        circuit.to_dot(self.path("after.dot"))
        self.assertEqual(read(self.path("after.dot")), read(path))

    def test_table_too_long_for_gvpack(self):
        # 1,500 rows of five of 14 leaves: the node's circle lists 14 factors,
        # but its table "{L0·L1·L2·L3·L4 | …}" has more than 16,384
        # characters. gvpack cannot read that graph and packs only the ones
        # before it, so the picture would lack every table.
        circuit = R(1)
        for index in range(14):
            circuit.add_leaf([1.0], 0.0, f"l{index}")
        rows = list(itertools.islice(itertools.combinations(range(14), 5), 1500))
        circuit.add_sum_product([list(row) for row in rows], "/wide")
        circuit.to_svg(self.path("wide.svg"), False)
        self.assertIn("P(/wide) = ΣΠ", svg_texts(self.path("wide.svg")))
        path = self.path("combined.svg")
        with self.assertRaises(RuntimeError) as caught:
            circuit.to_combined_svg(path)
        # The status is gvpack's own, and so is the wording of its complaint.
        # Whether it exits with status 0 all the same is gvpack's own.
        self.assertRegex(str(caught.exception),
                         r"^Failed to run graphviz!: gvpack (exited with status [1-9][0-9]*|reported an error): Error: \S")
        # The file keeps the graphs that gvpack was given.
        self.assertTrue(read(path).startswith(HEAD + '    0 [shape="circle" label="P(/wide) = ΣΠ\\nL0 L1 '))
        self.assertIn("digraph AlgebraicCircuit", read(path))

    def test_paths_that_are_no_regular_file(self):
        # /dev/null cannot be forced to storage; it takes the text regardless.
        circuit = two_targets()
        self.assertIsNone(circuit.to_svg("/dev/null", False))
        self.assertIsNone(circuit.to_combined_svg("/dev/null"))
        self.assertIsNone(circuit.to_dot("/dev/null"))

    def test_empty_combined_svg_is_what_gvpack_gives(self):
        # gvpack packs no graph into nothing and exits with status 0: the
        # file is empty, and that is no failure.
        path = self.path("empty.svg")
        R(1).to_combined_svg(path)
        self.assertEqual(os.path.getsize(path), 0)


class ProgramRuns(Files):
    """Stand-ins for the programs show how they are run and what is kept."""

    def test_arguments_and_output(self):
        bin_folder, log = self.fake_graphviz()
        path = self.path("a b;$(touch x)'.svg")
        circuit = two_targets()
        cases = [
            (lambda: circuit.to_svg(path, False), ["dot"], f"-Tsvg\n{path}\n"),
            (lambda: circuit.to_svg(path, True), ["dot"], f"-Tsvg\n{path}.dot\n"),
            (lambda: circuit.to_combined_svg(path), ["gvpack", "dot"], f"-Tsvg\n{path}\n"),
        ]
        for call, programs, output in cases:
            with self.subTest(programs=programs, output=output):
                if os.path.exists(log):
                    os.remove(log)
                with search_path(bin_folder):
                    self.assertIsNone(call())
                self.assertEqual(self.runs(log), programs)
                # Standard output only: what the program says on standard
                # error while it exits with status 0 is no failure.
                self.assertEqual(read(path), output)
        self.assertEqual(self.listing(), [os.path.basename(path), os.path.basename(path) + ".dot"])

    def test_dash_paths_reach_the_programs_as_files(self):
        bin_folder, _ = self.fake_graphviz()
        circuit = two_targets()
        with working_folder(self.folder.name), search_path(bin_folder):
            circuit.to_svg("-g.svg", True)
            circuit.to_combined_svg("-c.svg")
        # The files themselves are made at the paths as given.
        self.assertEqual(self.listing(), ["-c.svg", "-g.svg", "-g.svg.dot"])
        self.assertEqual(read(self.path("-g.svg.dot")), TWO_TARGETS_DOT)
        self.assertEqual(read(self.path("-g.svg")), "-Tsvg\n./-g.svg.dot\n")
        self.assertEqual(read(self.path("-c.svg")), "-Tsvg\n./-c.svg\n")

    def test_missing_folder_runs_no_program(self):
        bin_folder, log = self.fake_graphviz()
        circuit = two_targets()
        for call in [lambda: circuit.to_svg(self.path("missing/g.svg"), True),
                     lambda: circuit.to_svg(self.path("missing/g.svg"), False),
                     lambda: circuit.to_combined_svg(self.path("missing/g.svg"))]:
            with search_path(bin_folder), self.assertRaises(OSError) as caught:
                call()
            self.assertIs(type(caught.exception), FileNotFoundError)
        self.assertEqual(self.runs(log), [])

    def test_missing_dot_is_a_runtime_error_and_the_circuit_goes_on(self):
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        circuit = two_targets()
        # 0.5·0.5 + 0.5 and 0.5·0.5
        self.assert_values(circuit.update(), {"/a": [0.75], "/b": [0.25]})
        path = self.path("g.svg")
        with search_path(empty.name), self.assertRaises(RuntimeError) as caught:
            circuit.to_svg(path, True)
        self.assertEqual(str(caught.exception), "Failed to run graphviz!: dot " + NOT_STARTED)
        # The DOT file written before stays; no SVG was made.
        self.assertEqual(self.listing(), ["g.svg.dot"])
        self.assertEqual(read(path + ".dot"), TWO_TARGETS_DOT)
        # The lock is not poisoned: the circuit updates and exports on.
        circuit.update_leaf(2, [1.0], 1.0)
        self.assert_values(circuit.update(), {"/b": [0.5]})  # 1.0·0.5
        circuit.to_dot(self.path("after.dot"))
        self.assertEqual(read(self.path("after.dot")), TWO_TARGETS_DOT)

    def test_combined_svg_stops_at_the_missing_program(self):
        circuit = two_targets()
        path = self.path("c.svg")
        cases = [
            # Without gvpack the file keeps the stacked graphs.
            (("dot",), [], "gvpack", TWO_TARGETS_DOT + TWO_TARGETS_TABLES),
            # Without dot it keeps what gvpack printed.
            (("gvpack",), ["gvpack"], "dot", f"-u\n{path}\n"),
        ]
        for programs, runs, missing, content in cases:
            with self.subTest(programs=programs):
                bin_folder, log = self.fake_graphviz(programs)
                with search_path(bin_folder), self.assertRaises(RuntimeError) as caught:
                    circuit.to_combined_svg(path)
                self.assertEqual(str(caught.exception), f"Failed to run graphviz!: {missing} {NOT_STARTED}")
                self.assertEqual(self.runs(log), runs)
                self.assertEqual(read(path), content)
        circuit.update_leaf(0, [1.0], 1.0)
        # /a = 1.0·0.5 + 0.5 = 1.0 and /b = 0.5·1.0, on top of the first update
        self.assert_values(circuit.update(), {"/a": [1.0], "/b": [0.5]})


class ConcurrentExports(Files):
    """Exports of one circuit from several threads take turns: each one
    writes, renders and replaces its file while no other one does."""

    ROUNDS = 6

    def test_exports_to_one_path_each_leave_a_whole_file(self):
        circuit = tavix.Tavix.compile(RAIN).get_reactive_circuit()
        circuit.to_dot(self.path("alone.dot"))
        dot_text = read(self.path("alone.dot"))
        for threads in (2, 4):
            with self.subTest("to_dot", threads=threads):
                path = self.path(f"graph-{threads}.dot")
                self.run_rounds(threads, lambda: circuit.to_dot(path),
                                lambda: self.assertEqual(read(path), dot_text))
        methods = [
            ("to_svg", lambda path: circuit.to_svg(path, False)),
            ("to_svg keeping the DOT file", lambda path: circuit.to_svg(path, True)),
            ("to_combined_svg", circuit.to_combined_svg),
        ]
        for (name, export), threads in itertools.product(methods, (2, 4)):
            with self.subTest(name, threads=threads):
                path = self.path(f"{name}-{threads}.svg".replace(" ", "-"))

                def whole_svg():
                    self.assertEqual(svg_root(path), "svg")
                    self.assertIn("P(/alert) = ΣΠ", svg_texts(path))

                self.run_rounds(threads, lambda: export(path), whole_svg)

    def run_rounds(self, threads, export, check):
        """Starts `threads` exports at once, again and again; every one must
        return, and what is left must pass `check`."""
        for number in range(self.ROUNDS):
            start = threading.Barrier(threads)

            def run():
                start.wait(timeout=DEADLINE)
                export()

            runs = [InThread(run) for _ in range(threads)]
            for each in runs:
                each.thread.join()
            self.assertEqual([each.error for each in runs], [None] * threads, f"round {number}")
            check()


class GraphvizFailures(Files):
    """A program that fails or never ends is reported after the circuit lock
    is released; the circuit goes on."""

    def assert_usable(self, circuit, value):
        # Leaf 2 feeds /b alone: /b = l2·l0 with l0 = 0.5; `value` differs
        # from what l2 held before, so the update recomputes /b.
        circuit.update_leaf(2, [value], value)
        self.assert_values(circuit.update(), {"/b": [value * 0.5]})
        circuit.to_dot(self.path("after.dot"))
        self.assertEqual(read(self.path("after.dot")), TWO_TARGETS_DOT)
        os.remove(self.path("after.dot"))

    def test_failing_programs(self):
        path = self.path("g.svg")
        exited = "exited with status 3: Error: cannot read "
        killed = f"was killed by signal {int(signal.SIGKILL)}"
        reported = "reported an error: Error: cannot read "
        svg = lambda c: c.to_svg(path, False)
        svg_keeping_dot = lambda c: c.to_svg(path, True)
        combined = lambda c: c.to_combined_svg(path)
        # (what, call, stand-ins, message after "Failed to run graphviz!: ",
        # what the file at `path` holds afterwards; it held "earlier" before).
        cases = [
            ("dot fails", svg, {"dot": FAILS}, "dot " + exited + path, TWO_TARGETS_DOT),
            ("dot killed", svg, {"dot": KILLS_ITSELF}, "dot " + killed, TWO_TARGETS_DOT),
            ("dot fails, DOT file kept", svg_keeping_dot, {"dot": FAILS}, "dot " + exited + path + ".dot",
             "earlier"),
            ("dot killed, DOT file kept", svg_keeping_dot, {"dot": KILLS_ITSELF}, "dot " + killed, "earlier"),
            ("gvpack fails", combined, {"gvpack": FAILS, "dot": PACKS}, "gvpack " + exited + path,
             TWO_TARGETS_DOT + TWO_TARGETS_TABLES),
            ("gvpack killed", combined, {"gvpack": KILLS_ITSELF, "dot": PACKS}, "gvpack " + killed,
             TWO_TARGETS_DOT + TWO_TARGETS_TABLES),
            ("dot fails after gvpack", combined, {"gvpack": PACKS, "dot": FAILS}, "dot " + exited + path,
             "packed\n"),
            ("dot killed after gvpack", combined, {"gvpack": PACKS, "dot": KILLS_ITSELF}, "dot " + killed,
             "packed\n"),
            ("dot reports an error", svg, {"dot": REPORTS_ERROR}, "dot " + reported + path, TWO_TARGETS_DOT),
            ("gvpack reports an error", combined, {"gvpack": REPORTS_ERROR, "dot": PACKS},
             "gvpack " + reported + path, TWO_TARGETS_DOT + TWO_TARGETS_TABLES),
            ("dot warns at length", svg, {"dot": WARNS_AT_LENGTH},
             "dot exited with status 1: Error: cannot read " + path, TWO_TARGETS_DOT),
            ("dot prints nothing", svg, {"dot": SILENT}, "dot wrote nothing on its standard output",
             TWO_TARGETS_DOT),
            ("gvpack prints nothing", combined, {"gvpack": SILENT, "dot": PACKS},
             "gvpack wrote nothing on its standard output", TWO_TARGETS_DOT + TWO_TARGETS_TABLES),
            ("dot prints nothing after gvpack", combined, {"gvpack": PACKS, "dot": SILENT},
             "dot wrote nothing on its standard output", "packed\n"),
        ]
        circuit = two_targets()
        circuit.update()
        for number, (what, call, scripts, message, content) in enumerate(cases):
            with self.subTest(what):
                for name in os.listdir(self.folder.name):
                    os.remove(self.path(name))
                with open(path, "w") as file:
                    file.write("earlier")
                with search_path(self.stand_ins(scripts), then_the_system=True), \
                        self.assertRaises(RuntimeError) as caught:
                    call(circuit)
                self.assertIs(type(caught.exception), RuntimeError)
                self.assertEqual(str(caught.exception), "Failed to run graphviz!: " + message)
                self.assertEqual(read(path), content)
                if os.path.exists(path + ".dot"):
                    self.assertEqual(read(path + ".dot"), TWO_TARGETS_DOT)
                self.assert_usable(circuit, 1.0 / (number + 3))

    def test_program_that_never_ends_holds_only_its_caller(self):
        for program, call in [("dot", lambda c, p: c.to_svg(p, False)),
                              ("gvpack", lambda c, p: c.to_combined_svg(p))]:
            with self.subTest(program=program):
                pid_file = self.path(program + ".pid")
                path = self.path(program + ".svg")
                scripts = {"dot": PACKS, "gvpack": PACKS, program: HANGS % pid_file}
                circuit = two_targets()
                with search_path(self.stand_ins(scripts), then_the_system=True):
                    export = InThread(lambda: call(circuit, path))
                    pid = None
                    try:
                        pid = wait_for(lambda: self.pid_in(pid_file), f"{program} to start",
                                       deadline=6 * DEADLINE)
                        # The export is inside the program now; an update on
                        # another thread does not wait for it.
                        update = InThread(circuit.update)
                        wait_for(update.done.is_set, "an update while the program runs")
                        self.assertIsNone(update.error)
                        self.assert_values(update.result, {"/a": [0.75], "/b": [0.25]})
                        self.assertFalse(export.done.is_set())
                    finally:
                        if pid is not None:
                            os.kill(pid, signal.SIGTERM)
                        export.thread.join()
                self.assertIsInstance(export.error, RuntimeError)
                self.assertEqual(str(export.error),
                                 f"Failed to run graphviz!: {program} was killed by signal {int(signal.SIGTERM)}")
                self.assert_usable(circuit, 0.25)

    def test_to_dot_on_a_fifo_holds_only_its_caller(self):
        # Opening a FIFO for writing waits for a reader.
        def meanwhile(circuit, export):
            wait_until_opening_fifo(self, export.thread.native_id, export.done.is_set)
            update = InThread(circuit.update)
            wait_for(update.done.is_set, "an update while to_dot waits for a reader")
            self.assert_values(update.result, {"/a": [0.75], "/b": [0.25]})

        self.to_dot_on_a_fifo(meanwhile)

    def test_to_dot_on_a_fifo_goes_on_through_signals(self):
        # A signal for a Python handler interrupts the open that waits for
        # a reader; the export opens again instead of failing.
        old = signal.signal(signal.SIGUSR1, lambda number, frame: None)
        self.addCleanup(signal.signal, signal.SIGUSR1, old)

        def meanwhile(circuit, export):
            for _ in range(3):
                wait_until_opening_fifo(self, export.thread.native_id, export.done.is_set)
                signal.pthread_kill(export.thread.ident, signal.SIGUSR1)
            wait_until_opening_fifo(self, export.thread.native_id, export.done.is_set)

        self.to_dot_on_a_fifo(meanwhile)

    def to_dot_on_a_fifo(self, meanwhile):
        """Runs to_dot into a FIFO on a thread of its own, calls
        meanwhile(circuit, export) before the FIFO has a reader, then reads
        what the export wrote."""
        path = self.path("fifo")
        os.mkfifo(path)
        circuit = two_targets()
        export = InThread(lambda: circuit.to_dot(path))
        try:
            meanwhile(circuit, export)
        finally:
            # A reader lets the writer's open go through; the text fits the
            # pipe's buffer, so the export ends without waiting for reads.
            reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
            export.thread.join()
        try:
            text = os.read(reader, 65536)
        finally:
            os.close(reader)
        self.assertIsNone(export.error)
        self.assertEqual(text.decode(), TWO_TARGETS_DOT)

    @staticmethod
    def pid_in(pid_file):
        """The process id in the file once it is written whole, else None."""
        try:
            text = read(pid_file)
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") else None


class SignalsWhileWaiting(Files):
    """An export on the main thread that waits to open a FIFO handles signals
    as open() does: the handlers run at once, one that raises ends the
    export, and one that returns lets it go on."""

    def setUp(self):
        super().setUp()
        if threading.current_thread() is not threading.main_thread():
            self.skipTest("signal handlers run on the main thread only")
        # Stand-ins that read no file: a FIFO path would hold the real
        # Graphviz programs forever, waiting for a writer.
        bin_folder, _ = self.fake_graphviz()
        with contextlib.ExitStack() as stack:
            stack.enter_context(search_path(bin_folder))
            self.addCleanup(stack.pop_all().close)

    def on_the_main_thread(self, export, path, handler, signals, reader_after):
        """Runs export() on this (the main) thread into the FIFO at `path`,
        with `handler` for SIGINT, while another thread sends it SIGINT
        `signals` times, each time once the export waits in open. A reader
        of the FIFO comes `reader_after` seconds after that when the export
        has not ended by then; it stays open to the end of the test, as
        later stages write to it too. Returns what export() returned and
        leaves the reader's descriptor, if one came, in self.reader."""
        os.mkfifo(path)
        old = signal.signal(signal.SIGINT, handler)
        self.addCleanup(signal.signal, signal.SIGINT, old)
        main = threading.main_thread()
        ended = threading.Event()
        self.reader = None
        helper_errors = []

        def interrupt():
            try:
                for _ in range(signals):
                    wait_until_opening_fifo(self, main.native_id, ended.is_set)
                    if ended.is_set():
                        return
                    signal.pthread_kill(main.ident, signal.SIGINT)
                if not ended.wait(reader_after):
                    self.reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
                    self.addCleanup(os.close, self.reader)
            except BaseException as error:  # handed to the test to look at
                helper_errors.append(error)

        helper = threading.Thread(target=interrupt)
        helper.start()
        try:
            return export()
        finally:
            ended.set()
            helper.join()
            self.assertEqual(helper_errors, [])

    EXPORTS = [
        ("to_dot", lambda c, p: c.to_dot(p)),
        ("to_svg", lambda c, p: c.to_svg(p, False)),
        ("to_combined_svg", lambda c, p: c.to_combined_svg(p)),
    ]

    def test_ctrl_c_ends_the_export_and_frees_the_circuit(self):
        for what, export in self.EXPORTS:
            with self.subTest(what):
                circuit = two_targets()
                path = self.path(what + ".fifo")
                with self.assertRaises(KeyboardInterrupt):
                    self.on_the_main_thread(lambda: export(circuit, path), path, signal.default_int_handler,
                                            signals=1, reader_after=DEADLINE)
                # It ended on the signal, not once a reader came.
                self.assertIsNone(self.reader, "the export went on waiting for a reader after Ctrl-C")
                # The export lock is free: the next export of the circuit runs.
                after = InThread(lambda: circuit.to_dot(self.path(what + ".dot")))
                wait_for(after.done.is_set, "an export after the interrupted one")
                self.assertIsNone(after.error)
                self.assertEqual(read(self.path(what + ".dot")), TWO_TARGETS_DOT)
                self.assert_values(circuit.update(), {"/a": [0.75], "/b": [0.25]})

    def test_a_handler_that_returns_lets_the_export_finish(self):
        caught = []
        circuit = two_targets()
        path = self.path("g.fifo")
        result = self.on_the_main_thread(lambda: circuit.to_dot(path), path,
                                         lambda number, frame: caught.append(number), signals=3, reader_after=0)
        self.assertIsNone(result)
        self.assertEqual(caught, [signal.SIGINT] * 3)
        # The text once, whole: an interrupted open had written nothing.
        self.assertEqual(os.read(self.reader, 65536).decode(), TWO_TARGETS_DOT)


if __name__ == "__main__":
    unittest.main()
