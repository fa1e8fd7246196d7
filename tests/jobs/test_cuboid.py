"""cuboid as a job: its report lines byte for byte at several process counts,
the data file's layout, an existing longer file, and its faults (a mismatch,
a refused buffer, a standard output that cannot be written). What it must
print and write comes from cuboid_model.py.

Helpers built with the tests reach the job's processes without changing the
program: through MPI's profiling interface, preloaded with the launcher's own
environment option (CUBOID_IO_HOOKS, CUBOID_REFUSE_ALLOC).
"""

import os
import subprocess
import unittest

from cuboid_model import (ALLOCATION_FAILURE_LINE, ARRAY_BYTES, DATA_FILE, ELEMENT_BYTES,
                          PROCESS_COUNTS, WRITE_FAILURE_LINE, CuboidChecks, block_elements,
                          expected_lines, file_size_line, lines_by_process, mismatch_line,
                          name_report_lines, preload_args, read_line, settle_new_file_sizes,
                          without_launcher_report, wrote_line)
from jobharness import FAILING_OUTPUTS, JobTestCase, flavour, run_job, run_singleton, split_lines


class PerRankOutput(CuboidChecks, JobTestCase):
    def test_process_counts(self):
        for nprocs in PROCESS_COUNTS:
            with self.subTest(nprocs=nprocs):
                result = run_job("cuboid", nprocs, self.fresh_dir(f"n{nprocs}"))
                self.assertCompleteRun(result, nprocs)


class DataFile(CuboidChecks, JobTestCase):
    """The file as written, kept by a hard link that rank 0 makes just before
    the read pass opens it for deletion."""

    def run_keeping_file(self, nprocs, cwd):
        kept = os.path.join(cwd, "kept.dat")
        args = preload_args(os.environ["CUBOID_IO_HOOKS"], {"CUBOID_TEST_KEEP_AS": kept})
        return run_job("cuboid", nprocs, cwd, launcher_args=args), kept

    def test_layout_of_new_file(self):
        for nprocs in (2, 6, 27):
            with self.subTest(nprocs=nprocs):
                result, kept = self.run_keeping_file(nprocs, self.fresh_dir(f"n{nprocs}"))
                try:
                    self.assertCompleteRun(result, nprocs)
                    self.assertEqual(os.path.getsize(kept), ARRAY_BYTES)
                    self.assertLayout(kept, nprocs)
                finally:
                    if os.path.exists(kept):
                        os.remove(kept)

    def test_existing_longer_file(self):
        nprocs = 3
        cwd = self.fresh_dir("longer")
        tail = bytes(range(256)) * 16
        longer = ARRAY_BYTES + len(tail)
        with open(os.path.join(cwd, DATA_FILE), "wb") as f:
            f.truncate(ARRAY_BYTES)       # sparse up to the tail
            f.seek(ARRAY_BYTES)
            f.write(tail)
        result, kept = self.run_keeping_file(nprocs, cwd)
        try:
            # Not cut short: every process sees the old length.
            self.assertCompleteRun(result, nprocs, new_file=False, file_size=longer)
            self.assertEqual(os.path.getsize(kept), longer)
            with open(kept, "rb") as f:
                f.seek(ARRAY_BYTES)
                self.assertEqual(f.read(), tail)
            self.assertLayout(kept, nprocs)
        finally:
            if os.path.exists(kept):
                os.remove(kept)


class Mismatch(CuboidChecks, JobTestCase):
    """A read tampered with on one rank: one line per differing element, in
    ascending order, and no success line; still status 0."""

    def test_tampered_read(self):
        last_of_6_5 = block_elements(5, 6)
        cases = [
            # nprocs, rank, hook settings, element indices reported, short read
            (3, 0, {"CUBOID_TEST_CHANGE_INDEX": "1"}, [1], False),
            (6, 5, {"CUBOID_TEST_CHANGE_INDEX": f"{last_of_6_5},17,3"}, [3, 17, last_of_6_5], False),
            (3, 1, {"CUBOID_TEST_SHORT_READ": "1"}, [block_elements(1, 3)], True),
        ]
        for nprocs, rank, settings, indices, short in cases:
            with self.subTest(nprocs=nprocs, rank=rank, settings=settings):
                args = preload_args(os.environ["CUBOID_IO_HOOKS"],
                                    {"CUBOID_TEST_RANK": rank, **settings})
                result = run_job("cuboid", nprocs, self.fresh_dir(f"n{nprocs}.r{rank}"),
                                 launcher_args=args)
                read_counts = {rank: block_elements(rank, nprocs) - 1} if short else {}
                self.assertCompleteRun(result, nprocs, read_counts=read_counts,
                                       mismatches={rank: indices})


