#!/usr/bin/env bash
# Builds everything and runs all tests. Installs what is missing first.
# Prints the wall time of the build and of the tests ("build: N s", "tests: N s"),
# then the ten slowest tests and the seconds of all tests added up, so that the
# cost of the suite stays in sight.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash scripts/setup.sh
build="${BUILD_DIR:-build}"
jobs="$(nproc)"
cmake -S . -B "$build" -G Ninja -DVEXO_TESTS=ON >/dev/null
start=$SECONDS
cmake --build "$build" -j "$jobs"
echo "build: $((SECONDS - start)) s"
start=$SECONDS
status=0
# One test a core (VEXO_TEST_JOBS sets another number): more at a time load the
# machine so far that the hosted viewer's first page load in Chromium, a bundle of
# many megabytes, outlasts its limit.
test_jobs="${VEXO_TEST_JOBS:-$jobs}"
(cd "$build" && ctest --output-on-failure -j "$test_jobs" --timeout 300 "$@") || status=$?
echo "tests: $((SECONDS - start)) s"
bash scripts/test-times.sh "$build/Testing/Temporary/LastTest.log" || true
exit "$status"
