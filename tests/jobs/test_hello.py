"""hello and hello_module as jobs: one 63-character greeting line per rank."""

import os
import unittest

from hello_model import greeting
from jobharness import (FAILING_OUTPUTS, JobTestCase, more_than_cores, run_job, run_singleton,
                        split_lines)


class GreetingJobs(JobTestCase):
    def test_every_rank_greets_once(self):
        for nprocs in (1, 4, more_than_cores()):
            lines_of = {}
            for name in ("hello", "hello_module"):
                with self.subTest(program=name, nprocs=nprocs):
                    result = run_job(name, nprocs, self.fresh_dir(f"{name}.{nprocs}"))
                    self.assertJobOk(result)
                    lines = split_lines(result.stdout)
                    self.assertEqual(sorted(lines),
                                     sorted(greeting(rank, nprocs) for rank in range(nprocs)))
                    self.assertTrue(all(len(line) == 63 for line in lines))
                    lines_of[name] = sorted(lines)
            self.assertEqual(lines_of["hello"], lines_of["hello_module"])


class FailingStandardOutput(JobTestCase):
    def test_failed_write_ends_with_status_38(self):
        for name in ("hello", "hello_module"):
            for kind, open_output in FAILING_OUTPUTS.items():
                with self.subTest(program=name, stdout=kind):
                    output = open_output()
                    try:
                        result = run_singleton(name, self.fresh_dir(f"{name}.{kind[0]}"), stdout=output)
                    finally:
                        os.close(output)
                    self.assertEqual(result.status, 38, result.describe())
                    self.assertIn(b"iosuite: severe (38): error during write, unit -1, file stdout\n",
                                  result.stderr)


if __name__ == "__main__":
    unittest.main()
