#!/usr/bin/env python3
"""Benchmark of cuboid: its speed and memory side by side with this machine's
raw bound, on Open MPI (ompio and ROMIO) and MPICH, and the launcher-level I/O
settings at 8 processes. Prints tables and the target figures; asserts nothing.

    python3 bench/cuboid_bench.py            # full run, about 5 minutes
    python3 bench/cuboid_bench.py --quick    # 3 rounds, fewer settings

Every case runs once per round, in a shuffled order, and the rounds repeat:
on a machine whose speed drifts, only cases measured side by side compare.
Each job is split into phases from outside: every output line is timestamped
as it arrives. A small library preloaded into each process (call_times) adds
when its MPI calls began and ended, and its peak resident memory.
"""

import argparse
import os
import platform
import random
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "jobs"))
from jobharness import physical_cores  # noqa: E402
ARRAY_BYTES = 512 * 512 * 512 * 4
MIB = 1 << 20
COUNTS = (1, 2, 4, 8)
RAW_CHUNK = 1 * MIB
JOB_TIMEOUT = 300.0

LAUNCHERS = {"openmpi": "mpiexec.openmpi", "mpich": "mpiexec.mpich"}

# Each library as a user gets it: label, library, launcher arguments.
DEFAULTS = [
    ("Open MPI ompio", "openmpi", []),
    ("Open MPI ROMIO", "openmpi", ["--mca", "io", "romio321"]),
    ("MPICH", "mpich", []),
]

# Open MPI's ompio at 8 processes (its default there is fcoll vulcan with
# automatic aggregators): name, launcher arguments, in quick mode too.
OMPIO_SETTINGS = [
    ("two_phase", "--mca fcoll two_phase", True),
    ("dynamic_gen2", "--mca fcoll dynamic_gen2", True),
    ("dynamic", "--mca fcoll dynamic", False),
    ("individual", "--mca fcoll individual", False),
    ("agg_8", "--mca io_ompio_num_aggregators 8", True),
    ("agg_8_8M", "--mca io_ompio_num_aggregators 8 --mca io_ompio_bytes_per_agg 8388608", False),
]

# ROMIO hints files, given through ROMIO_HINTS (ROMIO's default on one host
# is one aggregator with a 16 MiB buffer): name, contents, in quick mode too.
HINTS = [
    ("cb_all", "cb_config_list *:*\n", True),
    ("cb_all_8M", "cb_config_list *:*\ncb_buffer_size 8388608\n", True),
    ("cb_all_8M_ds_read",
     "cb_config_list *:*\ncb_buffer_size 8388608\nromio_cb_read disable\n", True),
    ("cb_4", "cb_config_list *:4\n", False),
    ("cb_all_64M", "cb_config_list *:*\ncb_buffer_size 67108864\n", False),
    ("no_cb", "romio_cb_write disable\nromio_cb_read disable\n", False),
]


def foreign_cuboids():
    """cuboid processes running now; called between our jobs, so not ours."""
    count = 0
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/comm") as f:
                    count += f.read().strip() == "cuboid"
            except OSError:
                pass
    return count


def run_job(command, cwd, env):
    """Runs a job; returns (status, [(seconds since start, line)], stderr,
    seconds to its end). Each line is timestamped when it arrives."""
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    selector = selectors.DefaultSelector()
    selector.register(process.stdout, selectors.EVENT_READ)
    selector.register(process.stderr, selectors.EVENT_READ)
    lines, partial, err = [], b"", b""
    try:
        while selector.get_map():
            remaining = start + JOB_TIMEOUT - time.monotonic()
            if remaining <= 0:
                return None, lines, err + b"\n(timed out)", JOB_TIMEOUT
            for key, _ in selector.select(timeout=remaining):
                data = os.read(key.fd, 1 << 16)
                now = time.monotonic() - start
                if not data:
                    selector.unregister(key.fileobj)
                elif key.fileobj is process.stdout:
                    partial += data
                    *complete, partial = partial.split(b"\n")
                    lines += [(now, line) for line in complete]
                else:
                    err += data
        status = process.wait(timeout=max(1.0, start + JOB_TIMEOUT - time.monotonic()))
        return status, lines, err, time.monotonic() - start
    finally:
        # Nothing of the job may outlive it.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        process.stdout.close()
        process.stderr.close()


