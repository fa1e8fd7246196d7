"""Runs the suite's programs as real jobs under the launcher that matches the
build, each in a fresh scratch folder and within a time bound, and captures
standard output, standard error and the exit status for byte-exact checks.

CTest passes the build's launcher through the environment:
  MPIEXEC, MPIEXEC_NUMPROC_FLAG, MPIEXEC_PREFLAGS, MPIEXEC_POSTFLAGS,
  PROGRAM_DIR (the build folder), SCRATCH_ROOT (where scratch folders go).
"""

import contextlib
import os
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest
from dataclasses import dataclass

DEFAULT_TIMEOUT = 120.0


@dataclass
class JobResult:
    status: int
    stdout: bytes
    stderr: bytes
    cwd: str
    command: list

    def describe(self):
        return (f"command {shlex.join(self.command)} in {self.cwd}\n"
                f"status {self.status}\nstderr:\n{self.stderr[-4000:].decode(errors='replace')}")


def mpiexec():
    return os.environ.get("MPIEXEC", "mpiexec")


_flavours = {}


def flavour(launcher=None):
    """'openmpi' or 'mpich', asked of the launcher itself (the build's
    launcher unless another is named)."""
    launcher = launcher or mpiexec()
    if launcher not in _flavours:
        out = subprocess.run([launcher, "--version"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=60).stdout.decode(errors="replace")
        if "Open MPI" in out or "OpenRTE" in out:
            _flavours[launcher] = "openmpi"
        elif "HYDRA" in out or "MPICH" in out:
            _flavours[launcher] = "mpich"
        else:
            raise RuntimeError(f"unknown MPI launcher {launcher}: {out[:200]}")
    return _flavours[launcher]


def physical_cores():
    cores = set()
    base = "/sys/devices/system/cpu"
    for entry in os.listdir(base):
        topology = os.path.join(base, entry, "topology")
        if entry.startswith("cpu") and entry[3:].isdigit() and os.path.isdir(topology):
            with open(os.path.join(topology, "core_id")) as f:
                core = f.read().strip()
            with open(os.path.join(topology, "physical_package_id")) as f:
                package = f.read().strip()
            cores.add((package, core))
    return len(cores) or os.cpu_count() or 1


def more_than_cores():
    """A process count that oversubscribes this machine."""
    return physical_cores() + 2


def program(name, program_dir=None):
    path = os.path.join(program_dir or os.environ.get("PROGRAM_DIR", "."), name)
    if not os.access(path, os.X_OK):
        raise FileNotFoundError(f"program {path} not built")
    return path


def scratch_dir(test_name):
    """A fresh, empty folder for one job; kept only when KEEP_SCRATCH is set."""
    root = os.environ.get("SCRATCH_ROOT") or tempfile.gettempdir()
    os.makedirs(root, exist_ok=True)
    return tempfile.mkdtemp(prefix=f"{test_name}.", dir=root)


def remove_scratch(path):
    if not os.environ.get("KEEP_SCRATCH"):
        shutil.rmtree(path, ignore_errors=True)


def launcher_environment(nprocs, extra_env=None, launcher=None):
    env = dict(os.environ)
    args = []
    if flavour(launcher) == "openmpi":
        if os.geteuid() == 0:
            env["OMPI_ALLOW_RUN_AS_ROOT"] = "1"
            env["OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"] = "1"
        if nprocs > physical_cores():
            args.append("--oversubscribe")
    if extra_env:
        env.update(extra_env)
    return env, args


@contextlib.contextmanager
def bounded(command, cwd, env, timeout, *, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE):
    """Starts command in a session of its own, standard error a pipe, and
    yields (process, expired). When timeout seconds have passed, the
    session is killed and `expired` set; when the block ends, whatever of the
    session is left is killed, so nothing it started outlives the block."""
    process = subprocess.Popen(command, cwd=cwd, env=env, stdin=stdin, stdout=stdout,
                               stderr=subprocess.PIPE, start_new_session=True)
    expired = threading.Event()

    def expire():
        expired.set()
        _kill_session(process)

    timer = threading.Timer(timeout, expire)
    timer.start()
    try:
        yield process, expired
    finally:
        timer.cancel()
        _kill_session(process)
        process.wait()
        for stream in (process.stdout, process.stderr):
            if stream is not None:
                stream.close()


def _kill_session(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def run_command(command, cwd, env, timeout, stdout, stdin, head_lines=None):
    """Runs command within timeout and returns (status, stdout, stderr). With
    head_lines, standard output must be a pipe: that many lines are read and
    then the pipe is closed, as `command | head -n N` does, and they are the
    stdout returned."""
    with bounded(command, cwd, env, timeout, stdin=stdin, stdout=stdout) as (process, expired):
        head = None
        if head_lines is not None:
            head = b"".join(process.stdout.readline() for _ in range(head_lines))
            process.stdout.close()
        out, err = process.communicate()
    if expired.is_set():
        raise AssertionError(f"job did not end within {timeout} s: {shlex.join(command)}\n"
                             f"stderr:\n{(err or b'')[-4000:].decode(errors='replace')}")
    return process.returncode, (out if head is None else head) or b"", err or b""


def job_command(nprocs, program_words, *, launcher_args=(), extra_env=None, launcher=None,
                numproc_flag=None, preflags=None, postflags=None, slots=None):
    """FindMPI's command shape for a job of nprocs processes, and its
    environment. Every flag given is used. A flag not given is the build's
    (what CTest passes) when the launcher is the build's, and FindMPI's
    default (-n, no pre- or postflags) when another launcher is named, since
    the build's flags belong to the build's launcher. slots, the most
    processes on one host (nprocs unless given), decides oversubscription."""
    own_launcher = launcher is None
    launcher = launcher or mpiexec()

    def build_flags(name):
        return shlex.split(os.environ.get(name, "")) if own_launcher else []

    if numproc_flag is None:
        numproc_flag = (os.environ.get("MPIEXEC_NUMPROC_FLAG") if own_launcher else None) or "-n"
    preflags = build_flags("MPIEXEC_PREFLAGS") if preflags is None else list(preflags)
    postflags = build_flags("MPIEXEC_POSTFLAGS") if postflags is None else list(postflags)
    env, args = launcher_environment(nprocs if slots is None else slots, extra_env, launcher)
    command = [launcher, numproc_flag, str(nprocs), *preflags, *args, *launcher_args,
               *program_words, *postflags]
    return command, env


def run_job(name, nprocs, cwd, *, timeout=DEFAULT_TIMEOUT, extra_env=None,
            launcher_args=(), stdout=subprocess.PIPE, program_args=(), launcher=None,
            program_dir=None):
    """Runs program `name` (from program_dir, else the build's) as a job of
    nprocs processes in cwd, under the build's launcher or the one named."""
    command, env = job_command(nprocs, [program(name, program_dir), *program_args],
                               launcher_args=launcher_args, extra_env=extra_env,
                               launcher=launcher)
    status, out, err = run_command(command, cwd, env, timeout, stdout, subprocess.DEVNULL)
    return JobResult(status, out, err, cwd, command)


def run_singleton(name, cwd, *, stdout=subprocess.PIPE, timeout=DEFAULT_TIMEOUT, extra_env=None,
                  command_prefix=(), head_lines=None):
    """Runs program `name` without a launcher (MPI's singleton start);
    command_prefix goes before it (a wrapper that execs it), and head_lines
    closes its standard output after that many lines (see run_command)."""
    env, _ = launcher_environment(1, extra_env)
    command = [*command_prefix, program(name)]
    status, out, err = run_command(command, cwd, env, timeout, stdout, subprocess.DEVNULL,
                                   head_lines)
    return JobResult(status, out, err, cwd, command)


def cmake_cache(folder):
    """A build folder's CMakeCache.txt entries, name -> value, without their
    types."""
    entries = {}
    with open(os.path.join(folder, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(("#", "//")) or "=" not in line:
                continue
            name, value = line.rstrip("\n").split("=", 1)
            entries[name.split(":", 1)[0]] = value
    return entries


def alive(pid):
    """A process that has not ended; a zombie whose parent has not yet
    reaped it has."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def broken_pipe():
    """The write end of a pipe whose reader has gone, as `program | true`
    leaves it."""
    read_end, write_end = os.pipe()
    os.close(read_end)
    return write_end


# Standard outputs on which every write fails: name -> opener of a descriptor.
FAILING_OUTPUTS = {
    "full device": lambda: os.open("/dev/full", os.O_WRONLY),
    "broken pipe": broken_pipe,
}


def split_lines(output):
    """Output bytes as a list of lines without their line feeds; every line
    must end with one."""
    if not output:
        return []
    if not output.endswith(b"\n"):
        raise AssertionError(f"output does not end with a line feed: {output[-80:]!r}")
    return output[:-1].split(b"\n")


def lines_by_rank(lines, unranked=None):
    """Groups report lines by the rank in their first 12 columns, each group
    in arrival order; lines that do not open with a rank go under
    `unranked`."""
    groups = {}
    for line in lines:
        field = line[:12]
        key = int(field) if len(line) >= 12 and field.strip().lstrip(b"-").isdigit() else unranked
        groups.setdefault(key, []).append(line)
    return groups


class JobTestCase(unittest.TestCase):
    """Gives each test a fresh scratch folder and full diffs."""
    maxDiff = None

    def setUp(self):
        self.scratch = scratch_dir(self.id().rsplit(".", 2)[-2] + "." + self._testMethodName)
        self.addCleanup(remove_scratch, self.scratch)

    def fresh_dir(self, label):
        path = os.path.join(self.scratch, label)
        os.makedirs(path)
        return path

    def assertJobOk(self, result):
        self.assertEqual(result.status, 0, result.describe())
        self.assertEqual(result.stderr, b"", result.describe())
