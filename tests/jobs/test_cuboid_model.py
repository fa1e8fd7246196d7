"""The cuboid model (cuboid_model.py) against worked values of the block
distribution; no job runs."""

import unittest

from cuboid_model import (ARRAY_BYTES, ARRAY_ELEMENTS, ELEMENT_BYTES, PROCESS_COUNTS,
                          SUCCESS_LINE, LibraryConstants, block_elements, element_location,
                          extent_line, file_size_line, grid, mismatch_line, name_report_lines,
                          parameter_lines, read_line, size_line, wrote_line)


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


if __name__ == "__main__":
    unittest.main()
