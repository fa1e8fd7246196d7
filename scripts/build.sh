#!/usr/bin/env bash
# Configures and builds the suite against one MPI library in build/<library>.
# Usage: scripts/build.sh openmpi|mpich [extra CMake arguments]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
library=${1:?usage: scripts/build.sh openmpi|mpich}
shift
cmake -S "$top" -B "$top/build/$library" -DMPI_EXECUTABLE_SUFFIX=".$library" "$@" >/dev/null ||
  { echo "configuring build/$library failed" >&2; exit 1; }
# Quiet unless something goes wrong.
log=$(cmake --build "$top/build/$library" -j "$(nproc)" 2>&1) || { echo "$log" >&2; exit 1; }
