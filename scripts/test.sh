#!/usr/bin/env bash
# Sets up, builds and runs every test against Open MPI and against MPICH, each
# in its own build folder, then the line writer's tests under AddressSanitizer
# and UndefinedBehaviorSanitizer.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh" || exit 1

failed=()
for library in openmpi mpich; do
  echo "=== tests on $library"
  if "$top/scripts/build.sh" "$library" -DBUILD_TESTING=ON; then
    results="$top/build/$library/ctest-results.xml"
    rm -f "$results"
    ctest --test-dir "$top/build/$library" --no-tests=error --output-on-failure -j "$(nproc)" \
      --output-junit "$results" || failed+=("$library")
    # CTest names skipped entries but not why; their output says.
    [ -f "$results" ] && python3 "$top/tests/jobs/cases.py" skipped "$results"
  else
    failed+=("$library (build)")
  fi
done

echo "=== line writer under AddressSanitizer and UndefinedBehaviorSanitizer"
sanitizers="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
if cmake -S "$top" -B "$top/build/sanitize" -DMPI_EXECUTABLE_SUFFIX=.openmpi \
      -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS=$sanitizers" >/dev/null &&
   cmake --build "$top/build/sanitize" -j "$(nproc)" --target line_writer_tests >/dev/null; then
  ctest --test-dir "$top/build/sanitize" --no-tests=error --output-on-failure -R '^line_writer$' || failed+=(sanitize)
else
  failed+=("sanitize (build)")
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all tests passed on openmpi and mpich"
