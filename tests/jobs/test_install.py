"""The installed programs: `cmake --install` gives the four programs and
nothing else, and they run from the prefix; a plain configure takes the MPI
whose wrappers come first on PATH, as a loaded module puts them.

CTest passes CMAKE_COMMAND, SOURCE_DIR and BUILD_DIR beside the harness's
variables.
"""

import os
import subprocess
import unittest

from jobharness import JobTestCase, cmake_cache, flavour, run_job, split_lines
from hello_model import greeting

PROGRAMS = ["braid", "cuboid", "hello", "hello_module"]

# Debian's wrappers of each library, under the names a module puts on PATH;
# MPICH's launcher starts its proxy from the folder it was started from.
WRAPPERS = {
    "mpich": {"mpicc": "mpicc.mpich", "mpicxx": "mpicxx.mpich", "mpiexec": "mpiexec.mpich",
              "hydra_pmi_proxy": "hydra_pmi_proxy"},
    "openmpi": {"mpicc": "mpicc.openmpi", "mpicxx": "mpicxx.openmpi",
                "mpiexec": "mpiexec.openmpi"},
}


def cmake(*args, env=None, timeout=600):
    return subprocess.run([os.environ["CMAKE_COMMAND"], *args], env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout)


def installed_tree(prefix):
    """Every file under prefix, relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), prefix)
                  for folder, _, names in os.walk(prefix) for name in names)


class InstallTestCase(JobTestCase):
    def assertInstalled(self, build, prefix):
        done = cmake("--install", build, "--prefix", prefix)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
        self.assertEqual(installed_tree(prefix), [os.path.join("bin", p) for p in PROGRAMS])

    def assertOneJob(self, result, nprocs):
        """Every rank's greeting once, each counting the whole job: P
        one-process jobs would each print rank 0 of 1."""
        self.assertJobOk(result)
        self.assertEqual(sorted(split_lines(result.stdout)),
                         sorted(greeting(rank, nprocs) for rank in range(nprocs)))


class InstalledPrograms(InstallTestCase):
    def test_install_into_a_prefix(self):
        prefix = self.fresh_dir("prefix")
        self.assertInstalled(os.environ["BUILD_DIR"], prefix)
        for nprocs in (1, 3):
            with self.subTest(nprocs=nprocs):
                result = run_job("hello", nprocs, self.fresh_dir(f"run{nprocs}"),
                                 program_dir=os.path.join(prefix, "bin"))
                self.assertOneJob(result, nprocs)


class EnvironmentMPI(InstallTestCase):
    def test_plain_configure_takes_the_wrappers_on_path(self):
        # The other library than this build's, so the pick cannot be a default.
        other = "mpich" if flavour() == "openmpi" else "openmpi"
        links = self.fresh_dir("wrappers")
        for name, target in WRAPPERS[other].items():
            path = os.path.join("/usr/bin", target)
            if not os.access(path, os.X_OK):
                self.skipTest(f"{other} is not installed: no {path}")
            os.symlink(path, os.path.join(links, name))
        env = dict(os.environ, PATH=links + os.pathsep + os.environ.get("PATH", ""))
        build = os.path.join(self.scratch, "build")

        done = cmake("-S", os.environ["SOURCE_DIR"], "-B", build, "-DBUILD_TESTING=OFF", env=env)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace"))
        cache = cmake_cache(build)
        self.assertEqual(cache.get("MPI_CXX_COMPILER"), os.path.join(links, "mpicxx"))
        self.assertEqual(cache.get("MPIEXEC_EXECUTABLE"), os.path.join(links, "mpiexec"))
        done = cmake("--build", build, "-j", str(os.cpu_count() or 1), "--target", *PROGRAMS,
                     env=env)
        self.assertEqual(done.returncode, 0, done.stdout.decode(errors="replace")[-4000:])

        prefix = self.fresh_dir("prefix")
        self.assertInstalled(build, prefix)
        launcher = os.path.join(links, "mpiexec")
        self.assertEqual(flavour(launcher), other)
        result = run_job("hello", 3, self.fresh_dir("run"), launcher=launcher,
                         program_dir=os.path.join(prefix, "bin"), extra_env={"PATH": env["PATH"]})
        self.assertOneJob(result, 3)


if __name__ == "__main__":
    unittest.main()
