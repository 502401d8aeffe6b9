#!/usr/bin/env bash
# Builds the sanitizer stage (cmake/sanitize) with clang.
# Usage: build.sh <cmake/sanitize folder> <stage folder> [compiler launcher]
# Exits 77 (skipped) where clang++ or its libFuzzer runtime is missing, except
# under CI (CI=true), where the stage must run: scripts/setup.sh installs both.
set -euo pipefail
src="$1"; stage="$(cd "$2" && pwd)"; launcher="${3:-}"
rm -f "$stage/skipped"

missing() {
  if [[ "${CI:-}" == "true" ]]; then
    echo "sanitize: $1; the stage is required under CI (scripts/setup.sh installs clang and libclang-rt-14-dev)"
    exit 1
  fi
  echo "sanitize: $1: sanitizer stage skipped" | tee "$stage/skipped"
  exit 77
}
clang="$(command -v clang++ || command -v clang++-14 || true)"
[[ -n "$clang" ]] || missing "clang++ not found"
echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
  "$clang" -x c++ -fsanitize=fuzzer,address,undefined -o "$stage/probe" - 2>/dev/null ||
  missing "$clang has no libFuzzer or sanitizer runtime"
echo 'int main() { return 0; }' | "$clang" -x c++ -fsanitize=thread -o "$stage/probe" - 2>/dev/null ||
  missing "$clang has no ThreadSanitizer runtime"
rm -f "$stage/probe"

cmake -S "$src" -B "$stage/build" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_CXX_COMPILER="$clang" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" -DVEXO_STAGE="$stage/stage.cmake" >/dev/null
cmake --build "$stage/build"