def read_call_times(folder, processes):
    """Per rank (peak resident KiB, [(call, begin, end)]), or None."""
    ranks = []
    for rank in range(processes):
        peak, events = None, []
        try:
            with open(os.path.join(folder, f"calls.{rank}")) as f:
                for line in f:
                    name, *values = line.split()
                    if name == "peak_kib":
                        peak = int(values[0])
                    else:
                        events.append((name, float(values[0]), float(values[1])))
        except OSError:
            return None
        ranks.append((peak, events))
    return ranks


def cuboid_segments(events):
    """Seconds in and between cuboid's MPI calls on one rank: the fill runs
    from the barrier after the write buffer to the write open, the
    comparison from the read close to the reduction."""
    names = [e[0] for e in events]
    opens = [i for i, n in enumerate(names) if n == "MPI_File_open"]
    closes = [i for i, n in enumerate(names) if n == "MPI_File_close"]
    barrier = max(i for i in range(opens[0]) if names[i] == "MPI_Barrier")
    reduce = names.index("MPI_Reduce")
    span = lambda i: events[i][2] - events[i][1]
    return {
        "init": span(names.index("MPI_Init")),
        "fill": events[opens[0]][1] - events[barrier][2],
        "open": span(opens[0]) + span(opens[1]),
        "write_all": span(names.index("MPI_File_write_all")),
        "close": span(closes[0]) + span(closes[1]),
        "read_all": span(names.index("MPI_File_read_all")),
        "compare": events[reduce][1] - events[closes[1]][2],
        "reduce": span(reduce),
        "finalize": span(names.index("MPI_Finalize")),
    }


CALL_NAMES = {"init": "MPI_Init", "open": "MPI_File_open (both)",
              "write_all": "MPI_File_write_all", "close": "MPI_File_close (both)",
              "read_all": "MPI_File_read_all", "finalize": "MPI_Finalize"}


def cuboid_phases(lines, processes, end):
    """Phase lengths from the arrival times of the report lines, or None when
    the output is not that of a correct run."""
    def last(marker):
        times = [t for t, line in lines if line[12:12 + len(marker)] == marker]
        return times[-1] if len(times) == processes else None

    name = next((t for t, line in lines if line.startswith(b" file_name ")), None)
    marks = [name, last(b" : type "), last(b" : file_type_extent "), last(b" : wrote "),
             last(b" : read "), end]
    correct = (lines and lines[-1][1] == b" --> All data read back is correct." and
               not any(b": data read different" in line for _, line in lines))
    if None in marks or not correct:
        return None
    keys = ["start", "params", "ftype", "fill+write", "read", "verify"]
    return dict(zip(keys, [marks[0]] + [b - a for a, b in zip(marks, marks[1:])]))


