"""What braid must print and leave in braid.dat, and the checks of a braid
job against it that the job tests on one host and across hosts share."""

import os
import re
import struct

from jobharness import split_lines

DATA_FILE = "braid.dat"
LINE = re.compile(rb" Process # (-?\d+) Element (-?\d+) = (-?\d+) ")

# What 4 processes print, rank by rank, element 0 to 19.
FOUR_PROCESS_LINES = {
    0: [0, 1, 20, 21, 40, 41, 60, 61, 2, 3, 22, 23, 42, 43, 62, 63, 4, 5, 24, 25],
    1: [44, 45, 64, 65, 6, 7, 26, 27, 46, 47, 66, 67, 8, 9, 28, 29, 48, 49, 68, 69],
    2: [10, 11, 30, 31, 50, 51, 70, 71, 12, 13, 32, 33, 52, 53, 72, 73, 14, 15, 34, 35],
    3: [54, 55, 74, 75, 16, 17, 36, 37, 56, 57, 76, 77, 18, 19, 38, 39, 58, 59, 78, 79],
}


def four_process_element(n):
    """Value at element index n of a file written by 4 processes."""
    return 20 * ((n % 8) // 2) + 2 * (n // 8) + (n % 2)


def expected_file(nprocs, old=()):
    """Elements of braid.dat after a run of nprocs <= 4 processes over a file
    holding the elements `old`; None for a byte range nobody wrote."""
    elements = list(old) + [None] * max(0, 2 * nprocs + 72 - len(old))
    for rank in range(nprocs):
        for t in range(10):
            for j in range(2):
                elements[8 * t + 2 * rank + j] = 20 * rank + 2 * t + j
    return elements


def elements_of(data):
    return list(struct.unpack(f"<{len(data) // 4}i", data))


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def lines_from_file(elements, nprocs):
    """rank -> the 20 values it prints: its own run of the file's elements."""
    return {rank: elements[20 * rank:20 * rank + 20] for rank in range(nprocs)}


def parse_by_rank(test, output):
    """Element lines grouped by rank, in arrival order, as (k, value) pairs;
    every line must be an element line, whole."""
    by_rank = {}
    for line in split_lines(output):
        match = LINE.fullmatch(line)
        test.assertIsNotNone(match, f"not an element line: {line!r}")
        rank, k, value = (int(g) for g in match.groups())
        test.assertEqual(line, b" Process # %d Element %d = %d " % (rank, k, value),
                         "numbers of minimal width")
        by_rank.setdefault(rank, []).append((k, value))
    return by_rank


class BraidChecks:
    """Checks of a braid job's lines and file, mixed into a JobTestCase."""

    def assertLines(self, result, expected):
        """expected: rank -> 20 values, None where any value may stand (a gap)."""
        by_rank = parse_by_rank(self, result.stdout)
        self.assertEqual(sorted(by_rank), sorted(expected), "ranks that printed")
        for rank, values in expected.items():
            with self.subTest(rank=rank):
                got = by_rank[rank]
                self.assertEqual([k for k, _ in got], list(range(20)), "element indices")
                self.assertEqual([v if e is not None else None for (_, v), e in zip(got, values)],
                                 values)
        return by_rank

    def assertFile(self, cwd, expected_elements):
        data = file_bytes(os.path.join(cwd, DATA_FILE))
        self.assertEqual(len(data), 4 * len(expected_elements), "file length")
        got = elements_of(data)
        self.assertEqual([g if e is not None else None for g, e in zip(got, expected_elements)],
                         expected_elements)
        return data
