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
# Half again as many tests as cores: the browser and server tests spend most of
# their time waiting (for Chromium, the server, a peer tool), so one test a core
# leaves cores idle. VEXO_TEST_JOBS sets another number.
test_jobs="${VEXO_TEST_JOBS:-$((jobs + jobs / 2))}"
(cd "$build" && ctest --output-on-failure -j "$test_jobs" --timeout 300 "$@") || status=$?
echo "tests: $((SECONDS - start)) s"
bash scripts/test-times.sh "$build/Testing/Temporary/LastTest.log" || true
exit "$status"