class Failures(CuboidChecks, JobTestCase):
    def test_refused_buffer(self):
        # buffer, nprocs, refusing rank, index of the last line its process
        # prints before the request (extent line, file-size line)
        cases = [("write", 3, 0, 11), ("write", 4, 3, 11), ("read", 4, 2, 13)]
        for buffer, nprocs, rank, last in cases:
            with self.subTest(buffer=buffer, nprocs=nprocs, rank=rank):
                cwd = self.fresh_dir(f"{buffer}.r{rank}")
                record = os.path.join(self.scratch, f"{buffer}.r{rank}.record")
                args = preload_args(os.environ["CUBOID_REFUSE_ALLOC"],
                                    {"CUBOID_TEST_RANK": rank, "CUBOID_TEST_REFUSE": buffer,
                                     "CUBOID_TEST_RECORD": record})
                # The time bound is the harness's: the job must end, not hang.
                result = run_job("cuboid", nprocs, cwd, launcher_args=args, timeout=120)
                # Open MPI's launcher ends with the status of the first process
                # that failed. MPICH's reports 41, or 1 when it notices the lost
                # connection first, or the signal that ended the others; so the
                # failing process's own status is taken from the hook.
                if flavour() == "openmpi":
                    self.assertEqual(result.status, 41, result.describe())
                else:
                    self.assertNotEqual(result.status, 0, result.describe())
                with open(record, "rb") as f:
                    events = f.read().split()
                # One request refused, of at least the block's size; then the
                # process ends with 41, neither finalising nor aborting MPI.
                self.assertEqual(len(events), 4, events)
                self.assertEqual((events[0], events[2], events[3]), (b"refused", b"exit", b"41"))
                self.assertGreaterEqual(int(events[1]), ELEMENT_BYTES * block_elements(rank, nprocs))
                # A line of its own, among whatever the launcher adds.
                self.assertIn(b"\n" + ALLOCATION_FAILURE_LINE + b"\n", b"\n" + result.stderr)

                streams = lines_by_process(without_launcher_report(result.stdout))
                if buffer == "read":
                    settle_new_file_sizes(self, streams)
                expected = expected_lines(nprocs, self.constants)
                name_lines = len(name_report_lines())

                def upto(r):
                    return expected[r][:last + 1 + (name_lines if r == 0 else 0)]

                self.assertEqual(streams.get(rank), upto(rank))
                # The others wait in the barrier after the request; the
                # launcher may end them before all their lines are out.
                self.assertLessEqual(set(streams), set(range(nprocs)))
                for other, lines in streams.items():
                    self.assertEqual(lines, upto(other)[:len(lines)], other)
                # The read pass never opened the file to delete it.
                self.assertEqual(os.path.exists(os.path.join(cwd, DATA_FILE)), buffer == "read")

    def test_failed_standard_output(self):
        for kind, open_output in FAILING_OUTPUTS.items():
            with self.subTest(stdout=kind):
                cwd = self.fresh_dir(kind.replace(" ", "_"))
                output = open_output()
                try:
                    result = run_singleton("cuboid", cwd, stdout=output)
                finally:
                    os.close(output)
                self.assertEqual(result.status, 38, result.describe())
                self.assertIn(b"\n" + WRITE_FAILURE_LINE + b"\n", b"\n" + result.stderr)
                # Rank 0 ends at its first line, before any file is made.
                self.assertNoDataFile(cwd)


class ReadOnlyFolder(CuboidChecks, JobTestCase):
    """Skips where no read-only file system can be mounted (not root, or a
    container without the right to mount), so it has a CTest entry of its
    own."""

    def test_data_file_cannot_be_made(self):
        """In a folder on a read-only file system every file call fails
        unnoticed: the counts and the size show 0 and every element differs.
        The first lines are read, then the pipe closed, as `| head` does."""
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a read-only file system")
        # A mount namespace of the job's own, so the mount goes with it.
        read_only = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs -o ro,size=64k iosuite-ro "$(pwd -P)" && cd "$(pwd -P)" '
                     '&& exec "$@"', "sh"]
        probe = subprocess.run(read_only + ["true"], cwd=self.fresh_dir("probe"),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60)
        if probe.returncode != 0:
            self.skipTest("cannot mount a read-only file system here: "
                          + probe.stdout.decode(errors="replace").strip())
        mismatches_read = 3
        own = expected_lines(1, self.constants)[0]
        # Everything up to the write-count line as in a good run, then zeros.
        before_write = own[:own.index(wrote_line(0, block_elements(0, 1)))]
        expected = before_write + [wrote_line(0, 0), file_size_line(0, 0), read_line(0, 0)]
        expected += [mismatch_line(0, i) for i in range(1, mismatches_read + 1)]
        result = run_singleton("cuboid", self.fresh_dir("read_only"), command_prefix=read_only,
                               head_lines=len(expected))
        self.assertEqual(split_lines(result.stdout), expected)
        self.assertEqual(result.status, 38, result.describe())
        self.assertIn(b"\n" + WRITE_FAILURE_LINE + b"\n", b"\n" + result.stderr)


if __name__ == "__main__":
    unittest.main()
