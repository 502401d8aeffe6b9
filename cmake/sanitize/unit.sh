#!/usr/bin/env bash
# Runs a unit test program of the sanitizer stage (AddressSanitizer with leak
# checks and UndefinedBehaviorSanitizer, or ThreadSanitizer; any report fails it).
# Usage: unit.sh <stage folder> <test program> [gtest arguments...]
set -euo pipefail
stage="$1"; program="$2"; shift 2
if [[ -f "$stage/skipped" ]]; then
  cat "$stage/skipped"
  exit 77
fi
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1${TSAN_OPTIONS:+:$TSAN_OPTIONS}"
exec "$stage/build/$program" "$@"
