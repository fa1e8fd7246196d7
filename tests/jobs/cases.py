"""The test cases of one CTest entry, and what CTest makes of their skips.

    python3 cases.py run NAME...        runs the unittest cases NAME...
    python3 cases.py skipped FILE...    lists the skipped entries of ctest's
                                        JUnit files (--output-junit)

`run` ends with status SKIPPED, the entries' SKIP_RETURN_CODE, when every
case skipped and none failed, so CTest shows the entry as skipped rather
than passed; a failure is never taken for a skip, and one case that ran
makes the entry pass. Either way each reason is printed on a line of its
own, opened by REASON_MARK, which `skipped` picks up again from the entries'
output.
"""

import sys
import unittest
import xml.etree.ElementTree as ElementTree

SKIPPED = 77
REASON_MARK = "skipped: "


class CountingResult(unittest.TextTestResult):
    """Counts what passed, subtests included."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is None:
            self.passed += 1


def run(names):
    suite = unittest.defaultTestLoader.loadTestsFromNames(names)
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2,
                                     resultclass=CountingResult).run(suite)
    sys.stdout.flush()
    for reason in sorted({" ".join(reason.split()) for _, reason in result.skipped}):
        print(f"{REASON_MARK}{reason}")
    if not result.wasSuccessful():
        return 1
    if result.passed == 0:
        if result.skipped:
            return SKIPPED
        print(f"no case ran of {' '.join(names)}")
        return 1
    return 0


def skipped(files):
    """One line per skipped entry, with its reasons; a passed entry that
    skipped some of its cases is named too."""
    lines = []
    for path in files:
        for case in ElementTree.parse(path).getroot().iter("testcase"):
            output = case.findtext("system-out") or ""
            reasons = "; ".join(line[len(REASON_MARK):] for line in output.splitlines()
                                if line.startswith(REASON_MARK))
            if case.find("skipped") is not None:
                lines.append(f"{case.get('name')} skipped: {reasons or 'no reason given'}")
            elif reasons and case.get("status") == "run" and case.find("failure") is None:
                lines.append(f"{case.get('name')} passed, but skipped cases: {reasons}")
    print("\n".join(f"  {line}" for line in lines) if lines else "  no entry skipped")


if __name__ == "__main__":
    command, arguments = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 2 else (None, [])
    if command == "run":
        sys.exit(run(arguments))
    if command == "skipped":
        sys.exit(skipped(arguments))
    sys.exit(__doc__)
