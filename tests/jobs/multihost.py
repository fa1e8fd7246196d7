"""Two test hosts on this machine, for jobs that span hosts.

Each host is a network namespace with a host name of its own; a veth pair
joins the two, with a private /30 of its own per run, and nothing else is
reachable from either side but its loopback. The file system stays shared, as
on a cluster. multihost_agent.sh plays ssh: `multihost_agent.sh HOST command`
runs the command inside HOST. The launcher itself runs inside host A and starts
host B's part of the job through the agent.

Everything is torn down on the way out: by the fixture itself, and, should the
test process die first (a CTest timeout kills it outright), by a small guard
process that waits for it to go. Run this file as a script with `teardown`
to remove what a run left behind.
"""

import fcntl
import ipaddress
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import time

from jobharness import JobResult, flavour, job_command, program, run_command

AGENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "multihost_agent.sh")
SKIP_MARK = "multihost: no test hosts"
PREFIX = "iosuite"  # multihost_agent.sh serves only hosts named like this
LOCK_DIR = "/run/lock/iosuite-multihost"
NETWORK = ipaddress.ip_network("10.213.0.0/16")
SLOTS = NETWORK.num_addresses // 4  # one /30 per run
SETTLE_SECONDS = 20.0


class Unavailable(Exception):
    """This machine cannot make the test hosts (not root, no namespaces)."""


def ip(*args, check=True):
    """iproute2's ip with args; a failure raises unless check is off."""
    result = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=60)
    if check and result.returncode != 0:
        raise RuntimeError(f"ip {shlex.join(args)} failed: {result.stderr.decode(errors='replace')}")
    return result


def _take_slot():
    """Locks one /30 for this run; the lock lasts as long as the returned file
    descriptor is open anywhere (here and in the guard)."""
    os.makedirs(LOCK_DIR, exist_ok=True)
    start = os.getpid() % SLOTS
    for step in range(SLOTS):
        slot = (start + step) % SLOTS
        path = os.path.join(LOCK_DIR, f"{slot}.lock")
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            # The last holder removes the file before letting go: only a lock
            # on the file still at that path counts.
            if os.fstat(fd).st_ino == os.stat(path).st_ino:
                return slot, fd
        except (BlockingIOError, FileNotFoundError):
            pass
        os.close(fd)
    raise RuntimeError(f"no free test subnet in {NETWORK}")


