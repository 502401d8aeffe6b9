#!/usr/bin/env bash
# Measures the web instance with wrk over kept-alive connections, and nginx serving
# the same bytes in the same run: a small answer of the bare HTTP worker, a framed
# page of a logged-in user through the dispatch, and a static file of the data
# directory. Prints the rates and their ratios. Builds the benchmark in build-bench/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_BENCH=ON -DVEXO_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" --target vexo_web_bench
# The embedded database engine keeps its lock files in a private folder.
fb="$(mktemp -d)"
trap 'rm -rf "$fb"' EXIT
export FIREBIRD_LOCK="$fb" FIREBIRD_TMP="$fb" VEXO_SOURCE_DIR="$root" TCP_NODELAY=1
"$root/build-bench/bench/http/vexo_web_bench" "$@"
