"""braid as a job: interleaved pairs written into braid.dat, twenty consecutive
integers read back and printed per rank."""

import os
import shutil
import struct
import threading
import time
import unittest

from braid_model import (DATA_FILE, FOUR_PROCESS_LINES, BraidChecks, elements_of, expected_file,
                         file_bytes, four_process_element, lines_from_file, parse_by_rank)
from jobharness import JobTestCase, flavour, run_job, split_lines


def pattern(count):
    """Elements no run writes, so a kept old byte shows in the output."""
    return [-1000 - 7 * n for n in range(count)]


class BraidTestCase(BraidChecks, JobTestCase):
    def run_braid(self, nprocs, cwd):
        result = run_job("braid", nprocs, cwd)
        self.assertJobOk(result)
        return result


class NewFile(BraidTestCase):
    def test_four_processes_tile_the_file(self):
        cwd = self.fresh_dir("p4")
        result = self.run_braid(4, cwd)
        self.assertLines(result, FOUR_PROCESS_LINES)
        self.assertFile(cwd, [four_process_element(n) for n in range(80)])
        self.assertEqual(len(split_lines(result.stdout)), 80)

    def test_fewer_processes_leave_gaps(self):
        for nprocs, length in ((1, 296), (2, 304), (3, 312)):
            with self.subTest(nprocs=nprocs):
                cwd = self.fresh_dir(f"p{nprocs}")
                result = self.run_braid(nprocs, cwd)
                elements = expected_file(nprocs)
                self.assertEqual(4 * len(elements), length)
                self.assertFile(cwd, elements)
                # Outside the gaps, the values of a 4-process file.
                self.assertTrue(all(e is None or e == four_process_element(n)
                                    for n, e in enumerate(elements)))
                self.assertLines(result, lines_from_file(elements, nprocs))

    def test_more_than_four_processes_keep_the_layout(self):
        # Constants do not follow the count: the file ends with rank 7's last
        # pair at 8 * 8 + 288 bytes; ranks r and r + 4 share bytes, but the
        # first period and the tail past 320 bytes each have one writer.
        cwd = self.fresh_dir("p8")
        result = self.run_braid(8, cwd)
        by_rank = parse_by_rank(self, result.stdout)
        self.assertEqual(sorted(by_rank), list(range(8)))
        for rank, lines in by_rank.items():
            self.assertEqual([k for k, _ in lines], list(range(20)), f"rank {rank}")
        self.assertEqual([v for _, v in by_rank[0][:8]], FOUR_PROCESS_LINES[0][:8])
        self.assertEqual([v for _, v in by_rank[4][:8]], [98, 99, 118, 119, 138, 139, 158, 159])
        data = file_bytes(os.path.join(cwd, DATA_FILE))
        self.assertEqual(len(data), 352)
        self.assertEqual(elements_of(data)[80:], [98, 99, 118, 119, 138, 139, 158, 159])


class OldFile(BraidTestCase):
    def test_gaps_keep_a_four_process_run(self):
        first = self.fresh_dir("first")
        first_by_rank = self.assertLines(self.run_braid(4, first), FOUR_PROCESS_LINES)
        four_process_file = file_bytes(os.path.join(first, DATA_FILE))
        for nprocs in (1, 2, 3):
            with self.subTest(nprocs=nprocs):
                cwd = self.fresh_dir(f"p{nprocs}")
                shutil.copyfile(os.path.join(first, DATA_FILE), os.path.join(cwd, DATA_FILE))
                result = self.run_braid(nprocs, cwd)
                self.assertLines(result, {r: FOUR_PROCESS_LINES[r] for r in range(nprocs)})
                self.assertEqual(file_bytes(os.path.join(cwd, DATA_FILE)), four_process_file)
        # A second 4-process run over its own file prints the same.
        again = self.assertLines(self.run_braid(4, first), FOUR_PROCESS_LINES)
        self.assertEqual(again, first_by_rank)
        self.assertEqual(file_bytes(os.path.join(first, DATA_FILE)), four_process_file)

    def test_longer_file_is_not_truncated(self):
        # 4096 bytes: the pairs overwrite their bytes only; gaps and tail stay.
        old = pattern(1024)
        for nprocs in (1, 2, 3, 4):
            with self.subTest(nprocs=nprocs):
                cwd = self.fresh_dir(f"p{nprocs}")
                with open(os.path.join(cwd, DATA_FILE), "wb") as f:
                    f.write(struct.pack("<1024i", *old))
                result = self.run_braid(nprocs, cwd)
                elements = expected_file(nprocs, old)
                self.assertEqual(len(elements), 1024)
                self.assertFile(cwd, elements)
                self.assertLines(result, lines_from_file(elements, nprocs))
                if nprocs == 4:
                    self.assertEqual(elements[:80], [four_process_element(n) for n in range(80)])
                    self.assertEqual(lines_from_file(elements, 4), FOUR_PROCESS_LINES)


