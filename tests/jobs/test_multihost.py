"""Jobs that span two hosts: remote start-up through the launcher's ssh agent,
output forwarded from the other host, messages between the hosts, the
file-name broadcast and collective I/O across them.

The two hosts are network namespaces on this machine (multihost.py); where
they cannot be made, every test here is skipped, never passed.
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

import multihost
from braid_model import FOUR_PROCESS_LINES, BraidChecks, four_process_element
from cuboid_model import ARRAY_BYTES, SUCCESS_LINE, CuboidChecks, preload_args
from hello_model import greeting
from jobharness import JobTestCase, alive, flavour, program, split_lines

hosts = None
PER_HOST = 4


def setUpModule():
    global hosts
    try:
        hosts = multihost.make_hosts()
    except multihost.Unavailable as reason:
        raise unittest.SkipTest(f"{multihost.SKIP_MARK}: {reason}")
    unittest.addModuleCleanup(hosts.down)


def host_of(rank, per_host=PER_HOST):
    """Ranks fill host A first, then host B."""
    return hosts.names[0] if rank < per_host else hosts.names[1]


class TestHosts(JobTestCase):
    """The fixture itself: what a job relies on when it crosses hosts."""

    def test_agent_runs_commands_inside_the_named_host(self):
        a, b = hosts.names
        for name, address in zip(hosts.names, hosts.addresses):
            with self.subTest(host=name):
                cwd = self.fresh_dir(name)
                env = dict(os.environ, MULTIHOST_NOT_FORWARDED="1")
                result = hosts.run(name, f"hostname; pwd; getent hosts {a} {b}; "
                                   f"ip -o -4 addr show dev {hosts.link}; env",
                                   cwd=cwd, env=env)
                self.assertJobOk(result)
                lines = split_lines(result.stdout)
                self.assertEqual(lines[0], name.encode())
                self.assertEqual(lines[1], cwd.encode())
                self.assertEqual([line.split() for line in lines[2:4]],
                                 [[address.encode(), host.encode()]
                                  for address, host in zip(hosts.addresses, hosts.names)])
                # The host's own end of the link, not the other's.
                self.assertEqual(lines[4].split()[1:4],
                                 [hosts.link.encode(), b"inet", f"{address}/30".encode()])
                # A bare environment, as over ssh: only what the launcher forwards.
                self.assertNotIn(b"MULTIHOST_NOT_FORWARDED=1", lines[5:])
                self.assertIn(b"PATH=" + os.environ["PATH"].encode(), lines[5:])

    def test_agent_refuses_other_hosts(self):
        for name in ("localhost", "nosuchhost", f"{multihost.PREFIX}0-c"):
            with self.subTest(host=name):
                result = hosts.run(name, "true")
                self.assertEqual(result.status, 255, result.describe())
                self.assertIn(b"Could not resolve hostname " + name.encode(), result.stderr)

    def test_hosts_reach_only_each_other(self):
        # Each host has its loopback and its end of the link, and one route:
        # to the other end.
        for name, address in zip(hosts.names, hosts.addresses):
            with self.subTest(host=name):
                shown = multihost.ip("-n", name, "-o", "-4", "addr", "show").stdout.decode()
                self.assertEqual(sorted(re.findall(r"^\d+: (\S+)\s+inet (\S+)", shown, re.M)),
                                 sorted([("lo", "127.0.0.1/8"), (hosts.link, f"{address}/30")]))
                routes = multihost.ip("-n", name, "-4", "route", "show").stdout.decode()
                self.assertEqual([line.split()[:3] for line in routes.splitlines()],
                                 [[hosts.subnet, "dev", hosts.link]])


class Teardown(unittest.TestCase):
    """Nothing of the hosts stays behind, whichever way their test ends."""

    def assertGone(self, names, pids=(), wait=60):
        # The guard cleans up only once it sees the test process gone.
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline and any(
                os.path.exists(f"/run/netns/{name}") for name in names):
            time.sleep(0.1)
        for name in names:
            self.assertFalse(os.path.exists(f"/run/netns/{name}"), name)
            self.assertFalse(os.path.exists(f"/etc/netns/{name}"), name)
        for pid in pids:
            self.assertFalse(alive(pid), f"process {pid} still there")
        listed = multihost.ip("netns", "list").stdout.decode()
        self.assertFalse(any(name in listed for name in names), listed)

    def test_down_removes_hosts_and_their_processes(self):
        pair = multihost.make_hosts()
        try:
            sleeper = subprocess.Popen([multihost.AGENT, pair.names[1], "sleep 600"],
                                       stdin=subprocess.DEVNULL, start_new_session=True)
            while not pair.pids(pair.names[1]):
                time.sleep(0.05)
        finally:
            pair.down()
        sleeper.wait(timeout=60)
        self.assertGone(pair.names, [sleeper.pid])

    def test_killed_test_process_leaves_nothing(self):
        # As when CTest's time-out kills a test outright: no cleanup runs in
        # the test process itself.
        script = ("import os, signal, subprocess, sys, time, multihost\n"
                  "pair = multihost.make_hosts()\n"
                  "sleeper = subprocess.Popen([multihost.AGENT, pair.names[1], 'sleep 600'],\n"
                  "                           stdin=subprocess.DEVNULL, start_new_session=True)\n"
                  "while not pair.pids(pair.names[1]):\n"
                  "    time.sleep(0.05)\n"
                  "print(*pair.names, *pair.pids(pair.names[1]), flush=True)\n"
                  "os.kill(os.getpid(), signal.SIGKILL)\n")
        child = subprocess.run([sys.executable, "-c", script], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, timeout=120,
                               cwd=os.path.dirname(os.path.abspath(multihost.__file__)))
        self.assertEqual(child.returncode, -signal.SIGKILL)
        words = child.stdout.decode().split()
        self.assertGreaterEqual(len(words), 3, child.stdout)
        self.assertGone(words[:2], [int(pid) for pid in words[2:]])


class ProbeAcrossHosts(JobTestCase):
    PAYLOAD_BYTES = 4 << 20  # what each rank sends its partner

    def test_ranks_run_on_their_hosts_and_talk_across(self):
        nprocs = 2 * PER_HOST
        a = hosts.names[0]
        before = hosts.link_bytes(a)
        result = hosts.run_job("multihost_probe", PER_HOST, self.fresh_dir("probe"))
        sent, received = (now - then for now, then in zip(hosts.link_bytes(a), before))
        self.assertJobOk(result)
        expected = []
        for rank in range(nprocs):
            partner = (rank + PER_HOST) % nprocs
            here, there = host_of(rank).encode(), host_of(partner).encode()
            self.assertNotEqual(here, there)
            expected.append(b"probe rank %d of %d host %s processor %s partner %d from %d host %s"
                            b" received %d wrong 0 sum %d"
                            % (rank, nprocs, here, here, partner, partner, there,
                               2 + 64 + self.PAYLOAD_BYTES // 4, nprocs * (nprocs + 1) // 2))
        self.assertEqual(sorted(split_lines(result.stdout)), sorted(expected))
        if flavour() == "openmpi":
            # Every rank's payload crossed the link, both ways: nothing went
            # between the hosts through shared memory.
            self.assertGreaterEqual(sent, PER_HOST * self.PAYLOAD_BYTES)
            self.assertGreaterEqual(received, PER_HOST * self.PAYLOAD_BYTES)
        else:
            # Only the launcher's own traffic is sure to take the link (see
            # multihost.TwoHosts.launcher_command).
            self.assertGreater(sent, 0)
            self.assertGreater(received, 0)


class GreetingsAcrossHosts(JobTestCase):
    def test_every_rank_greets_once(self):
        nprocs = 2 * PER_HOST
        for name in ("hello", "hello_module"):
            with self.subTest(program=name):
                result = hosts.run_job(name, PER_HOST, self.fresh_dir(name))
                self.assertJobOk(result)
                self.assertEqual(sorted(split_lines(result.stdout)),
                                 sorted(greeting(rank, nprocs) for rank in range(nprocs)))


def _needs(name):
    """Skips a test whose program is not built."""
    try:
        program(name)
    except FileNotFoundError as missing:
        return unittest.skip(str(missing))
    return lambda test: test


@_needs("cuboid")
class CuboidAcrossHosts(CuboidChecks, JobTestCase):
    """8 processes, 4 per host: the 2 x 2 x 2 grid splits the array between
    the hosts along its first axis."""

    def assertCuboidRun(self, result):
        streams = self.assertCompleteRun(result, 2 * PER_HOST)
        self.assertEqual(streams[0][-1], SUCCESS_LINE)

    def test_per_rank_output(self):
        self.assertCuboidRun(hosts.run_job("cuboid", PER_HOST, self.fresh_dir("plain")))

    def test_layout_of_the_file(self):
        nprocs = 2 * PER_HOST
        cwd = self.fresh_dir("kept")
        kept = os.path.join(cwd, "kept.dat")
        args = preload_args(os.environ["CUBOID_IO_HOOKS"], {"CUBOID_TEST_KEEP_AS": kept})
        result = hosts.run_job("cuboid", PER_HOST, cwd, launcher_args=args)
        try:
            self.assertCuboidRun(result)
            self.assertEqual(os.path.getsize(kept), ARRAY_BYTES)
            self.assertLayout(kept, nprocs)
        finally:
            if os.path.exists(kept):
                os.remove(kept)


@_needs("braid")
class BraidAcrossHosts(BraidChecks, JobTestCase):
    def test_four_processes_two_per_host(self):
        cwd = self.fresh_dir("p4")
        result = hosts.run_job("braid", 2, cwd)
        self.assertJobOk(result)
        self.assertLines(result, FOUR_PROCESS_LINES)
        self.assertFile(cwd, [four_process_element(n) for n in range(80)])
        self.assertEqual(len(split_lines(result.stdout)), 80)


if __name__ == "__main__":
    unittest.main()
