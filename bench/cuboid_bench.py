#!/usr/bin/env python3
"""Benchmark of cuboid: its speed and memory side by side with this machine's
raw bound, cold and warm, on every build's MPI library (under Open MPI both
ompio and ROMIO), and the launcher-level I/O settings at 8 processes. Prints
tables and the target figures; asserts nothing.

    python3 bench/cuboid_bench.py            # full run, about 20 minutes
    python3 bench/cuboid_bench.py --quick    # about 5 minutes: 3 warm rounds,
                                             # fewer settings, one cold round
                                             # after 10 s idle

Warm: every case runs once per round, in a shuffled order, and the rounds
repeat back to back. Cold: a smaller set of cases, each after an idle pause
of the machine (20 s by default), the way a user meets it running cuboid once;
this machine hands idle memory back to its host, and touching it again is
slow. Cold rounds are spread among the warm ones: on a machine whose speed
drifts, only cases measured side by side compare.

Each job is split into phases from outside: every output line is timestamped
as it arrives. A small library preloaded into each process (call_times) adds
when its MPI calls began and ended, and its peak resident memory. Each build's
launcher and its flags come from its CMakeCache.txt, as the tests get them.
"""

import argparse
import contextlib
import os
import platform
import random
import selectors
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from collections import namedtuple

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "jobs"))
import jobharness  # noqa: E402  the tests' launcher environment, for the same jobs
ARRAY_BYTES = 512 * 512 * 512 * 4
MIB = 1 << 20
COUNTS = (1, 2, 4, 8)
COLD_COUNTS = (1, 8)
RAW_CHUNK = 1 * MIB
QUIET_SHARE = 0.05  # of the machine's CPU time: other work under this is noise
JOB_TIMEOUT = 300.0
LIBRARIES = ("openmpi", "mpich")  # build folders, as scripts/build.sh names them

# The pages cuboid's buffers get, so that its fill and comparison meet the
# raw figures of the same kind.
CUBOID_PAGES = "small"

# Each library as a user gets it, by the launcher's flavour: label, launcher
# arguments, I/O layer (the ROMIO ones take the hints files below).
DEFAULTS = {
    "openmpi": [("Open MPI ompio", [], "ompio"),
                ("Open MPI ROMIO", ["--mca", "io", "romio321"], "romio")],
    "mpich": [("MPICH", [], "romio")],
}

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

# The raw whole work's pages and write sizes: small pages, as cuboid gets
# them, with 1 MiB writes (the bound the targets name) and with the block in
# one write, as both libraries hand it to the kernel at one process; huge
# pages beside them.
RAW_WHOLE = [("small", RAW_CHUNK), ("small", ARRAY_BYTES), ("huge", RAW_CHUNK)]


# One measured case. kind: cuboid, hello, raw io, raw memory or raw whole;
# state: warm or cold. cuboid and hello: library, the label of the library's
# defaults; cuboid alone: setting, the name of a launcher-level setting
# (None: the defaults), and variant, the name of a --variant build (None:
# this build). raw whole: pages (small or huge) and write, bytes a write(2).
Key = namedtuple("Key", "kind processes state library setting variant pages write",
                 defaults=(None, None, None, None, None))


def label(key):
    """What the tables call a cuboid or hello case."""
    words = key.library or ""
    if key.setting:
        words += f", {key.setting}"
    if key.variant:
        words += f" [{key.variant}]"
    return words


def describe(key):
    """One case in words, for notes and failures."""
    what = {"raw whole": f"raw whole, {key.pages} pages, writes of {key.write} bytes"}.get(
        key.kind, f"{key.kind} {label(key)}".strip())
    return f"{what}, P={key.processes}, {key.state}"


