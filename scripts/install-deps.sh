#!/usr/bin/env bash
# Makes sure the compiler, CMake, GoogleTest, Python and both MPI libraries
# are here. As root it installs what is missing with apt-get; otherwise it
# prints the command to run and stops.
set -euo pipefail

packages=(g++ cmake make libgtest-dev python3 openmpi-bin libopenmpi-dev mpich libmpich-dev iproute2)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages: ${missing[*]}" >&2
  echo "install them with:" >&2
  echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
