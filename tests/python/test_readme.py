"""The Python blocks of the README and of the API reference run as written,
each on its own in a fresh interpreter, and print what they say they print;
the examples say how to run them with the interpreter the module was built
for.

A line of a block that reads `print(...)  # text` must print exactly `text`
(the comment less its "#" and the blanks around it), and must run."""

import ast
import io
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import tokenize
import unittest

import tavix

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
# The documents whose blocks are run, by their path from the top of the tree:
# the name that reports and tracebacks give.
DOCUMENTS = ("README.md", "docs/reference.md")

# Generous: a block compiles models and waits for listener threads, and the
# suite also runs under the sanitizers.
TIMEOUT = 300

FENCE = re.compile(r"^(\s*)```\s*(\w*)\s*$")


def python_blocks(text, name="README.md"):
    """(line number of its first line, code) for every ```python block of the
    Markdown text of document `name`, indented ones (inside list items)
    included."""
    blocks, open_block = [], None
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if open_block is None:
            if fence:
                open_block = (fence.group(2), number + 1, [])
        elif fence and not fence.group(2):
            language, first, lines = open_block
            if language == "python":
                blocks.append((first, textwrap.dedent("\n".join(lines)) + "\n"))
            open_block = None
        else:
            open_block[2].append(line)
    if open_block is not None:
        raise AssertionError(f"{name}: the block at line {open_block[1] - 1} is never closed")
    return blocks


# Runs one instrumented block (argv: its file, the name of its document, the
# document's line of its first line, the document's lines of its checked
# prints as JSON) as the main module, with tracebacks that name the document
# and its lines.
RUNNER = """\
import ast, json, os, sys
# Under a sanitizer its runtime is preloaded into this interpreter; the
# programs a block starts (Graphviz) are not built for it and must not load it.
os.environ.pop("LD_PRELOAD", None)
path, name, first, checked = sys.argv[1], sys.argv[2], int(sys.argv[3]), json.loads(sys.argv[4])
wrong, ran = [], set()

def check(line, expected, *values, sep=" ", **options):
    text = sep.join(str(value) for value in values)
    print(text, **options)
    ran.add(line)
    if text != expected:
        wrong.append(f"{name} line {line} printed {text!r}; its comment says {expected!r}")

with open(path, encoding="utf-8") as file:
    tree = ast.parse(file.read(), name)
ast.increment_lineno(tree, first - 1)
sys.argv = [path]
exec(compile(tree, name, "exec"), {"__name__": "__main__", "_readme_print": check})
wrong += [f"{name} line {line} never ran" for line in checked if line not in ran]
if wrong:
    sys.stdout.flush()
    sys.exit("\\n".join(wrong))
"""


def instrument(code, first):
    """The block with every one-line `print(...)  # text` turned into a
    check that it prints `text`, and the document's lines of those checks;
    each line stays where it was."""
    comments = {token.start[0]: token.string[1:].strip()
                for token in tokenize.generate_tokens(io.StringIO(code).readline)
                if token.type == tokenize.COMMENT}
    lines = code.splitlines()
    checked = []
    for node in ast.walk(ast.parse(code)):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name)
                and node.func.id == "print" and node.lineno == node.end_lineno
                and node.lineno in comments):
            continue
        line = lines[node.lineno - 1]
        start = len(line.encode()[:node.func.col_offset].decode())  # offsets count UTF-8 bytes
        call = re.match(r"print\s*\(", line[start:])
        document_line = first + node.lineno - 1
        lines[node.lineno - 1] = (line[:start] + f"_readme_print({document_line}, "
                                  f"{comments[node.lineno]!r}, " + line[start + call.end():])
        checked.append(document_line)
    return "\n".join(lines) + "\n", sorted(checked)


def run_block(code, first, folder, name="README.md"):
    """Runs a block of document `name`, instrumented, in a fresh interpreter
    inside `folder` with the module on its path; returns the finished
    process."""
    source, checked = instrument(code, first)
    path = os.path.join(folder, "block.py")
    with open(path, "w", encoding="utf-8") as file:
        file.write(source)
    env = dict(os.environ)
    # The block runs in another folder: the module's own folder first, then
    # the test's path with every entry made absolute.
    paths = [os.path.dirname(os.path.abspath(tavix.__file__))]
    paths += [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    env["PYTHONPATH"] = os.pathsep.join(paths)
    return subprocess.run([sys.executable, "-c", RUNNER, path, name, str(first), json.dumps(checked)],
                          cwd=folder, env=env, capture_output=True, text=True, timeout=TIMEOUT)


class DocumentBlocks(unittest.TestCase):
    def test_every_python_block_runs_on_its_own_and_prints_what_it_says(self):
        for name in DOCUMENTS:
            with open(os.path.join(ROOT, name), encoding="utf-8") as file:
                blocks = python_blocks(file.read(), name)
            self.assertTrue(blocks, f"{name} has no python block")
            for first, code in blocks:
                with self.subTest(block=f"{name} line {first}"), tempfile.TemporaryDirectory() as folder:
                    result = run_block(code, first, folder, name)
                    self.assertEqual(result.returncode, 0, f"the python block at {name} line {first} "
                                     f"failed:\n{result.stderr[-3000:]}")


class Checker(unittest.TestCase):
    """The harness above fails a block that is wrong, and only then."""

    CASES = [
        # (block, passes)
        ("print(1 + 1)  # 2\n", True),
        ("print('a', 'b', sep='-')  # a-b\n", True),
        ("x = {'k': [0.5]}\nprint(x)  # {'k': [0.5]}\n", True),
        ("print(1)\nprint(2)  # explained elsewhere\n", False),
        ("print(1 + 1)  # 3\n", False),
        ("if False:\n    print(1)  # 1\n", False),
        ("print(undefined)\n", False),
    ]

    def test_blocks(self):
        for code, passes in self.CASES:
            with self.subTest(code=code), tempfile.TemporaryDirectory() as folder:
                result = run_block(code, 1, folder)
                self.assertEqual(result.returncode == 0, passes, result.stderr)

    def test_a_failure_names_the_document_and_its_line(self):
        cases = [
            # (block, starting at line 40 of docs/reference.md; what its report says)
            ("x = 1\nprint(x)  # 2\n", "docs/reference.md line 41 printed '1'; its comment says '2'"),
            ("x = 1\nraise ValueError(x)\n", 'File "docs/reference.md", line 41'),
        ]
        for code, report in cases:
            with self.subTest(code=code), tempfile.TemporaryDirectory() as folder:
                result = run_block(code, 40, folder, "docs/reference.md")
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(report, result.stderr)

    def test_indented_blocks_are_found_and_other_languages_skipped(self):
        text = textwrap.dedent("""\
            ```python
            print(1)  # 1
            ```
            - a list item:

              ```python
              print(2)  # 2
              ```
            ```text
            print(3)  # 4
            ```
            """)
        self.assertEqual(python_blocks(text), [(2, "print(1)  # 1\n"), (7, "print(2)  # 2\n")])


class ExampleRunLines(unittest.TestCase):
    def test_each_python_example_says_how_make_demo_runs_it(self):
        folder = os.path.join(ROOT, "examples")
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".py"):
                continue
            with self.subTest(example=name), open(os.path.join(folder, name), encoding="utf-8") as file:
                line = f'PYTHONPATH=build/python "$(scripts/find-python)" examples/{name}'
                self.assertTrue(line in file.read(), f"examples/{name} does not say: {line}")


if __name__ == "__main__":
    unittest.main()
