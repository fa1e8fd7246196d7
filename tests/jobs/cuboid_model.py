"""What cuboid must print and write, built from the block distribution
itself, not from the program, and the checks of a cuboid job against it that
the job tests on one host and across hosts share.

The library's constant values come from a one-process helper job
(CUBOID_MPI_CONSTANTS); a checker compares a captured data file with its
layout (CUBOID_LAYOUT_CHECK).
"""

import functools
import os
import re
import subprocess
from dataclasses import dataclass

from jobharness import flavour, lines_by_rank, remove_scratch, run_job, scratch_dir, split_lines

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


# --- checks of a job ----------------------------------------------------------

# The launchers merge the processes' output without keeping the order in
# which different processes wrote it: under load Open MPI has delivered rank
# 1's parameter lines before rank 0's name report, and both have delivered
# size lines ahead of the last turn's parameter lines. So only each process's
# own order is asserted.

class CuboidChecks:
    """Checks of a cuboid job, mixed into a JobTestCase (before it, so its
    setUp runs)."""

    def setUp(self):
        super().setUp()
        self.constants = library_constants()

    def assertNoDataFile(self, cwd):
        self.assertFalse(os.path.exists(os.path.join(cwd, DATA_FILE)), f"{DATA_FILE} left in {cwd}")

    def assertCompleteRun(self, result, nprocs, *, new_file=True, **expectation):
        """Status 0, nothing on standard error, every process's lines exact,
        no data file left. Returns the lines by process."""
        self.assertJobOk(result)
        streams = lines_by_process(result.stdout)
        if new_file and nprocs > 1:
            settle_new_file_sizes(self, streams)
        self.assertEqual(streams, expected_lines(nprocs, self.constants, **expectation))
        self.assertNoDataFile(result.cwd)
        return streams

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
