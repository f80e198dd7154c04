"""The set-up: a build folder configured for one interpreter is configured
again from scratch for another, losing only what CMake and the build wrote;
the checkout itself is refused as a build folder; `make clean` leaves no
build folder but never takes the checkout; and the headers of a build folder
lie inside it.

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


class StandIns(unittest.TestCase):
    """cmake and dpkg-query stand-ins on the path: cmake writes its arguments
    to a log, and every package counts as installed."""

    OLD = "/opt/old/bin/python3.13"
    NEW = "/usr/bin/python3"

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        tools = os.path.join(self.folder, "tools")
        os.mkdir(tools)
        self.log = os.path.join(self.folder, "cmake.log")
        self.tool(tools, "cmake", f'printf "%s\\n" "$@" > "{self.log}"\n')
        self.tool(tools, "dpkg-query", 'printf "install ok installed"\n')
        self.env = shell_env(tools)

    @staticmethod
    def tool(folder, name, body):
        path = os.path.join(folder, name)
        with open(path, "w") as file:
            file.write("#!/bin/sh\n" + body)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)

    @staticmethod
    def write(folder, files):
        for name, text in files.items():
            path = os.path.join(folder, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as file:
                file.write(text)

    def built_for_old(self, folder):
        """What a configure and a build for OLD leave in `folder`: the
        header, CMake's state, the module."""
        self.write(folder, {
            "deps/include/clingo.h": "",
            "CMakeCache.txt": ("CMAKE_PROJECT_NAME:STATIC=tavix\n"
                               f"Python3_EXECUTABLE:UNINITIALIZED={self.OLD}\n"
                               "TAVIX_BUILD_TESTS:BOOL=ON\n"),
            "CMakeFiles/Makefile.cmake": "",
            "python/tavix.cpython-313-x86_64-linux-gnu.so": "",
        })

    def cmake_arguments(self):
        """The arguments of the last run of cmake, None when it did not run."""
        if not os.path.exists(self.log):
            return None
        with open(self.log) as file:
            return file.read().splitlines()


class ConfigureFollowsTheInterpreter(StandIns):
    def setUp(self):
        super().setUp()
        self.build = os.path.join(self.folder, "build")
        self.headers = os.path.join(self.build, "deps", "include")
        self.built_for_old(self.build)
        # The user's own files in the build folder.
        self.write(self.build, {"notes.txt": "mine", ".envrc": "", "plots/run.sh": ""})
        self.before = files_under(self.build)

    def configure(self, python):
        result = subprocess.run(
            [os.path.join(ROOT, "scripts", "configure"), self.build, self.headers,
             f"-DPython3_EXECUTABLE={python}", "-DTAVIX_BUILD_TESTS=ON",
             "--if-new", "-DTAVIX_BUILD_BENCHMARKS=OFF"],
            env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return self.cmake_arguments()

    def test_another_interpreter_takes_away_only_what_the_build_made(self):
        arguments = self.configure(self.NEW)
        gone = {"CMakeCache.txt", "CMakeFiles", "CMakeFiles/Makefile.cmake",
                "python/tavix.cpython-313-x86_64-linux-gnu.so"}
        self.assertEqual(files_under(self.build), self.before - gone)
        # Configured as a new folder, for the interpreter asked for.
        self.assertIsNotNone(arguments, "cmake did not run")
        self.assertIn(f"-DPython3_EXECUTABLE={self.NEW}", arguments)
        self.assertIn("-DTAVIX_BUILD_BENCHMARKS=OFF", arguments)

    def test_the_same_interpreter_keeps_the_folder(self):
        self.assertIsNone(self.configure(self.OLD), "cmake ran though nothing changed")
        self.assertEqual(files_under(self.build), self.before)


class ConfigureRefusesTheSourceFolder(StandIns):
    """CMake writes its own Makefile into the build folder, so the checkout
    itself can never be one: the configure refuses it and touches nothing."""

    def setUp(self):
        super().setUp()
        # A checkout of its own, so that what goes wrong cannot reach this one.
        self.checkout = os.path.join(self.folder, "checkout")
        listed = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], capture_output=True,
                                env=shell_env(), timeout=60)
        if listed.returncode != 0:
            self.skipTest("not a git checkout: " + listed.stderr.decode(errors="replace"))
        self.tracked = [name for name in listed.stdout.decode().split("\0") if name]
        for name in self.tracked:
            target = os.path.join(self.checkout, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, name), target)
        # The header is there as after a first `make BUILD=.`, so that nothing
        # goes to fetch it.
        self.write(self.checkout, {".git/HEAD": "ref: refs/heads/main\n", ".git/config": "",
                                   "deps/include/clingo.h": ""})
        os.symlink(self.checkout, os.path.join(self.folder, "link"))

    def assert_refused_and_untouched(self, result, before):
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("the build folder cannot be the source folder", result.stderr)
        self.assertIsNone(self.cmake_arguments(), "cmake ran in the source folder")
        self.assertEqual(files_under(self.checkout), before)
        for name in self.tracked:
            with open(os.path.join(ROOT, name), "rb") as original, \
                 open(os.path.join(self.checkout, name), "rb") as copy:
                self.assertEqual(copy.read(), original.read(), name)

    def test_every_way_of_naming_it(self):
        checkout = self.checkout
        link = os.path.join(self.folder, "link")
        cases = [
            # (build folder as given, working folder)
            (".", checkout),
            ("./", checkout),
            (checkout, self.folder),
            ("checkout/scripts/..", self.folder),
            (link, self.folder),
        ]
        for built_before in (False, True):
            if built_before:
                self.built_for_old(checkout)
            before = files_under(checkout)
            for build, cwd in cases:
                with self.subTest(build=build, built_before=built_before):
                    result = subprocess.run(
                        [os.path.join(checkout, "scripts", "configure"), build,
                         os.path.join(checkout, "deps", "include"),
                         f"-DPython3_EXECUTABLE={self.NEW}", "-DTAVIX_BUILD_TESTS=ON"],
                        cwd=cwd, env=self.env, capture_output=True, text=True, timeout=60)
                    self.assert_refused_and_untouched(result, before)

    def test_make_with_the_checkout_as_build_folder_and_another_interpreter(self):
        self.built_for_old(self.checkout)
        before = files_under(self.checkout)
        result = subprocess.run(["make", "BUILD=.", "test", f"PYTHON={self.NEW}"],
                                cwd=self.checkout, env=self.env, capture_output=True,
                                text=True, timeout=60)
        self.assert_refused_and_untouched(result, before)


