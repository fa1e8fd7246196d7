"""cuboid as a job: its report lines byte for byte at several process counts,
the data file's layout, an existing longer file, and its faults (a mismatch,
a refused buffer, a standard output that cannot be written).

The expectations are built here from the block distribution itself, not from
the program; the module-level functions are meant for reuse by other job tests
(for instance across hosts): grid, block_extents, block_elements,
element_location, name_report_lines, parameter_lines, expected_lines,
lines_by_process, settle_new_file_sizes, without_launcher_report.

Helpers built with the tests reach the job's processes without changing the
program: through MPI's profiling interface, preloaded with the launcher's own
environment option (CUBOID_IO_HOOKS, CUBOID_REFUSE_ALLOC); the library's
constant values come from a one-process helper job (CUBOID_MPI_CONSTANTS); a
checker compares a captured data file with its layout (CUBOID_LAYOUT_CHECK).
"""

import functools
import os
import re
import subprocess
import unittest
from dataclasses import dataclass

from jobharness import (JobTestCase, flavour, lines_by_rank, remove_scratch, run_job,
                        run_singleton, run_singleton_head, scratch_dir, split_lines)

EDGE = 512                       # global array: EDGE x EDGE x EDGE
ELEMENT_BYTES = 4
ARRAY_ELEMENTS = EDGE ** 3
ARRAY_BYTES = ARRAY_ELEMENTS * ELEMENT_BYTES
FILL_FACTOR = 512                # element i of rank r's block holds r * 512 + i
DATA_FILE = "cuboid.dat"

SUCCESS_LINE = b" --> All data read back is correct."
ALLOCATION_FAILURE_LINE = b"iosuite: severe (41): insufficient virtual memory"
WRITE_FAILURE_LINE = b"iosuite: severe (38): error during write, unit -1, file stdout"

# 41 leaves its last rank an empty block and oversubscribes the machine.
PROCESS_COUNTS = (1, 2, 3, 6, 8, 27, 41)


# --- the MPI library's constants ---------------------------------------------

@dataclass(frozen=True)
class LibraryConstants:
    distribute_block: int
    distribute_dflt_darg: int
    order_c: int
    integer_handle: int          # MPI_Type_c2f(MPI_INTEGER)


@functools.lru_cache(maxsize=None)
def library_constants():
    """Asked of the library under test by a one-process helper job."""
    cwd = scratch_dir("cuboid_constants")
    try:
        result = run_job(os.environ["CUBOID_MPI_CONSTANTS"], 1, cwd, timeout=60)
    finally:
        remove_scratch(cwd)
    if result.status != 0:
        raise RuntimeError("constants helper failed: " + result.describe())
    return LibraryConstants(*(int(word) for word in result.stdout.split()))


# --- the block distribution ---------------------------------------------------