class Library:
    """One build and the launcher that CMake's FindMPI found for it."""

    def __init__(self, name, root):
        self.name = name
        self.folder = os.path.join(root, name)
        cache = jobharness.cmake_cache(self.folder)
        self.launcher = cache["MPIEXEC_EXECUTABLE"]
        self.numproc_flag = cache.get("MPIEXEC_NUMPROC_FLAG") or "-n"
        self.preflags = shlex.split(cache.get("MPIEXEC_PREFLAGS", ""))
        self.postflags = shlex.split(cache.get("MPIEXEC_POSTFLAGS", ""))
        self.flavour = jobharness.flavour(self.launcher)

    def path(self, relative):
        return os.path.join(self.folder, relative)

    def command(self, processes, launcher_args, program_words):
        """FindMPI's command shape, with the harness's launcher environment."""
        return jobharness.job_command(processes, program_words, launcher_args=launcher_args,
                                      launcher=self.launcher, numproc_flag=self.numproc_flag,
                                      preflags=self.preflags, postflags=self.postflags)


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
    seconds to its end), status None when it ran out of time. Each line is
    timestamped when it arrives."""
    start = time.monotonic()
    lines, partial, err = [], b"", b""
    with jobharness.bounded(command, cwd, env, JOB_TIMEOUT) as (process, expired):
        selector = selectors.DefaultSelector()
        selector.register(process.stdout, selectors.EVENT_READ)
        selector.register(process.stderr, selectors.EVENT_READ)
        # Both pipes end at the latest when the time bound kills the job.
        while selector.get_map():
            for key, _ in selector.select():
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
        selector.close()
        status = process.wait()
        end = time.monotonic() - start
    if expired.is_set():
        return None, lines, err + b"\n(timed out)", JOB_TIMEOUT
    return status, lines, err, end


def raw_figures(out):
    """raw_io's "name seconds" lines, name -> seconds."""
    return {name: float(value)
            for name, value in (line.split() for line in out.decode().splitlines())}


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
    def __init__(self, args, scratch, libraries):
        self.args = args
        self.scratch = scratch
        self.libraries = libraries
        self.cores = jobharness.physical_cores()
        self.results = {}       # Key -> list of per-run dicts
        self.failures = {}      # Key -> list of messages
        self.configurations = []  # (label, library, launcher arguments, I/O layer)
        for library in libraries:
            for label, launcher_args, io in DEFAULTS[library.flavour]:
                if sum(l.flavour == library.flavour for l in libraries) > 1:
                    label = f"{label} ({library.name})"
                self.configurations.append((label, library, launcher_args, io))
        self.disturbed = []     # keys of runs measured while other work ran
        self.waited = 0.0       # seconds waited for other work to end
        self.job_number = 0
        self.warming_up = False

    def record(self, key, value):
        if not self.warming_up:
            self.results.setdefault(key, []).append(value)

    def fail(self, key, message):
        if not self.warming_up:
            self.failures.setdefault(key, []).append(message)

    def raw_io(self):
        return self.libraries[0].path("bench/raw_io")

    def launch(self, library, processes, launcher_args, program, rank_env):
        self.job_number += 1
        folder = os.path.join(self.scratch, f"job{self.job_number}")
        os.makedirs(folder)
        # env(1) sets the preload for the ranks alone, not for the launcher.
        rank_env = {"LD_PRELOAD": library.path("bench/libcall_times.so"),
                    "CALL_TIMES_DIR": folder, **rank_env}
        command, env = library.command(
            processes, launcher_args,
            ["env"] + [f"{k}={v}" for k, v in rank_env.items()] + [program])
        try:
            status, lines, err, end = run_job(command, folder, env)
            calls = read_call_times(folder, processes)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        return status, lines, err, end, calls, " ".join(command)

    def run_cuboid(self, key, library, launcher_args, hints, program):
        rank_env = {}
        if hints is not None:
            rank_env["ROMIO_HINTS"] = os.path.join(self.scratch, f"hints.{hints}")
        status, lines, err, end, calls, command = self.launch(library, key.processes,
                                                              launcher_args, program, rank_env)
        phases = cuboid_phases(lines, key.processes, end) if status == 0 else None
        if phases is None or calls is None:
            self.fail(key, f"status {status}: {command}\n{err[-1500:].decode(errors='replace')}")
            return
        segments = [cuboid_segments(events) for _, events in calls]
        run = {"total": end, **phases, "peak": max(peak for peak, _ in calls) / 1024.0}
        for name in segments[0]:
            run[name] = max(s[name] for s in segments)
        self.record(key, run)

    def run_hello(self, key, library, launcher_args):
        status, lines, err, end, calls, command = self.launch(
            library, key.processes, launcher_args, library.path("bin/hello"), {})
        if status != 0 or len(lines) != key.processes or calls is None:
            self.fail(key, f"status {status}: {command}\n{err[-1500:].decode(errors='replace')}")
            return
        self.record(key, {"total": end, "peak": max(peak for peak, _ in calls) / 1024.0})

    def run_raw(self, key, command, copies=1):
        """Runs `copies` of a raw_io command at once; their figures, each the
        largest of the copies', or None when one failed."""
        with contextlib.ExitStack() as stack:
            started = [stack.enter_context(jobharness.bounded(command, self.scratch, None,
                                                              JOB_TIMEOUT))
                       for _ in range(copies)]
            ended = [(process.communicate(), process.returncode, expired)
                     for process, expired in started]
        figures = {}
        for (out, err), status, expired in ended:
            if status != 0 or expired.is_set():
                why = "timed out" if expired.is_set() else f"status {status}"
                self.fail(key, f"{why}: {' '.join(command)}\n{err.decode(errors='replace')}")
                return None
            for name, value in raw_figures(out).items():
                figures[name] = max(figures.get(name, 0.0), value)
        return figures

    def run_raw_io(self, key):
        figures = self.run_raw(key, [self.raw_io(), "io", os.path.join(self.scratch, "raw.dat"),
                                     str(ARRAY_BYTES), str(RAW_CHUNK)])
        if figures is not None:
            self.record(key, figures)

    def run_raw_whole(self, key):
        """One process's whole work without MPI; total as seen from outside,
        like cuboid's."""
        command = [self.raw_io(), "whole", os.path.join(self.scratch, "raw.dat"),
                   str(ARRAY_BYTES), str(key.write)] + (["huge"] if key.pages == "huge" else [])
        start = time.monotonic()
        figures = self.run_raw(key, command)
        end = time.monotonic() - start
        if figures is not None:
            self.record(key, {"total": end, **figures})

    def run_raw_memory(self, key):
        """P copies at once, each first-touching two blocks of its size."""
        figures = self.run_raw(key, [self.raw_io(), "memory", str(ARRAY_BYTES // key.processes)],
                               copies=key.processes)
        if figures is not None:
            self.record(key, figures)


def cases_of(bench):
    """([(key, run)] for a warm round, [(key, run)] for a cold one)."""
    args = bench.args
    builds = [(None, None)]
    for variant in args.variant:
        name, folder = variant.split("=", 1)
        builds.append((name, os.path.abspath(folder)))
    warm, cold = [], []

    def cuboid(cases, key, library, launcher_args, hints=None, root=None):
        program = os.path.join(root, library.name, "bin/cuboid") if root else \
            library.path("bin/cuboid")
        cases.append((key, lambda key: bench.run_cuboid(key, library, launcher_args, hints,
                                                         program)))

    def hello(cases, key, library, launcher_args):
        cases.append((key, lambda key: bench.run_hello(key, library, launcher_args)))

    seen = set()
    for name, library, launcher_args, _ in bench.configurations:
        first = library.name not in seen  # the library's own defaults
        seen.add(library.name)
        for state, cases, counts in (("warm", warm, COUNTS), ("cold", cold, COLD_COUNTS)):
            if state == "cold" and not first:
                continue
            for processes in counts:
                for variant, root in builds:
                    cuboid(cases, Key("cuboid", processes, state, name, variant=variant),
                           library, launcher_args, root=root)
                hello(cases, Key("hello", processes, state, name), library, launcher_args)
    warm.append((Key("raw io", 1, "warm"), bench.run_raw_io))
    for pages, write in RAW_WHOLE:
        for state, cases in (("warm", warm), ("cold", cold)):
            cases.append((Key("raw whole", 1, state, pages=pages, write=write),
                          bench.run_raw_whole))
    for processes in COUNTS:
        warm.append((Key("raw memory", processes, "warm"), bench.run_raw_memory))
    if not args.no_settings:
        for name, library, launcher_args, io in bench.configurations:
            if io == "ompio":
                for setting, words, quick in OMPIO_SETTINGS:
                    if quick or not args.quick:
                        cuboid(warm, Key("cuboid", 8, "warm", name, setting), library,
                               launcher_args + ["--mca", "io", "ompio"] + words.split())
            else:
                for setting, _, quick in HINTS:
                    if quick or not args.quick:
                        cuboid(warm, Key("cuboid", 8, "warm", name, setting), library,
                               launcher_args, hints=setting)
    return warm, cold


def cpu_times():
    """(busy, total) jiffies of the whole machine since boot."""
    with open("/proc/stat") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + values[4]  # idle and iowait
    return sum(values) - idle, sum(values)


def quiet_for(bench, seconds, patience):
    """Waits until the machine has been quiet (no other cuboid running, at
    most QUIET_SHARE of it busy) for `seconds` in a row, at most `patience`
    seconds; returns whether it was. Nothing of ours runs meanwhile, so all
    that it sees is other people's work."""
    start = quiet_since = time.monotonic()
    busy, total = cpu_times()
    while True:
        now = time.monotonic()
        if now - quiet_since >= seconds or now - start >= patience:
            bench.waited += max(0.0, now - start - seconds)
            return now - quiet_since >= seconds
        time.sleep(min(1.0, seconds - (now - quiet_since)))
        busy_now, total_now = cpu_times()
        share = (busy_now - busy) / (total_now - total) if total_now > total else 0.0
        busy, total = busy_now, total_now
        if share > QUIET_SHARE or foreign_cuboids():
            quiet_since = time.monotonic()


def run_round(bench, cases, rng, idle):
    """Runs every case once, in a shuffled order, a cold one after `idle`
    seconds of a quiet machine; returns the seconds it took."""
    order = cases[:]
    rng.shuffle(order)
    started = time.monotonic()
    for key, run in order:
        if idle:
            # Cold: an idle machine, not just an idle benchmark.
            if not quiet_for(bench, idle, max(120.0, 6 * idle)):
                bench.disturbed.append(key)
                print(f"note: no quiet {idle:g} s before {describe(key)}; measured anyway",
                      file=sys.stderr)
        elif foreign_cuboids():
            # Warm: another cuboid job would share the memory bus and the file.
            if not quiet_for(bench, 1.0, 120.0):
                bench.disturbed.append(key)
                print(f"note: other cuboid processes still run before {describe(key)}",
                      file=sys.stderr)
        run(key)
    return time.monotonic() - started


def schedule(warm, cold, rounds, cold_rounds, idle):
    """The rounds in their order: (title, cases, idle pause, measured). One
    unmeasured warm round first brings programs and libraries into the page
    cache and the machine out of idle; the cold rounds spread evenly among
    the measured warm ones."""
    plan = [("warm-up round", warm, 0, False)]

    def add_cold():
        done = sum(cases is cold for _, cases, _, _ in plan) + 1
        plan.append((f"cold round {done}/{cold_rounds}, {idle:g} s idle before each case",
                     cold, idle, True))

    cold_after = {(k + 1) * rounds // cold_rounds for k in range(cold_rounds)} if rounds else set()
    for number in range(1, rounds + 1):
        plan.append((f"warm round {number}/{rounds}", warm, 0, True))
        if number in cold_after:
            add_cold()
    while sum(cases is cold for _, cases, _, _ in plan) < cold_rounds:
        add_cold()
    return plan


def seconds_left(rest, took):
    """About how long the rounds in `rest` take: a warm or cold round as long
    as the ones of its kind so far; a cold one before any, its pauses and its
    cases at the warm rounds' pace per case."""
    def mean(values):
        return sum(values) / len(values) if values else 0.0

    per_case = mean([seconds / len(cases) for cases, idle, seconds in took if not idle])
    left = 0.0
    for _, cases, idle, _ in rest:
        alike = [seconds for _, done_idle, seconds in took
                 if bool(done_idle) == bool(idle)]
        left += mean(alike) if alike else len(cases) * (idle + per_case)
    return left


def measure(bench, rounds, cold_rounds, idle):
    for name, contents, _ in HINTS:
        with open(os.path.join(bench.scratch, f"hints.{name}"), "w") as f:
            f.write(contents)
    warm, cold = cases_of(bench)
    if not cold_rounds:
        cold = []
    rng = random.Random(bench.args.seed)
    plan = schedule(warm, cold, rounds, cold_rounds, idle)
    took = []  # (cases, idle pause, seconds) of the rounds done
    for number, (title, cases, pause, measured) in enumerate(plan, 1):
        bench.warming_up = not measured
        seconds = run_round(bench, cases, rng, pause)
        took.append((cases, pause, seconds))
        left = seconds_left(plan[number:], took)
        rest = ("the last" if number == len(plan) else
                f"about {left:.0f} s left" if left < 120 else f"about {left / 60:.0f} min left")
        print(f"round {number} of {len(plan)}, {title}: {len(cases)} cases in {seconds:.0f} s; "
              f"{rest}", file=sys.stderr)
    bench.warming_up = False
    return len(warm), len(cold)


class Figures:
    """Statistics of the measured runs and the bounds built from them; None
    where a figure is missing."""

    def __init__(self, bench):
        self.bench = bench
        self.results = bench.results

    def values(self, key, field):
        return [run[field] for run in self.results.get(key, []) if field in run]

    def med(self, key, field):
        found = self.values(key, field)
        return statistics.median(found) if found else None

    def m(self, key, field, width=6, digits=3):
        return num(self.med(key, field), width, digits)

    def spread(self, key, field="total"):
        found = self.values(key, field)
        if not found:
            return f"{'-':>19}"
        return f"{statistics.median(found):.3f} ({min(found):.3f}-{max(found):.3f})"

    @staticmethod
    def hello(key):
        return Key("hello", key.processes, key.state, key.library)

    @staticmethod
    def raw_key(key, write=RAW_CHUNK):
        """The raw case that a cuboid case's bound adds to start-up: warm, the
        write and read of the file alone; cold, one process's whole work in
        the pages cuboid uses, in writes of `write` bytes."""
        if key.state == "cold":
            return Key("raw whole", 1, "cold", pages=CUBOID_PAGES, write=write)
        return Key("raw io", 1, "warm")

    def raw(self, key, write=RAW_CHUNK):
        raw = self.raw_key(key, write)
        if raw.kind == "raw whole":
            return self.med(raw, "total")
        write, read = self.med(raw, "write"), self.med(raw, "read")
        return write + read if None not in (write, read) else None

    def bound(self, key, write=RAW_CHUNK):
        hello, raw = self.med(self.hello(key), "total"), self.raw(key, write)
        return hello + raw if None not in (hello, raw) else None

    def ratio(self, key, write=RAW_CHUNK):
        total, bound = self.med(key, "total"), self.bound(key, write)
        return total / bound if total is not None and bound else None

    def missing(self, key):
        """What a case's ratio to its targets' bound lacks, in words."""
        lacking = [f"no {part.kind} runs" for part in (key, self.hello(key), self.raw_key(key))
                   if not self.results.get(part)]
        return ", ".join(lacking) or "no figures"

    def cuboid_keys(self, state):
        return [k for k in self.results.keys() | self.bench.failures.keys()
                if k.kind == "cuboid" and k.state == state]

    def defaults(self, state):
        """The libraries' defaults and the --variant builds beside them."""
        return sorted((k for k in self.cuboid_keys(state) if k.setting is None),
                      key=lambda k: (k.library, k.variant or "", k.processes))

    def settings(self):
        """Every case at 8 processes, warm: the defaults and the settings."""
        return sorted((k for k in self.cuboid_keys("warm") if k.setting or k.processes == 8),
                      key=lambda k: (k.library, k.setting or "", k.variant or ""))

    @staticmethod
    def own(keys):
        """Without the --variant builds, which only stand beside."""
        return [k for k in keys if k.variant is None]


def limit(processes):
    return 2 * ARRAY_BYTES / processes / MIB + 64


def num(value, width=6, digits=3):
    """A figure in its column, or "-" where it is missing."""
    return f"{value:{width}.{digits}f}" if value is not None else f"{'-':>{width}}"


def verdict(value, target):
    return "met" if value <= target else f"missed by {value / target - 1:.0%}"


def writes(write):
    return "one" if write >= ARRAY_BYTES else f"{write // MIB} MiB"


def print_header(bench, rounds, cold_rounds, counts, idle):
    thp_path = "/sys/kernel/mm/transparent_hugepage/enabled"
    thp = open(thp_path).read().strip() if os.path.exists(thp_path) else "absent"
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") / 2**30
    print(f"cuboid benchmark on {platform.node()}: Linux {platform.release()}, {bench.cores} cores, "
          f"{memory:.0f} GiB, transparent huge pages: {thp}")
    for library in bench.libraries:
        words = [library.launcher, library.numproc_flag, "P", *library.preflags, "PROGRAM",
                 *library.postflags]
        print(f"  build/{library.name}: {library.flavour}, as {' '.join(words)}")
    warm_count, cold_count = counts
    print(f"warm: {rounds} rounds of {warm_count} cases, back to back, shuffled within each round")
    if cold_count:
        print(f"cold: {cold_rounds} rounds of {cold_count} cases, spread among the warm rounds; "
              f"before each, {idle:g} s of an idle machine")
        print(f"  (no other cuboid running, at most {QUIET_SHARE:.0%} of the CPU time busy)")
    print(f"seconds as median (min-max); scratch folder in {bench.args.dir}")
    if bench.waited:
        print(f"other work on the machine: {bench.waited:.0f} s waited for it to end")
    if bench.disturbed:
        cold = sum(k.state == "cold" for k in bench.disturbed)
        print(f"DISTURBED: {cold} cold and {len(bench.disturbed) - cold} warm runs were measured "
              f"while other work ran")
    print()


def print_raw_bound(fig):
    io = Key("raw io", 1, "warm")
    print("Raw bound, no MPI")
    print(f"  one process writes {ARRAY_BYTES} bytes, write(2) of {RAW_CHUNK // MIB} MiB, closes  "
          f"{fig.spread(io, 'write')}")
    print(f"  and reads them back, read(2) of {RAW_CHUNK // MIB} MiB                        "
          f"{fig.spread(io, 'read')}")
    print("  P processes at once, each with one block (512 MiB / P), slowest of them:")
    print("     P  block MiB  first-touch 2 blocks: small pages  huge pages   "
          "compare the 2 blocks: small   huge")
    for p in COUNTS:
        key = Key("raw memory", p, "warm")
        print(f"  {p:>4}  {ARRAY_BYTES // p // MIB:>9}  {fig.m(key, 'touch_small', 32)} "
              f"{fig.m(key, 'touch_huge', 11)} {fig.m(key, 'compare_small', 28)} "
              f"{fig.m(key, 'compare_huge')}")
    print("  one process's whole work: fill a malloc'd 512 MiB block, write it in write(2) calls")
    print("  of 1 MiB or in one call, read it back into a calloc'd block the same way, compare,")
    print("  free (total: from outside, as for cuboid):")
    print(f"    {'state':<5} {'pages':<5} {'writes':>6} {'total':>19} {'fill':>6} {'write':>6} "
          f"{'read':>6} {'compare':>7} {'free':>6}")
    for state in ("cold", "warm"):
        for pages, write in RAW_WHOLE:
            key = Key("raw whole", 1, state, pages=pages, write=write)
            if key in fig.results or key in fig.bench.failures:
                print(f"    {state:<5} {pages:<5} {writes(write):>6} {fig.spread(key):>19} "
                      f"{fig.m(key, 'fill')} {fig.m(key, 'write')} {fig.m(key, 'read')} "
                      f"{fig.m(key, 'compare', 7)} {fig.m(key, 'free')}")
    print()


def print_totals(fig):
    print("cuboid, warm: phases from the arrival of its output lines (start: to the file-name "
          "line; verify: to the end);")
    print("bound = start-up alone (hello on the same count) + raw write + raw read")
    print(f"  {'case':<24} {'P':>2} {'total':>19} {'start':>6} {'param':>6} {'ftype':>6} "
          f"{'fill+wr':>7} {'read':>6} {'verify':>6} | {'hello':>6} {'bound':>6} {'ratio':>5} | "
          f"{'peak MiB':>8} {'hello':>5} {'2xblock':>7}")
    for key in fig.defaults("warm"):
        hello = fig.hello(key)
        print(f"  {label(key):<24} {key.processes:>2} {fig.spread(key):>19} {fig.m(key, 'start')} "
              f"{fig.m(key, 'params')} {fig.m(key, 'ftype')} {fig.m(key, 'fill+write', 7)} "
              f"{fig.m(key, 'read')} {fig.m(key, 'verify')} | {fig.m(hello, 'total')} "
              f"{num(fig.bound(key))} {num(fig.ratio(key), 5, 2)} | "
              f"{fig.m(key, 'peak', 8, 0)} {fig.m(hello, 'peak', 5, 0)} "
              f"{2 * ARRAY_BYTES // key.processes // MIB:>7}")
    print()


def print_cold_warm(fig):
    cold = fig.defaults("cold")
    if not cold:
        return
    print("cuboid cold and warm side by side; cold bound = cold start-up alone (hello) + cold raw "
          f"whole work ({CUBOID_PAGES} pages),")
    print(f"with {RAW_CHUNK // MIB} MiB writes (the targets' bound) and with the block in one "
          "write, as both libraries hand it")
    print("to the kernel at one process; warm bound as above")
    print(f"  {'case':<24} {'P':>2} | {'cold total':>19} {'hello':>6} {'1 MiB':>6} {'ratio':>5} "
          f"{'one':>6} {'ratio':>5} | {'warm total':>19} {'hello':>6} {'bound':>6} {'ratio':>5} | "
          f"{'cold/warm':>9}")
    for key in cold:
        warm = key._replace(state="warm")
        c, w = fig.med(key, "total"), fig.med(warm, "total")
        print(f"  {label(key):<24} {key.processes:>2} | {fig.spread(key):>19} "
              f"{fig.m(fig.hello(key), 'total')} {num(fig.bound(key))} "
              f"{num(fig.ratio(key), 5, 2)} {num(fig.bound(key, ARRAY_BYTES))} "
              f"{num(fig.ratio(key, ARRAY_BYTES), 5, 2)} | {fig.spread(warm):>19} "
              f"{fig.m(fig.hello(warm), 'total')} {num(fig.bound(warm))} "
              f"{num(fig.ratio(warm), 5, 2)} | {num(c / w if c and w else None, 9, 2)}")
    print()


def print_calls(fig):
    print("Inside cuboid: the slowest rank's time in its MPI calls and in the fill and the comparison")
    print(f"between them, median s; raw: the same bytes without MPI, warm ({CUBOID_PAGES} pages; "
          "fill: first-touch of one block;")
    print("compare: the two blocks)")
    print(f"  {'case':<24} {'P':>2} {'state':<5} {'Init':>6} {'fill':>6} {'raw':>6} {'open':>6} "
          f"{'write_all':>9} {'close':>6} {'read_all':>8} {'compare':>7} {'raw':>6} {'Reduce':>6} "
          f"{'Finalize':>8}")
    keys = sorted(fig.defaults("warm") + fig.defaults("cold"),
                  key=lambda k: (k.library, k.variant or "", k.processes, k.state))
    for key in keys:
        raw = Key("raw memory", key.processes, "warm")
        touch = fig.med(raw, f"touch_{CUBOID_PAGES}")
        print(f"  {label(key):<24} {key.processes:>2} {key.state:<5} {fig.m(key, 'init')} "
              f"{fig.m(key, 'fill')} {num(touch / 2 if touch else None)} "
              f"{fig.m(key, 'open')} {fig.m(key, 'write_all', 9)} {fig.m(key, 'close')} "
              f"{fig.m(key, 'read_all', 8)} {fig.m(key, 'compare', 7)} "
              f"{fig.m(raw, f'compare_{CUBOID_PAGES}')} {fig.m(key, 'reduce')} "
              f"{fig.m(key, 'finalize', 8)}")
    print()


def print_settings(fig, quick):
    settings = fig.settings()
    if not any(k.setting for k in settings):
        return
    print("Launcher-level settings at 8 processes, warm (the programs pass MPI_INFO_NULL)")
    width = max(len(label(key)) for key in settings)
    print(f"  {'setting':<{width}} {'total':>19} {'write_all':>9} {'read_all':>8} "
          f"{'ratio':>5} {'peak MiB':>8}")
    for key in settings:
        print(f"  {label(key):<{width}} {fig.spread(key):>19} {fig.m(key, 'write_all', 9)} "
              f"{fig.m(key, 'read_all', 8)} {num(fig.ratio(key), 5, 2)} "
              f"{fig.m(key, 'peak', 8, 1)}")
    print("  ompio settings, launcher arguments:")
    for name, setting, in_quick in OMPIO_SETTINGS:
        if in_quick or not quick:
            print(f"    {name:<18} {setting}")
    print("  ROMIO settings, hints file named by ROMIO_HINTS:")
    for name, contents, in_quick in HINTS:
        if in_quick or not quick:
            print(f"    {name:<18} {' | '.join(contents.splitlines())}")
    print()


def holders(fig, key):
    """The three MPI calls that took the most time."""
    found = [(fig.med(key, f), name) for f, name in CALL_NAMES.items()
             if fig.med(key, f) is not None]
    return ", ".join(f"{name} {t:.3f} s" for t, name in sorted(found, reverse=True)[:3]) or "-"


def print_target(fig, what, key, target):
    """One case against its target: its total, the bound and the ratio, or
    what of them is missing."""
    ratio = fig.ratio(key)
    if ratio is None:
        print(f"  {what}: {label(key)}: missing ({fig.missing(key)}); target {target} x")
        return False
    print(f"  {what}: {label(key)}: {fig.med(key, 'total'):.3f} s = {ratio:.2f} x "
          f"bound {fig.bound(key):.3f} s; target {target} x: {verdict(ratio, target)}")
    return True


def print_targets(fig):
    print("Targets (printed, never asserted)")
    for key in fig.own(fig.defaults("cold")):
        target = 1.2 if key.processes == 1 else 1.3
        if print_target(fig, f"cold at {key.processes}", key, target):
            one_call = fig.ratio(key, ARRAY_BYTES)
            print(f"      {num(one_call, 0, 2)} x the bound with the block in one write "
                  f"({num(fig.bound(key, ARRAY_BYTES), 0)} s); most time in: "
                  f"{holders(fig, key)}; fill {fig.m(key, 'fill', 0)} s")
    settings = fig.own(fig.settings())
    ranked = sorted(((fig.med(k, "total"), k) for k in settings
                     if fig.med(k, "total") is not None), key=lambda pair: pair[0])
    if ranked:
        key = ranked[0][1]
        print_target(fig, "fastest at 8, warm", key, 2)
        print(f"      most time in: {holders(fig, key)}; peak {fig.m(key, 'peak', 0, 0)} "
              f"MiB (limit {limit(8):.0f})")
    for name, _, _, _ in fig.bench.configurations:
        key = Key("cuboid", 8, "warm", name)
        if print_target(fig, "defaults at 8, warm", key, 3):
            print(f"      most time in: {holders(fig, key)}")
    for field, share, what in (("fill", 0.5, "first-touch of one block"),
                               ("compare", 1.0, "compare of the two blocks")):
        raw_field = f"{'touch' if field == 'fill' else 'compare'}_{CUBOID_PAGES}"
        found = []
        for key in fig.own(fig.defaults("warm")):
            got = fig.med(key, field)
            raw = fig.med(Key("raw memory", key.processes, "warm"), raw_field)
            if got is not None and raw:
                found.append((got / (raw * share), key))
        if found:
            worst, key = max(found, key=lambda pair: pair[0])
            print(f"  {field}, warm: at most {worst:.2f} x the raw {what} in {CUBOID_PAGES} pages "
                  f"({label(key)}, P={key.processes}); target 1.2 x: {verdict(worst, 1.2)}")
        else:
            print(f"  {field}, warm: missing (no cuboid or raw memory figures); target 1.2 x")
    keys = fig.own(fig.defaults("warm") + fig.defaults("cold"))
    found = [(fig.med(k, "peak") - limit(k.processes), k) for k in keys
             if fig.med(k, "peak") is not None]
    if found:
        over, key = max(found, key=lambda pair: pair[0])
        print(f"  peak resident memory per process, library defaults: closest "
              f"{fig.med(key, 'peak'):.1f} MiB against 2 x block + 64 MiB = "
              f"{limit(key.processes):.0f} MiB ({label(key)}, P={key.processes}, {key.state}); "
              f"{'met' if over <= 0 else f'missed by {over:.0f} MiB'}")
    else:
        print("  peak resident memory per process: missing (no cuboid figures)")
    over = [k for k in settings if (fig.med(k, "peak") or 0) > limit(k.processes)]
    if over:
        print(f"  settings over that memory limit: {'; '.join(label(k) for k in over)}")


def print_failures(bench):
    print()
    if not bench.failures:
        print("Failed runs: none")
        return
    print("Failed runs (left out above):")
    for key, messages in bench.failures.items():
        print(f"  {describe(key)}: {len(messages)} failed; first: {messages[0]}")


def report(bench, rounds, cold_rounds, counts, idle):
    """Every table that has figures; the failures last, whatever happens."""
    fig = Figures(bench)
    try:
        print_header(bench, rounds, cold_rounds, counts, idle)
        print_raw_bound(fig)
        print_totals(fig)
        print_cold_warm(fig)
        print_calls(fig)
        print_settings(fig, bench.args.quick)
        print_targets(fig)
    finally:
        print_failures(bench)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="3 warm rounds, fewer settings, one cold round after 10 s idle")
    parser.add_argument("--rounds", type=int, help="measured warm rounds (default 9, quick 3)")
    parser.add_argument("--cold-rounds", type=int,
                        help="cold rounds (default 3, quick 1; 0 leaves the cold cases out)")
    parser.add_argument("--idle", type=float, metavar="SECONDS",
                        help="idle pause before each cold case (default 20, quick 10)")
    parser.add_argument("--no-settings", action="store_true",
                        help="leave out the launcher-level settings at 8 processes")
    parser.add_argument("--dir", default=os.path.join(TOP, "build"),
                        help="folder on the file system to measure: the scratch folder goes "
                             "there and is removed at the end (default: build/)")
    parser.add_argument("--build-root", default=os.path.join(TOP, "build"),
                        help="where the build folders lie (default: build/)")
    parser.add_argument("--library", action="append", metavar="NAME",
                        help="build folder to measure, repeatable (default: openmpi and mpich)")
    parser.add_argument("--no-build", action="store_true",
                        help="take the build folders as they are")
    parser.add_argument("--variant", action="append", default=[], metavar="NAME=DIR",
                        help="also run DIR/<library>/bin/cuboid, another build of cuboid, beside "
                             "this one in every cold and warm case of the defaults (before/after)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the shuffled order")
    args = parser.parse_args()
    rounds = args.rounds if args.rounds is not None else (3 if args.quick else 9)
    cold_rounds = args.cold_rounds if args.cold_rounds is not None else (1 if args.quick else 3)
    idle = args.idle if args.idle is not None else (10.0 if args.quick else 20.0)
    names = args.library or list(LIBRARIES)

    if not args.no_build:
        subprocess.run(["bash", os.path.join(TOP, "scripts/install-deps.sh")], check=True)
        for name in names:
            subprocess.run(["bash", os.path.join(TOP, "scripts/build.sh"), name], check=True)
    libraries = [Library(name, args.build_root) for name in names]

    os.makedirs(args.dir, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="cuboid_bench.", dir=args.dir)
    try:
        bench = Bench(args, scratch, libraries)
        counts = measure(bench, rounds, cold_rounds, idle)
        report(bench, rounds, cold_rounds, counts, idle)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