class TwoHosts:
    def __init__(self, slot, lock_fd=None):
        self.slot = slot
        self.lock_fd = lock_fd
        self.names = (f"{PREFIX}{slot}-a", f"{PREFIX}{slot}-b")
        self.link = f"{PREFIX}{slot}"  # the veth's name on both hosts
        subnet = ipaddress.ip_network((int(NETWORK.network_address) + 4 * slot, 30))
        self.subnet = str(subnet)
        self.addresses = (str(subnet.network_address + 1), str(subnet.network_address + 2))
        self._guard_in = None
        self._guard_out = None

    # --- making and removing the hosts ------------------------------------

    def up(self):
        self._start_guard()
        self.teardown()  # what an earlier run on this slot left behind
        a, b = self.names
        for name in self.names:
            made = ip("netns", "add", name, check=False)
            if made.returncode != 0:
                raise Unavailable(f"ip netns add failed: {made.stderr.decode(errors='replace').strip()}")
        made = ip("link", "add", "name", self.link, "netns", a, "type", "veth",
                   "peer", "name", self.link, "netns", b, check=False)
        if made.returncode != 0:
            raise Unavailable(f"no veth pair: {made.stderr.decode(errors='replace').strip()}")
        hosts_file = (
            "127.0.0.1\tlocalhost\n"
            "::1\tlocalhost ip6-localhost ip6-loopback\n"
            f"{self.addresses[0]}\t{a}\n"
            f"{self.addresses[1]}\t{b}\n")
        for name, address in zip(self.names, self.addresses):
            ip("-n", name, "link", "set", "lo", "up")
            ip("-n", name, "addr", "add", f"{address}/30", "dev", self.link)
            ip("-n", name, "link", "set", self.link, "up")
            os.makedirs(f"/etc/netns/{name}", exist_ok=True)
            with open(f"/etc/netns/{name}/hosts", "w") as f:
                f.write(hosts_file)
        # The kernel reports the carrier a moment later; UCX ignores a link
        # that is not yet running.
        deadline = time.monotonic() + 30
        while not all(self._link_running(name) for name in self.names):
            if time.monotonic() > deadline:
                raise RuntimeError(f"link {self.link} did not come up")
            time.sleep(0.05)
        for name in self.names:
            seen = self.run(name, "hostname", timeout=60)
            if seen.status != 0 or seen.stdout != name.encode() + b"\n":
                raise RuntimeError(f"test host {name} does not start commands:\n{seen.describe()}")

    def _link_running(self, name):
        shown = json.loads(ip("-n", name, "-j", "link", "show", "dev", self.link).stdout)
        return shown[0].get("operstate") == "UP" and "LOWER_UP" in shown[0].get("flags", [])

    def pids(self, name):
        if not os.path.exists(f"/run/netns/{name}"):
            return []
        listed = ip("netns", "pids", name, check=False)
        return [int(word) for word in listed.stdout.split()]

    def teardown(self):
        """Kills every process on both hosts and removes the namespaces, the
        link (it goes with them) and the hosts files. Safe to repeat."""
        problems = []
        for name in self.names:
            if os.path.exists(f"/run/netns/{name}"):
                for _ in range(200):
                    pids = self.pids(name)
                    if not pids:
                        break
                    for pid in pids:
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    time.sleep(0.05)
                else:
                    problems.append(f"processes left on {name}: {self.pids(name)}")
                removed = ip("netns", "del", name, check=False)
                if removed.returncode != 0 and os.path.exists(f"/run/netns/{name}"):
                    problems.append(f"ip netns del {name}: {removed.stderr.decode(errors='replace')}")
            shutil.rmtree(f"/etc/netns/{name}", ignore_errors=True)
        if problems:
            raise RuntimeError("; ".join(problems))

    def down(self):
        try:
            self.teardown()
        finally:
            self._stop_guard()

    def _start_guard(self):
        # The guard holds the slot's lock too, so nobody takes the slot before
        # it has cleaned up.
        guard_in, self._guard_in = os.pipe()
        self._guard_out, guard_done = os.pipe()
        try:
            subprocess.run(["setsid", "-f", sys.executable, os.path.abspath(__file__), "guard",
                            str(self.slot)],
                           stdin=guard_in, stdout=guard_done, stderr=subprocess.DEVNULL,
                           pass_fds=(self.lock_fd,), check=True, timeout=60)
        finally:
            os.close(guard_in)
            os.close(guard_done)

    def _stop_guard(self):
        if self._guard_in is not None:
            os.write(self._guard_in, b"done")
            os.close(self._guard_in)
            self._guard_in = None
        if self._guard_out is not None:
            # EOF once the guard has ended.
            select.select([self._guard_out], [], [], 30)
            os.close(self._guard_out)
            self._guard_out = None
        if self.lock_fd is not None:
            _release_slot(self.slot)
            os.close(self.lock_fd)
            self.lock_fd = None

    # --- using the hosts ---------------------------------------------------

    def run(self, host, command, *, cwd=None, timeout=60.0, env=None):
        """Runs a shell command line on one host through the agent."""
        command = [AGENT, host, command]
        cwd = cwd or os.getcwd()
        try:
            status, out, err = run_command(command, cwd, env or dict(os.environ), timeout,
                                    subprocess.PIPE, subprocess.DEVNULL)
        finally:
            strays = self.settle()
        if strays:
            raise AssertionError(f"processes outlived {shlex.join(command)}: {strays}")
        return JobResult(status, out, err, cwd, command)

    def launcher_command(self, name, per_host, launcher_args=(), program_args=()):
        """The launcher's command line for `name` on both hosts, per_host
        processes each, ranks 0..per_host-1 on host A."""
        a, b = self.names
        hosts = f"{a}:{per_host},{b}:{per_host}"
        if flavour() == "openmpi":
            # ob1 over tcp between the hosts; vader only within one. The
            # daemons' own traffic stays on the link too.
            across = ["--host", hosts,
                      "--mca", "plm", "rsh", "--mca", "plm_rsh_agent", AGENT,
                      "--mca", "oob_tcp_if_include", self.link,
                      "--mca", "pml", "ob1", "--mca", "btl", "tcp,self,vader",
                      "--mca", "btl_tcp_if_include", self.link]
        else:
            # Hydra's own traffic (start-up, PMI, output) crosses the link.
            # UCX sees one kernel and moves the ranks' messages between the
            # hosts through shared memory; kept to tcp it deadlocks now and
            # then in MPI_Finalize (UCX 1.13, MPICH 4.0.2), so it is left to
            # choose, with its network device kept to the link.
            across = ["-hosts", hosts, "-launcher", "ssh", "-launcher-exec", AGENT,
                      "-iface", self.link, "-genv", "UCX_NET_DEVICES", self.link]
        return job_command(2 * per_host, [program(name), *program_args],
                           launcher_args=[*across, *launcher_args], slots=per_host)

    def run_job(self, name, per_host, cwd, *, timeout=300.0, launcher_args=(), program_args=()):
        """Runs program `name` as one job across both hosts, launched from
        host A; no process of it may outlive the launcher."""
        command, env = self.launcher_command(name, per_host, launcher_args, program_args)
        result = self.run(self.names[0], shlex.join(command), cwd=cwd, timeout=timeout, env=env)
        return JobResult(result.status, result.stdout, result.stderr, cwd, result.command)

    def settle(self):
        """Waits for both hosts to run nothing; kills and names what stays."""
        deadline = time.monotonic() + SETTLE_SECONDS
        while True:
            pids = [pid for name in self.names for pid in self.pids(name)]
            if not pids or time.monotonic() > deadline:
                break
            time.sleep(0.1)
        strays = []
        for pid in pids:
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    words = f.read().split(b"\0")
                strays.append(f"{pid} {b' '.join(words).decode(errors='replace').strip()}")
                os.kill(pid, signal.SIGKILL)
            except (FileNotFoundError, ProcessLookupError):
                pass
        return strays

    def link_bytes(self, host):
        """Bytes sent and received so far on host's end of the link."""
        shown = json.loads(ip("-n", host, "-j", "-s", "link", "show", "dev", self.link).stdout)
        stats = shown[0]["stats64"]
        return stats["tx"]["bytes"], stats["rx"]["bytes"]