def grid(nprocs):
    """The three grid sizes MPI_Dims_create picks for nprocs: the factorisation
    whose sizes lie closest together, in non-increasing order."""
    best = None
    for p0 in range(1, nprocs + 1):
        if nprocs % p0:
            continue
        for p1 in range(1, p0 + 1):
            if (nprocs // p0) % p1:
                continue
            p2 = nprocs // p0 // p1
            if p2 > p1:
                continue
            key = (p0 - p2, p0)
            if best is None or key < best[0]:
                best = (key, (p0, p1, p2))
    return best[1]


def block_lengths(psizes):
    return tuple(-(-EDGE // p) for p in psizes)


def grid_coordinates(rank, psizes):
    """Ranks lie over the grid in row-major order."""
    _, p1, p2 = psizes
    return (rank // (p1 * p2), (rank // p2) % p1, rank % p2)


def block_starts(rank, psizes):
    return tuple(c * b for c, b in zip(grid_coordinates(rank, psizes), block_lengths(psizes)))


def block_extents(rank, psizes):
    """Local extents L0, L1, L2 of rank's block; a coordinate past the array
    gets 0."""
    return tuple(max(0, min(b, EDGE - s))
                 for s, b in zip(block_starts(rank, psizes), block_lengths(psizes)))


def block_elements(rank, nprocs):
    l0, l1, l2 = block_extents(rank, grid(nprocs))
    return l0 * l1 * l2


def element_location(g, nprocs):
    """For global index g = (g0, g1, g2): (owner rank, local index k from 0,
    value, byte position in the file), row-major storage order."""
    psizes = grid(nprocs)
    lengths = block_lengths(psizes)
    c = tuple(gd // bd for gd, bd in zip(g, lengths))
    owner = (c[0] * psizes[1] + c[1]) * psizes[2] + c[2]
    j = tuple(gd - cd * bd for gd, cd, bd in zip(g, c, lengths))
    l0, l1, l2 = block_extents(owner, psizes)
    k = (j[0] * l1 + j[1]) * l2 + j[2]
    value = (owner * FILL_FACTOR + k + 1 + 2 ** 31) % 2 ** 32 - 2 ** 31
    return owner, k, value, ELEMENT_BYTES * ((g[0] * EDGE + g[1]) * EDGE + g[2])


# --- the lines ----------------------------------------------------------------

def name_report_lines():
    return [b" file_name         = ",
            b" cuboid.dat" + b" " * 69,
            b"  ",
            b" file_name_length  = %12d" % 10]


def parameter_lines(rank, nprocs, constants):
    def scalar(label, value):
        return b"%12d %s%12d" % (rank, label, value)

    def triple(label, values):
        return b"%12d %s%12d ,%12d ,%12d )" % ((rank, label) + tuple(values))

    return [b"%12d : calling MPI_Type_create_darray with" % rank,
            scalar(b": pool_size         = ", nprocs),
            scalar(b": my_rank           = ", rank),
            b"%12d : ndims             = 3" % rank,
            triple(b": array_of_gsizes   = (", (EDGE,) * 3),
            triple(b": array_of_distribs = (", (constants.distribute_block,) * 3),
            triple(b": array_of_dargs    = (", (constants.distribute_dflt_darg,) * 3),
            triple(b": array_of_psizes   = (", grid(nprocs)),
            scalar(b": order             = ", constants.order_c),
            scalar(b": type              = ", constants.integer_handle)]


def size_line(rank, size):
    return b"%12d : file_type_size   = %12d" % (rank, size)


def extent_line(rank):
    return b"%12d : file_type_extent = %12d" % (rank, ARRAY_BYTES)


def wrote_line(rank, count):
    return b"%12d : wrote %12d  integers" % (rank, count)


def file_size_line(rank, size):
    return b"%12d : file size is %22d  bytes" % (rank, size)


def read_line(rank, count):
    return b"%12d : read %12d  integers" % (rank, count)


def mismatch_line(rank, i):
    return b"%12d : data read different from data written, i = %12d" % (rank, i)


def expected_lines(nprocs, constants, *, file_size=ARRAY_BYTES, read_counts=None,
                   mismatches=None):
    """rank -> the lines that process prints, in its order. read_counts and
    mismatches (rank -> element indices from 1) describe a tampered read;
    the success line goes with rank 0 only when no rank has a mismatch."""
    read_counts = read_counts or {}
    mismatches = mismatches or {}
    lines = {}
    for rank in range(nprocs):
        count = block_elements(rank, nprocs)
        own = name_report_lines() if rank == 0 else []
        own += parameter_lines(rank, nprocs, constants)
        own += [size_line(rank, ELEMENT_BYTES * count), extent_line(rank),
                wrote_line(rank, count), file_size_line(rank, file_size),
                read_line(rank, read_counts.get(rank, count))]
        own += [mismatch_line(rank, i) for i in sorted(mismatches.get(rank, ()))]
        lines[rank] = own
    if not any(mismatches.values()):
        lines[0].append(SUCCESS_LINE)
    return lines


def lines_by_process(output):
    """The merged standard output split into each process's lines in arrival
    order; lines that open without a rank (name report, success line) are
    rank 0's."""
    return lines_by_rank(split_lines(output), unranked=0)


# MPICH's launcher reports a process that ended abnormally on standard output.
_LAUNCHER_BANNER = re.compile(
    rb"(?m)^\n=+\n=   BAD TERMINATION OF ONE OF YOUR APPLICATION PROCESSES\n(?:=   .*\n)*=+\n"
    rb"(?:YOUR APPLICATION TERMINATED WITH THE EXIT STRING: .*\n"
    rb"This typically refers to a problem with your application\.\n"
    rb"Please see the FAQ page for debugging suggestions\n)?")


def without_launcher_report(output):
    """Standard output of a job that failed, without the launcher's own
    report of the failure."""
    return _LAUNCHER_BANNER.sub(b"", output)


def settle_new_file_sizes(test, streams):
    """A new file's size, seen right after a process's own collective write,
    may still lack blocks that other processes' writes are yet to place:
    each file-size line must keep its exact layout and show at most the whole
    array, and then stands for the whole array."""
    prefix = b" : file size is "
    for rank, lines in streams.items():
        for n, line in enumerate(lines):
            if line[12:28] != prefix:
                continue
            field = line[28:50].strip()
            test.assertTrue(field.isdigit(), line)
            size = int(field)
            test.assertEqual(line, file_size_line(rank, size))
            test.assertLessEqual(size, ARRAY_BYTES, line)
            lines[n] = file_size_line(rank, ARRAY_BYTES)
    return streams


def preload_args(library, settings):
    """Launcher options that preload library and set settings in the job's
    processes only; the launcher itself runs without them."""
    args = []
    for name, value in {"LD_PRELOAD": library, **settings}.items():
        if flavour() == "openmpi":
            args += ["-x", f"{name}={value}"]
        else:
            args += ["-genv", name, str(value)]
    return args


# The launchers merge the processes' output without keeping the order in
# which different processes wrote it: under load Open MPI has delivered rank
# 1's parameter lines before rank 0's name report, and both have delivered
# size lines ahead of the last turn's parameter lines. So only each process's
# own order is asserted.

class CuboidJobTestCase(JobTestCase):
    def setUp(self):
        super().setUp()
        self.constants = library_constants()

    def assertNoDataFile(self, cwd):
        self.assertFalse(os.path.exists(os.path.join(cwd, DATA_FILE)), f"{DATA_FILE} left in {cwd}")

    def assertCompleteRun(self, result, nprocs, *, new_file=True, **expectation):
        """Status 0, nothing on standard error, every process's lines exact,
        no data file left."""
        self.assertJobOk(result)
        streams = lines_by_process(result.stdout)
        if new_file and nprocs > 1:
            settle_new_file_sizes(self, streams)
        self.assertEqual(streams, expected_lines(nprocs, self.constants, **expectation))
        self.assertNoDataFile(result.cwd)


class Expectations(unittest.TestCase):
    """The expectation builders against worked values of the distribution."""

    def test_grid(self):
        known = {1: (1, 1, 1), 2: (2, 1, 1), 3: (3, 1, 1), 4: (2, 2, 1), 5: (5, 1, 1),
                 6: (3, 2, 1), 8: (2, 2, 2), 12: (3, 2, 2), 16: (4, 2, 2), 27: (3, 3, 3),
                 41: (41, 1, 1), 521: (521, 1, 1)}
        self.assertEqual({n: grid(n) for n in known}, known)

    def test_block_sizes(self):
        def sizes(nprocs):
            return [ELEMENT_BYTES * block_elements(rank, nprocs) for rank in range(nprocs)]

        self.assertEqual(sizes(1), [536870912])
        self.assertEqual(sizes(3), [179306496, 179306496, 178257920])
        self.assertEqual(sizes(6), [89653248] * 4 + [89128960] * 2)
        self.assertEqual(sizes(8), [67108864] * 8)
        self.assertEqual(sizes(41), [13631488] * 39 + [5242880, 0])
        by27 = sizes(27)
        self.assertEqual([r for r, s in enumerate(by27) if s == 19767600], [8, 17, 20, 23, 24, 25])
        self.assertEqual([by27.count(s) for s in (20000844, 19883880, 19767600, 19652000)],
                         [8, 12, 6, 1])
        self.assertEqual(by27[26], 19652000)
        for nprocs in PROCESS_COUNTS + (28, 521):
            self.assertEqual(sum(block_elements(r, nprocs) for r in range(nprocs)),
                             ARRAY_ELEMENTS, nprocs)

    def test_element_location(self):
        self.assertEqual(element_location((300, 10, 400), 8), (5, 2886288, 2888849, 314594880))
        self.assertEqual(element_location((300, 10, 400), 6), (2, 16913808, 16914833, 314594880))
        self.assertEqual(element_location((256, 0, 0), 2), (1, 0, 513, 268435456))
        self.assertEqual(element_location((511, 511, 511), 1),
                         (0, ARRAY_ELEMENTS - 1, ARRAY_ELEMENTS, ARRAY_BYTES - 4))

    def test_line_lengths(self):
        constants = LibraryConstants(-2147483648, -2147483648, -2147483648, -2147483648)
        self.assertEqual([len(line) for line in name_report_lines()], [21, 80, 2, 33])
        self.assertEqual([len(line) for line in parameter_lines(40, 41, constants)],
                         [50, 47, 47, 36, 78, 78, 78, 78, 47, 47])
        self.assertEqual([len(size_line(0, 0)), len(extent_line(0)), len(wrote_line(0, 0)),
                          len(file_size_line(0, 2 ** 63 - 1)), len(read_line(0, 0)),
                          len(mismatch_line(3, 17)), len(SUCCESS_LINE)],
                         [46, 46, 43, 57, 42, 70, 35])
        self.assertEqual(file_size_line(0, ARRAY_BYTES),
                         b"           0 : file size is              536870912  bytes")
        self.assertEqual(size_line(2, 178257920), b"           2 : file_type_size   =    178257920")


class PerRankOutput(CuboidJobTestCase):
    def test_process_counts(self):
        for nprocs in PROCESS_COUNTS:
            with self.subTest(nprocs=nprocs):
                result = run_job("cuboid", nprocs, self.fresh_dir(f"n{nprocs}"))
                self.assertCompleteRun(result, nprocs)


class DataFile(CuboidJobTestCase):
    """The file as written, kept by a hard link that rank 0 makes just before
    the read pass opens it for deletion."""

    def run_keeping_file(self, nprocs, cwd):
        kept = os.path.join(cwd, "kept.dat")
        args = preload_args(os.environ["CUBOID_IO_HOOKS"], {"CUBOID_TEST_KEEP_AS": kept})
        return run_job("cuboid", nprocs, cwd, launcher_args=args), kept

    def assertLayout(self, path, nprocs):
        """Every element by the checker; a few, block corners among them, here."""
        check = subprocess.run([os.environ["CUBOID_LAYOUT_CHECK"], path]
                               + [str(p) for p in grid(nprocs)],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(check.returncode, 0, check.stdout.decode(errors="replace"))
        samples = [(300, 10, 400), (0, 0, 0), (511, 511, 511), (170, 255, 511), (171, 256, 0)]
        psizes = grid(nprocs)
        for rank in range(nprocs):
            if block_elements(rank, nprocs):
                start = block_starts(rank, psizes)
                end = tuple(s + l - 1 for s, l in zip(start, block_extents(rank, psizes)))
                samples += [start, end]
        with open(path, "rb") as f:
            for g in samples:
                _, _, value, position = element_location(g, nprocs)
                f.seek(position)
                self.assertEqual(int.from_bytes(f.read(4), "little", signed=True), value, g)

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


class Mismatch(CuboidJobTestCase):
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


class Failures(CuboidJobTestCase):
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
        for kind in ("full device", "broken pipe"):
            with self.subTest(stdout=kind):
                cwd = self.fresh_dir(kind.replace(" ", "_"))
                if kind == "full device":
                    output = os.open("/dev/full", os.O_WRONLY)
                else:
                    read_end, output = os.pipe()
                    os.close(read_end)
                try:
                    result = run_singleton("cuboid", cwd, stdout=output)
                finally:
                    os.close(output)
                self.assertEqual(result.status, 38, result.describe())
                self.assertIn(b"\n" + WRITE_FAILURE_LINE + b"\n", b"\n" + result.stderr)
                # Rank 0 ends at its first line, before any file is made.
                self.assertNoDataFile(cwd)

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
        expected = own[:16] + [wrote_line(0, 0), file_size_line(0, 0), read_line(0, 0)]
        expected += [mismatch_line(0, i) for i in range(1, mismatches_read + 1)]
        result = run_singleton_head("cuboid", self.fresh_dir("read_only"), len(expected),
                                    command_prefix=read_only)
        self.assertEqual(split_lines(result.stdout), expected)
        self.assertEqual(result.status, 38, result.describe())
        self.assertIn(b"\n" + WRITE_FAILURE_LINE + b"\n", b"\n" + result.stderr)


if __name__ == "__main__":
    unittest.main()
