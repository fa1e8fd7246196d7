"""The harness itself: the launcher command it builds, its time bound, and
how an entry's skips reach CTest."""

import os
import signal
import subprocess
import sys
import textwrap
import time
import unittest
from unittest import mock

import cases
import jobharness
from jobharness import JobTestCase, alive, job_command, run_command

CASES_SCRIPT = os.path.abspath(cases.__file__)


class JobCommand(unittest.TestCase):
    BUILD = {"MPIEXEC": "/build/mpiexec", "MPIEXEC_NUMPROC_FLAG": "-np",
             "MPIEXEC_PREFLAGS": "--pre 1", "MPIEXEC_POSTFLAGS": "--post"}

    def test_every_flag_given_is_used(self):
        other = "/other/mpiexec"
        table = [
            # launcher named, flags given, command
            (None, {}, ["/build/mpiexec", "-np", "3", "--pre", "1", "--oversubscribe",
                        "--x", "prog", "--post"]),
            (None, {"numproc_flag": "-c", "preflags": [], "postflags": ["y"]},
             ["/build/mpiexec", "-c", "3", "--oversubscribe", "--x", "prog", "y"]),
            # The build's flags belong to the build's launcher only.
            (other, {}, [other, "-n", "3", "--oversubscribe", "--x", "prog"]),
            (other, {"numproc_flag": "-np", "preflags": ["--a"], "postflags": ["--b"]},
             [other, "-np", "3", "--a", "--oversubscribe", "--x", "prog", "--b"]),
        ]
        for launcher, flags, expected in table:
            with self.subTest(launcher=launcher, flags=flags), \
                    mock.patch.dict(os.environ, self.BUILD), \
                    mock.patch.object(jobharness, "launcher_environment",
                                      return_value=({}, ["--oversubscribe"])) as environment:
                command, _ = job_command(3, ["prog"], launcher_args=["--x"], launcher=launcher,
                                         **flags)
                self.assertEqual(command, expected)
                self.assertEqual(environment.call_args.args[0], 3)

    def test_slots_decide_oversubscription(self):
        with mock.patch.dict(os.environ, self.BUILD), \
                mock.patch.object(jobharness, "launcher_environment",
                                  return_value=({}, [])) as environment:
            job_command(8, ["prog"], slots=4)
        self.assertEqual(environment.call_args.args[0], 4)


class TimeBound(JobTestCase):
    def test_what_a_command_prints_and_its_status(self):
        table = [
            # command, head_lines, status, stdout, stderr
            (["sh", "-c", "echo out; echo err >&2; exit 3"], None, 3, b"out\n", b"err\n"),
            # As `| head -n 3`: the writer meets the closed pipe.
            (["seq", "1000000000"], 3, -signal.SIGPIPE, b"1\n2\n3\n", b""),
        ]
        for command, head_lines, status, out, err in table:
            with self.subTest(command=command):
                got = run_command(command, self.scratch, dict(os.environ), 60,
                                  subprocess.PIPE, subprocess.DEVNULL, head_lines)
                self.assertEqual(got, (status, out, err))

    def test_a_command_past_its_bound_ends_with_all_it_started(self):
        started = time.monotonic()
        with self.assertRaisesRegex(AssertionError, "did not end within 1 s"):
            run_command(["sh", "-c", "sleep 300 & echo $! > sleeper; wait"], self.scratch,
                        dict(os.environ), 1, subprocess.PIPE, subprocess.DEVNULL)
        self.assertLess(time.monotonic() - started, 30)
        with open(os.path.join(self.scratch, "sleeper")) as f:
            sleeper = int(f.read())
        deadline = time.monotonic() + 10
        while alive(sleeper) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertFalse(alive(sleeper), f"process {sleeper} outlived the bound")


FIXTURE = textwrap.dedent("""\
    import unittest

    class AllSkip(unittest.TestCase):
        def test_a(self):
            self.skipTest("no a,\\n  over two lines")

        def test_b(self):
            self.skipTest("no b")

    class SkipAndFail(unittest.TestCase):
        def test_a(self):
            self.skipTest("no a")

        def test_b(self):
            self.fail("b failed")

    class SkipAndPass(unittest.TestCase):
        def test_a(self):
            self.skipTest("no a")

        def test_b(self):
            pass

    class SubtestSkip(unittest.TestCase):
        def test_a(self):
            for n in range(2):
                with self.subTest(n=n):
                    if n:
                        self.skipTest("no second")

    class NoCases(unittest.TestCase):
        pass
    """)

MODULE_SKIP = textwrap.dedent("""\
    import unittest

    def setUpModule():
        raise unittest.SkipTest("no module")

    class Passes(unittest.TestCase):
        def test_a(self):
            pass
    """)


class SkipsReachCTest(JobTestCase):
    def run_cases(self, name):
        done = subprocess.run([sys.executable, CASES_SCRIPT, "run", name], cwd=self.scratch,
                              env=dict(os.environ, PYTHONPATH=self.scratch),
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=60)
        reasons = [line for line in done.stdout.decode().splitlines()
                   if line.startswith(cases.REASON_MARK)]
        return done.returncode, reasons, done.stdout.decode()

    def test_an_entry_skips_only_when_all_its_cases_skipped(self):
        for module, text in (("fixture", FIXTURE), ("module_skip", MODULE_SKIP)):
            with open(os.path.join(self.scratch, f"{module}.py"), "w") as f:
                f.write(text)
        table = [
            ("fixture.AllSkip", cases.SKIPPED, ["no a, over two lines", "no b"]),
            ("fixture.SkipAndFail", 1, ["no a"]),
            ("fixture.SkipAndPass", 0, ["no a"]),
            ("fixture.SubtestSkip", 0, ["no second"]),
            ("fixture.NoCases", 1, []),
            ("module_skip", cases.SKIPPED, ["no module"]),
        ]
        for name, status, reasons in table:
            with self.subTest(name=name):
                got_status, got_reasons, output = self.run_cases(name)
                self.assertEqual(got_status, status, output)
                self.assertEqual(got_reasons, [cases.REASON_MARK + r for r in reasons], output)

    def test_skipped_entries_are_listed_with_their_reasons(self):
        junit = os.path.join(self.scratch, "results.xml")
        with open(junit, "w") as f:
            mark = cases.REASON_MARK
            f.write(f"""<testsuite>
  <testcase name="a" status="notrun"><skipped message="SKIP_RETURN_CODE=77"/>
    <system-out>ok\n{mark}no mount\n{mark}no b\n</system-out>
  </testcase>
  <testcase name="b" status="run"><system-out>fine</system-out></testcase>
  <testcase name="c" status="run"><system-out>{mark}one case</system-out></testcase>
  <testcase name="d" status="fail"><failure message="Failed"/>
    <system-out>{mark}no d</system-out>
  </testcase>
</testsuite>
""")
        done = subprocess.run([sys.executable, CASES_SCRIPT, "skipped", junit],
                              stdout=subprocess.PIPE, timeout=60, check=True)
        self.assertEqual(done.stdout.decode().splitlines(),
                         ["  a skipped: no mount; no b",
                          "  c passed, but skipped cases: one case"])


if __name__ == "__main__":
    unittest.main()