def _release_slot(slot):
    try:
        os.unlink(os.path.join(LOCK_DIR, f"{slot}.lock"))
    except FileNotFoundError:
        pass


def make_hosts():
    """Two fresh test hosts, or Unavailable with the reason."""
    if os.geteuid() != 0:
        raise Unavailable("network namespaces need root")
    for tool, package in (("ip", "iproute2"), ("unshare", "util-linux"),
                          ("setsid", "util-linux"), ("hostname", "hostname")):
        if shutil.which(tool) is None:
            raise Unavailable(f"{tool} not found (Debian package {package}; "
                              "scripts/install-deps.sh installs it)")
    try:
        slot, lock_fd = _take_slot()
    except PermissionError as refused:
        raise Unavailable(f"cannot lock a test subnet: {refused}")
    hosts = TwoHosts(slot, lock_fd)
    try:
        hosts.up()
    except BaseException:
        hosts.down()
        raise
    return hosts


def _guard(slot):
    """Waits for the test process to end; unless it said it cleaned up
    itself, removes the hosts."""
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, signal.SIG_IGN)
    said = b""
    while True:
        chunk = os.read(0, 64)
        if not chunk:
            break
        said += chunk
    if said != b"done":
        try:
            TwoHosts(slot).teardown()
        finally:
            _release_slot(slot)


def _teardown_all():
    """Removes every test host that no live run holds."""
    names = [line.split()[0] for line in ip("netns", "list").stdout.decode().splitlines() if line]
    slots = sorted({int(name[len(PREFIX):-2]) for name in names
                    if name.startswith(PREFIX) and name[-2:] in ("-a", "-b")
                    and name[len(PREFIX):-2].isdigit()})
    for slot in slots:
        path = os.path.join(LOCK_DIR, f"{slot}.lock")
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"slot {slot} is in use, left alone")
            os.close(fd)
            continue
        TwoHosts(slot).teardown()
        _release_slot(slot)
        os.close(fd)
        print(f"removed test hosts of slot {slot}")


if __name__ == "__main__":
    if sys.argv[1:2] == ["guard"]:
        _guard(int(sys.argv[2]))
    elif sys.argv[1:] == ["teardown"]:
        _teardown_all()
    else:
        sys.exit(f"usage: {sys.argv[0]} teardown")