class Bench:
    def __init__(self, args, scratch):
        self.args = args
        self.scratch = scratch
        self.cores = physical_cores()
        self.results = {}       # case key -> list of per-run dicts
        self.failures = {}      # case key -> list of messages
        self.base = {}          # cuboid case label -> label of its library's defaults
        self.disturbed = 0
        self.job_number = 0
        self.warming_up = False

    def record(self, key, value):
        if not self.warming_up:
            self.results.setdefault(key, []).append(value)

    def fail(self, key, message):
        if not self.warming_up:
            self.failures.setdefault(key, []).append(message)

    def build(self, library, path):
        return os.path.join(self.args.build_root, library, path)

    def launch(self, library, processes, launcher_args, program, rank_env):
        env = dict(os.environ)
        command = [LAUNCHERS[library], "-n", str(processes)]
        if library == "openmpi":
            if os.geteuid() == 0:
                env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
                env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
            if processes > self.cores:
                command.append("--oversubscribe")
        self.job_number += 1
        folder = os.path.join(self.scratch, f"job{self.job_number}")
        os.makedirs(folder)
        # env(1) sets the preload for the ranks alone, not for the launcher.
        rank_env = {"LD_PRELOAD": self.build(library, "bench/libcall_times.so"),
                    "CALL_TIMES_DIR": folder, **rank_env}
        command += launcher_args + ["env"] + [f"{k}={v}" for k, v in rank_env.items()] + [program]
        try:
            status, lines, err, end = run_job(command, folder, env)
            calls = read_call_times(folder, processes)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return status, lines, err, end, calls, " ".join(command)

    def run_cuboid(self, key, library, launcher_args, hints, program):
        processes = key[1]
        rank_env = {}
        if hints is not None:
            rank_env["ROMIO_HINTS"] = os.path.join(self.scratch, f"hints.{hints}")
        status, lines, err, end, calls, command = self.launch(library, processes, launcher_args,
                                                              program, rank_env)
        phases = cuboid_phases(lines, processes, end) if status == 0 else None
        if phases is None or calls is None:
            self.fail(key, f"status {status}: {command}\n{err[-1500:].decode(errors='replace')}")
            return
        segments = [cuboid_segments(events) for _, events in calls]
        run = {"total": end, **phases, "peak": max(peak for peak, _ in calls) / 1024.0}
        for name in segments[0]:
            run[name] = max(s[name] for s in segments)
        self.record(key, run)

    def run_hello(self, key, library, launcher_args):
        processes = key[1]
        status, lines, err, end, calls, command = self.launch(
            library, processes, launcher_args, self.build(library, "bin/hello"), {})
        if status != 0 or len(lines) != processes or calls is None:
            self.fail(key, f"status {status}: {command}\n{err[-1500:].decode(errors='replace')}")
            return
        self.record(key, {"total": end, "peak": max(peak for peak, _ in calls) / 1024.0})

    def run_raw_io(self, key):
        out = subprocess.run([self.build("openmpi", "bench/raw_io"), "io",
                              os.path.join(self.scratch, "raw.dat"), str(ARRAY_BYTES),
                              str(RAW_CHUNK)],
                             stdout=subprocess.PIPE, check=True, timeout=JOB_TIMEOUT).stdout
        self.record(key, {k: float(v) for k, v in (l.split() for l in out.decode().splitlines())})

    def run_raw_memory(self, key):
        """P copies at once, each first-touching two blocks of its size."""
        processes = key[1]
        command = [self.build("openmpi", "bench/raw_io"), "memory", str(ARRAY_BYTES // processes)]
        copies = [subprocess.Popen(command, stdout=subprocess.PIPE) for _ in range(processes)]
        figures = {}
        for copy in copies:
            out, _ = copy.communicate(timeout=JOB_TIMEOUT)
            if copy.returncode != 0:
                raise RuntimeError(f"{' '.join(command)} failed")
            for line in out.decode().splitlines():
                name, value = line.split()
                figures[name] = max(figures.get(name, 0.0), float(value))
        self.record(key, figures)


def cases_of(bench):
    """[(key, run)] for one round."""
    args = bench.args
    builds = [("", args.build_root)]
    for variant in args.variant:
        name, folder = variant.split("=", 1)
        builds.append((f" [{name}]", os.path.abspath(folder)))
    cases = []

    def cuboid(label, base, library, launcher_args, hints, processes, root):
        bench.base[label] = base
        program = os.path.join(root, library, "bin/cuboid")
        cases.append(((label, processes),
                      lambda key: bench.run_cuboid(key, library, launcher_args, hints, program)))

    for label, library, launcher_args in DEFAULTS:
        for processes in COUNTS:
            for suffix, root in builds:
                cuboid(label + suffix, label, library, launcher_args, None, processes, root)
            cases.append(((label, processes, "hello"),
                          lambda key, l=library, a=launcher_args: bench.run_hello(key, l, a)))
    cases.append((("raw io",), bench.run_raw_io))
    for processes in COUNTS:
        cases.append((("raw memory", processes), bench.run_raw_memory))
    if not args.no_settings:
        for name, setting, quick in OMPIO_SETTINGS:
            if quick or not args.quick:
                cuboid(f"Open MPI ompio, {name}", "Open MPI ompio", "openmpi",
                       ["--mca", "io", "ompio"] + setting.split(), None, 8, args.build_root)
        for name, _, quick in HINTS:
            if quick or not args.quick:
                for label, library, launcher_args in DEFAULTS[1:]:
                    cuboid(f"{label}, {name}", label, library, launcher_args, name, 8,
                           args.build_root)
    return cases


def measure(bench, rounds):
    for name, contents, _ in HINTS:
        with open(os.path.join(bench.scratch, f"hints.{name}"), "w") as f:
            f.write(contents)
    cases = cases_of(bench)
    rng = random.Random(bench.args.seed)
    # One round unmeasured first: it brings programs and libraries into the
    # page cache and the machine out of idle.
    for number in range(rounds + 1):
        others = foreign_cuboids()
        if others:
            bench.disturbed = max(bench.disturbed, others)
            print(f"note: {others} other cuboid processes are running; figures may be disturbed",
                  file=sys.stderr)
        order = cases[:]
        rng.shuffle(order)
        started = time.monotonic()
        bench.warming_up = number == 0
        for key, run in order:
            run(key)
        print(f"round {number}/{rounds}{' (warm-up)' if number == 0 else ''}: "
              f"{len(order)} cases in {time.monotonic() - started:.0f} s", file=sys.stderr)
    return len(cases)


def report(bench, rounds, case_count):
    res = bench.results

    def values(key, field):
        return [run[field] for run in res.get(key, []) if field in run]

    def med(key, field):
        found = values(key, field)
        return statistics.median(found) if found else None

    def m(key, field, width=6, digits=3):
        found = med(key, field)
        return f"{found:{width}.{digits}f}" if found is not None else f"{'-':>{width}}"

    def spread(key, field):
        found = values(key, field)
        if not found:
            return f"{'-':>19}"
        return f"{statistics.median(found):.3f} ({min(found):.3f}-{max(found):.3f})"

    raw_write, raw_read = med(("raw io",), "write"), med(("raw io",), "read")

    def bound(key):
        hello = med((bench.base[key[0]], key[1], "hello"), "total")
        return hello + raw_write + raw_read if None not in (hello, raw_write, raw_read) else None

    def ratio(key):
        total, b = med(key, "total"), bound(key)
        return total / b if total is not None and b else None

    def limit(p):
        return 2 * ARRAY_BYTES / p / MIB + 64

    thp_path = "/sys/kernel/mm/transparent_hugepage/enabled"
    thp = open(thp_path).read().strip() if os.path.exists(thp_path) else "absent"
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 2**30
    print(f"cuboid benchmark on {platform.node()}: Linux {platform.release()}, {bench.cores} cores, "
          f"{memory:.0f} GiB, transparent huge pages: {thp}")
    print(f"{rounds} rounds of {case_count} cases, shuffled within each round; seconds as median "
          f"(min-max); scratch folder in {bench.args.dir}")
    if bench.disturbed:
        print(f"DISTURBED: up to {bench.disturbed} other cuboid processes ran during the measurement")
    print()

    print("Raw bound, no MPI")
    print(f"  one process writes {ARRAY_BYTES} bytes, write(2) of {RAW_CHUNK // MIB} MiB, closes  "
          f"{spread(('raw io',), 'write')}")
    print(f"  and reads them back, read(2) of {RAW_CHUNK // MIB} MiB                        "
          f"{spread(('raw io',), 'read')}")
    print("  P processes at once, each with one block (512 MiB / P), slowest of them:")
    print("     P  block MiB  first-touch 2 blocks: small pages  huge pages   compare the 2 blocks")
    for p in COUNTS:
        key = ("raw memory", p)
        print(f"  {p:>4}  {ARRAY_BYTES // p // MIB:>9}  {m(key, 'touch_small', 32)} "
              f"{m(key, 'touch_huge', 11)} {m(key, 'compare_huge', 22)}")
    print()

    cuboid_keys = [k for k in res if len(k) == 2 and k[0] in bench.base]
    defaults = sorted((k for k in cuboid_keys if "," not in k[0]), key=lambda k: (k[0], k[1]))
    settings = sorted((k for k in cuboid_keys if "," in k[0] or k in defaults and k[1] == 8),
                      key=lambda k: (bench.base[k[0]], k[0]))
    own = lambda keys: [k for k in keys if " [" not in k[0]]  # --variant builds only stand beside

    print("cuboid: phases from the arrival of its output lines (start: to the file-name line; "
          "verify: to the end);")
    print("bound = start-up alone (hello on the same count) + raw write + raw read")
    print(f"  {'case':<24} {'P':>2} {'total':>19} {'start':>6} {'param':>6} {'ftype':>6} "
          f"{'fill+wr':>7} {'read':>6} {'verify':>6} | {'hello':>6} {'bound':>6} {'ratio':>5} | "
          f"{'peak MiB':>8} {'hello':>5} {'2xblock':>7}")
    for key in defaults:
        label, p = key
        hello = (bench.base[label], p, "hello")
        b, r = bound(key), ratio(key)
        print(f"  {label:<24} {p:>2} {spread(key, 'total'):>19} {m(key, 'start')} "
              f"{m(key, 'params')} {m(key, 'ftype')} {m(key, 'fill+write', 7)} {m(key, 'read')} "
              f"{m(key, 'verify')} | {m(hello, 'total')} "
              f"{b if b else float('nan'):6.3f} {r if r else float('nan'):5.2f} | "
              f"{m(key, 'peak', 8, 0)} {m(hello, 'peak', 5, 0)} {2 * ARRAY_BYTES // p // MIB:>7}")
    print()

    print("Inside cuboid: the slowest rank's time in its MPI calls and in the fill and the comparison")
    print("between them, median s; raw: the same bytes without MPI (fill: first-touch of one block,")
    print("huge pages; compare: the two blocks)")
    print(f"  {'case':<24} {'P':>2} {'Init':>6} {'fill':>6} {'raw':>6} {'open':>6} {'write_all':>9} "
          f"{'close':>6} {'read_all':>8} {'compare':>7} {'raw':>6} {'Reduce':>6} {'Finalize':>8}")
    for key in defaults:
        label, p = key
        raw = ("raw memory", p)
        touch = med(raw, "touch_huge")
        print(f"  {label:<24} {p:>2} {m(key, 'init')} {m(key, 'fill')} "
              f"{touch / 2 if touch else float('nan'):6.3f} {m(key, 'open')} "
              f"{m(key, 'write_all', 9)} {m(key, 'close')} {m(key, 'read_all', 8)} "
              f"{m(key, 'compare', 7)} {m(raw, 'compare_huge')} {m(key, 'reduce')} "
              f"{m(key, 'finalize', 8)}")
    print()

    if len(settings) > len(DEFAULTS):
        print("Launcher-level settings at 8 processes (the programs pass MPI_INFO_NULL)")
        width = max(len(key[0]) for key in settings)
        print(f"  {'setting':<{width}} {'total':>19} {'write_all':>9} {'read_all':>8} "
              f"{'ratio':>5} {'peak MiB':>8}")
        for key in settings:
            r = ratio(key)
            print(f"  {key[0]:<{width}} {spread(key, 'total'):>19} {m(key, 'write_all', 9)} "
                  f"{m(key, 'read_all', 8)} {r if r else float('nan'):5.2f} {m(key, 'peak', 8, 1)}")
        print("  ompio settings, launcher arguments:")
        for name, setting, quick in OMPIO_SETTINGS:
            if quick or not bench.args.quick:
                print(f"    {name:<18} {setting}")
        print("  ROMIO settings, hints file named by ROMIO_HINTS:")
        for name, contents, quick in HINTS:
            if quick or not bench.args.quick:
                print(f"    {name:<18} {' | '.join(contents.splitlines())}")
        print()

    def holders(key):
        found = [(med(key, f), name) for f, name in CALL_NAMES.items() if med(key, f) is not None]
        return ", ".join(f"{name} {t:.3f} s" for t, name in sorted(found, reverse=True)[:3])

    print("Targets (printed, never asserted)")
    ranked = sorted((med(k, "total"), k) for k in own(settings) if med(k, "total") is not None)
    if ranked:
        total, key = ranked[0]
        r = ratio(key)
        verdict = "met" if r <= 2 else f"missed by {r / 2 - 1:.0%}"
        print(f"  fastest at 8: {key[0]}: {total:.3f} s = {r:.2f} x bound {bound(key):.3f} s; "
              f"target 2 x: {verdict}")
        print(f"      most time in: {holders(key)}; peak {med(key, 'peak'):.0f} MiB "
              f"(limit {limit(8):.0f})")
    for label, _, _ in DEFAULTS:
        key = (label, 8)
        r = ratio(key)
        if r:
            verdict = "met" if r <= 3 else f"missed by {r / 3 - 1:.0%}"
            print(f"  defaults at 8: {label}: {med(key, 'total'):.3f} s = {r:.2f} x bound "
                  f"{bound(key):.3f} s; target 3 x: {verdict}")
            print(f"      most time in: {holders(key)}")
    for field, raw_field, share, what in (("fill", "touch_huge", 0.5, "first-touch of one block"),
                                          ("compare", "compare_huge", 1.0, "compare of the two blocks")):
        found = []
        for key in own(defaults):
            got, raw = med(key, field), med(("raw memory", key[1]), raw_field)
            if got is not None and raw:
                found.append((got / (raw * share), key))
        if found:
            worst, key = max(found)
            verdict = "met" if worst <= 1.2 else f"missed by {worst / 1.2 - 1:.0%}"
            print(f"  {field}: at most {worst:.2f} x the raw {what} ({key[0]}, P={key[1]}); "
                  f"target 1.2 x: {verdict}")
    found = [(med(k, "peak") - limit(k[1]), k) for k in own(defaults) if med(k, "peak") is not None]
    if found:
        over, key = max(found)
        verdict = "met" if over <= 0 else f"missed by {over:.0f} MiB"
        print(f"  peak resident memory per process, library defaults: closest "
              f"{med(key, 'peak'):.1f} MiB against 2 x block + 64 MiB = {limit(key[1]):.0f} MiB "
              f"({key[0]}, P={key[1]}); {verdict}")
    over = [k for k in own(settings) if (med(k, "peak") or 0) > limit(k[1])]
    if over:
        print(f"  settings over that memory limit: {', '.join(k[0] for k in over)}")

    if bench.failures:
        print()
        print("Failed runs (left out above):")
        for key, messages in bench.failures.items():
            print(f"  {key}: {len(messages)} failed; first: {messages[0]}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="3 rounds and fewer settings")
    parser.add_argument("--rounds", type=int, help="measured rounds (default 9, quick 3)")
    parser.add_argument("--no-settings", action="store_true",
                        help="leave out the launcher-level settings at 8 processes")
    parser.add_argument("--dir", default=os.path.join(TOP, "build"),
                        help="folder on the file system to measure: the scratch folder goes "
                             "there and is removed at the end (default: build/)")
    parser.add_argument("--build-root", default=os.path.join(TOP, "build"),
                        help="where the openmpi and mpich build folders lie (default: build/)")
    parser.add_argument("--no-build", action="store_true",
                        help="take the build folders as they are")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=DIR",
                        help="also run DIR/openmpi/bin/cuboid and DIR/mpich/bin/cuboid, another "
                             "build of cuboid, beside this one at every count (before/after)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the shuffled order")
    args = parser.parse_args()
    rounds = args.rounds or (3 if args.quick else 9)

    if not args.no_build:
        subprocess.run(["bash", os.path.join(TOP, "scripts/install-deps.sh")], check=True)
        for library in LAUNCHERS:
            subprocess.run(["bash", os.path.join(TOP, "scripts/build.sh"), library], check=True)

    os.makedirs(args.dir, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="cuboid_bench.", dir=args.dir)
    try:
        bench = Bench(args, scratch)
        case_count = measure(bench, rounds)
        report(bench, rounds, case_count)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