# Each process's stdout goes to a file of its own, except rank 0's, which goes
# into a FIFO the test has filled, so rank 0 blocks in its first write.
HOLD_RANK_0 = ('rank=${OMPI_COMM_WORLD_RANK:-$PMI_RANK}; '
               'if [ "$rank" = 0 ]; then exec "$0" > held.fifo; fi; '
               '"$0" | { dd bs=65536 count=1 of="first.$rank" 2>/dev/null; cat > "rest.$rank"; }')


@unittest.skipIf(flavour() == "mpich",
                 "MPICH's PMI start-up inside MPI_Init makes stdout unbuffered "
                 "(setbuf(stdout, NULL)), so there each line leaves as it is printed")
class BufferedOutput(JobTestCase):
    def test_lines_leave_in_one_piece_at_exit(self):
        # On a pipe the 20 lines stay in the stream until the process ends.
        # Rank 0 is stuck in its first write: had it written during its turn,
        # the others would wait at the turn's barrier instead of ending. Each
        # other rank's lines leave in one write, so they arrive in one read.
        cwd = self.fresh_dir("held")
        fifo = os.path.join(cwd, "held.fifo")
        os.mkfifo(fifo)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        filler = 0
        try:
            while True:
                filler += os.write(writer, b"x" * 4096)
        except BlockingIOError:
            pass

        outcome = {}
        job = threading.Thread(target=lambda: outcome.update(result=run_job(
            "braid", 4, cwd, launcher_args=("sh", "-c", HOLD_RANK_0))))
        job.start()
        try:
            # Ranks 1 to 3 end while rank 0 is held; a program that wrote its
            # lines before MPI_Finalize would keep them waiting at a barrier.
            firsts = [os.path.join(cwd, f"first.{rank}") for rank in (1, 2, 3)]
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not all(
                    os.path.exists(p) and os.path.getsize(p) > 0 for p in firsts):
                time.sleep(0.05)
            others_done = all(os.path.exists(p) and os.path.getsize(p) > 0 for p in firsts)
            held_alive = job.is_alive()
        finally:
            os.close(writer)
            os.set_blocking(reader, True)
            held = b""
            while True:
                chunk = os.read(reader, 65536)
                if not chunk:
                    break
                held += chunk
            job.join()

        result = outcome["result"]
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.stderr, b"", result.describe())
        self.assertTrue(others_done, "ranks 1 to 3 did not end while rank 0 was held")
        self.assertTrue(held_alive, "the job ended while rank 0 was held")
        self.assertEqual(held[:filler], b"x" * filler)
        self.assertEqual(parse_by_rank(self, held[filler:]),
                         {0: list(enumerate(FOUR_PROCESS_LINES[0]))})
        for rank in (1, 2, 3):
            with self.subTest(rank=rank):
                self.assertEqual(parse_by_rank(self, file_bytes(os.path.join(cwd, f"first.{rank}"))),
                                 {rank: list(enumerate(FOUR_PROCESS_LINES[rank]))})
                self.assertEqual(file_bytes(os.path.join(cwd, f"rest.{rank}")), b"")
        self.assertEqual(result.stdout, b"")


if __name__ == "__main__":
    unittest.main()
