#!/usr/bin/env bash
# Sets up, builds against Open MPI and runs the main job in a scratch folder.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" openmpi

program=cuboid
processes=8
launcher=(mpiexec.openmpi -n "$processes")
[ "$(id -u)" -eq 0 ] && launcher+=(--allow-run-as-root)
[ "$processes" -gt "$(nproc)" ] && launcher+=(--oversubscribe)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/$program.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
echo "running: ${launcher[*]} $top/build/openmpi/bin/$program   (in $scratch)"
"${launcher[@]}" "$top/build/openmpi/bin/$program"
