#!/usr/bin/env bash
# Runs a unit test program of the sanitizer stage built with ThreadSanitizer;
# a reported data race or lock-order problem fails it.
# Usage: tsan.sh <stage folder> <test program> [gtest arguments...]
set -euo pipefail
stage="$1"; program="$2"; shift 2
if [[ -f "$stage/skipped" ]]; then
  cat "$stage/skipped"
  exit 77
fi
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
exec "$stage/build/$program" "$@"