class MakeClean(unittest.TestCase):
    """`make clean` in a copy of the Makefile and the scripts, with a build
    folder of each kind and a file of the user's beside them."""

    MADE = ["build", "build-sanitize", "build-tsan", "build-fuzz"]

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)
        self.checkout = os.path.join(self.folder, "checkout")
        os.mkdir(self.checkout)
        shutil.copy(os.path.join(ROOT, "Makefile"), self.checkout)
        shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(self.checkout, "scripts"))
        for name in self.MADE:
            os.makedirs(os.path.join(self.checkout, name, "CMakeFiles"))
        StandIns.write(self.checkout, {"streaming_demo.svg": "", "notes.txt": "mine", ".git/HEAD": ""})
        # Beside the checkout, in the folder that holds it.
        StandIns.write(self.folder, {"elsewhere.txt": ""})
        os.symlink(self.checkout, os.path.join(self.folder, "link"))

    def clean(self, *settings, env=None):
        return subprocess.run(["make", "clean", "PYTHON=python3", *settings], cwd=self.checkout,
                              env=env or shell_env(), capture_output=True, text=True, timeout=60)

    def test_removes_every_folder_the_targets_build_in(self):
        result = self.clean()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(os.listdir(self.checkout)), [".git", "Makefile", "notes.txt", "scripts"])

    def test_refuses_the_checkout_and_what_holds_it(self):
        # l leads out of the checkout, so l/../.. is the folder above the
        # one that holds the checkout, and l/../../<that folder's name> is
        # that folder, though read logically it names a sibling of the
        # checkout, which exists too.
        holder = os.path.basename(self.folder)
        os.mkdir(os.path.join(self.folder, "away"))
        os.symlink(os.path.join(self.folder, "away"), os.path.join(self.checkout, "l"))
        os.mkdir(os.path.join(self.folder, holder))
        before = files_under(self.folder)
        cases = [
            ("BUILD", "."),
            ("BUILD", "./"),
            ("BUILD", self.checkout),
            ("SANITIZE_BUILD", "scripts/.."),
            ("TSAN_BUILD", os.path.join(self.folder, "link")),
            ("FUZZ_BUILD", ".."),
            ("BUILD", self.folder),
            ("BUILD", "/" + self.folder),
            ("SANITIZE_BUILD", f"l/../../{holder}"),
        ]
        for variable, value in cases:
            with self.subTest(f"{variable}={value}"):
                result = self.clean(f"{variable}={value}")
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertIn(f"clean: '{value}' is the source folder or holds it: nothing was removed",
                              result.stderr)
                # Nothing, not even the build folders that could go.
                self.assertEqual(files_under(self.folder), before)

    def test_a_cdpath_does_not_hide_the_checkout(self):
        # up/checkout, through a link to the folder that holds the
        # checkout, is the checkout; a CDPATH folder holding the same names
        # must not stand in for it.
        os.symlink(self.folder, os.path.join(self.checkout, "up"))
        decoy = os.path.join(self.folder, "decoy")
        for name in ["scripts", "up/checkout"]:
            os.makedirs(os.path.join(decoy, name))
        before = files_under(self.folder)
        env = shell_env()
        env["CDPATH"] = decoy
        result = self.clean("BUILD=up/checkout", env=env)
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertIn("clean: 'up/checkout' is the source folder or holds it", result.stderr)
        self.assertEqual(files_under(self.folder), before)


class HeadersOfAnAbsoluteBuildFolder(StandIns):
    """clingo.h lies in the build folder's deps/include, also when the
    build folder is given by its full path."""

    def test_headers_inside_the_build_folder(self):
        checkout = os.path.join(self.folder, "checkout")
        os.mkdir(checkout)
        shutil.copy(os.path.join(ROOT, "Makefile"), checkout)
        shutil.copy(os.path.join(ROOT, "CMakeLists.txt"), checkout)
        shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(checkout, "scripts"))
        build = os.path.join(self.folder, "srv", "build")
        headers = os.path.join(build, "deps", "include")
        self.write(headers, {"clingo.h": ""})
        # Nothing is fetched or set up: a clingo.h looked for anywhere else
        # is missing, and apt-get fails.
        tools = os.path.join(self.folder, "tools")
        self.tool(tools, "apt-get", "exit 1\n")
        self.tool(tools, "tee", "cat >/dev/null\n")
        before = files_under(checkout)
        result = subprocess.run(["make", "configure", f"BUILD={build}", f"PYTHON={self.NEW}"], cwd=checkout,
                                env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        arguments = self.cmake_arguments()
        self.assertIsNotNone(arguments, "cmake did not run")
        self.assertIn(f"-DTAVIX_DEPS_INCLUDE={headers}", arguments)
        self.assertEqual(files_under(checkout), before)


if __name__ == "__main__":
    unittest.main()
