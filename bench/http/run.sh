#!/usr/bin/env bash
# Measures the HTTP worker with wrk against a small answer over kept-alive
# connections, and nginx serving the same bytes in the same run; prints both
# rates and their ratio. Builds the benchmark in build-bench/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVEXO_BENCH=ON -DVEXO_TESTS=OFF >/dev/null
cmake --build "$root/build-bench" --target vexo_web_bench
"$root/build-bench/web/vexo_web_bench" "$@"
