"""The set-up: a build folder configured for one interpreter is configured
again from scratch for another, and `make clean` leaves no build folder.

The scripts run against stand-ins for cmake and dpkg-query, so nothing is
configured or installed for real."""

import os
import shutil
import stat
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def files_under(folder):
    """Every file and folder under `folder`, as paths relative to it."""
    found = set()
    for parent, folders, files in os.walk(folder):
        for name in folders + files:
            found.add(os.path.relpath(os.path.join(parent, name), folder))
    return found


def shell_env(extra_path=None):
    env = dict(os.environ)
    # The sanitizer runs preload their runtimes into the interpreter; the
    # shell tools need none of that.
    env.pop("LD_PRELOAD", None)
    if extra_path:
        env["PATH"] = extra_path + os.pathsep + env["PATH"]
    return env


class ConfigureFollowsTheInterpreter(unittest.TestCase):
    OLD = "/opt/old/bin/python3.13"

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        tools = os.path.join(self.folder, "tools")
        os.mkdir(tools)
        self.log = os.path.join(self.folder, "cmake.log")
        self.tool(tools, "cmake", f'printf "%s\\n" "$@" > "{self.log}"\n')
        self.tool(tools, "dpkg-query", 'printf "install ok installed"\n')
        self.env = shell_env(tools)
        # A folder as a build for OLD leaves it: the header, CMake's state,
        # the module.
        self.build = os.path.join(self.folder, "build")
        self.headers = os.path.join(self.build, "deps", "include")
        made = {
            "deps/include/clingo.h": "",
            "CMakeCache.txt": ("CMAKE_PROJECT_NAME:STATIC=tavix\n"
                               f"Python3_EXECUTABLE:UNINITIALIZED={self.OLD}\n"
                               "TAVIX_BUILD_TESTS:BOOL=ON\n"),
            "CMakeFiles/Makefile.cmake": "",
            "python/tavix.cpython-313-x86_64-linux-gnu.so": "",
            ".ninja_log": "",
        }
        for name, text in made.items():
            path = os.path.join(self.build, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(text)
        self.before = files_under(self.build)

    @staticmethod
    def tool(folder, name, body):
        path = os.path.join(folder, name)
        with open(path, "w") as file:
            file.write("#!/bin/sh\n" + body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    def configure(self, python):
        result = subprocess.run(
            [os.path.join(ROOT, "scripts", "configure"), self.build, self.headers,
             f"-DPython3_EXECUTABLE={python}", "-DTAVIX_BUILD_TESTS=ON",
             "--if-new", "-DTAVIX_BUILD_BENCHMARKS=OFF"],
            env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        if not os.path.exists(self.log):
            return None
        with open(self.log) as file:
            return file.read().splitlines()

    def test_another_interpreter_empties_the_folder_but_the_header(self):
        arguments = self.configure("/usr/bin/python3")
        self.assertEqual(files_under(self.build), {"deps", "deps/include", "deps/include/clingo.h"})
        # Configured as a new folder, for the interpreter asked for.
        self.assertIsNotNone(arguments, "cmake did not run")
        self.assertIn("-DPython3_EXECUTABLE=/usr/bin/python3", arguments)
        self.assertIn("-DTAVIX_BUILD_BENCHMARKS=OFF", arguments)

    def test_the_same_interpreter_keeps_the_folder(self):
        self.assertIsNone(self.configure(self.OLD), "cmake ran though nothing changed")
        self.assertEqual(files_under(self.build), self.before)


class MakeClean(unittest.TestCase):
    def test_removes_every_folder_the_targets_build_in(self):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(ROOT, "Makefile"), folder)
            made = ["build", "build-sanitize", "build-tsan", "build-fuzz"]
            for name in made:
                os.makedirs(os.path.join(folder, name, "CMakeFiles"))
            for name in ["streaming_demo.svg", "notes.txt"]:
                open(os.path.join(folder, name), "w").close()
            result = subprocess.run(["make", "clean", "PYTHON=python3"], cwd=folder,
                                    env=shell_env(), capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(sorted(os.listdir(folder)), ["Makefile", "notes.txt"])


if __name__ == "__main__":
    unittest.main()
