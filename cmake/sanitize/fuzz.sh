#!/usr/bin/env bash
# Runs one fuzz target of the sanitizer stage for a bounded time.
# Usage: fuzz.sh <stage folder> <target> <seed folder> <seconds>
# The seeds (kept in the repository) are read only; what the run adds goes to
# <stage>/<target>/corpus. A crash, a sanitizer report, a leak, an input slower
# than 10 s or more than 2 GB exits non-zero and leaves the input as
# <stage>/<target>/crash-* (or leak-*, timeout-*, oom-*); reproduce it with
#   <stage>/build/<target> <that file>
set -euo pipefail
stage="$1"; name="$2"; seeds="$3"; seconds="$4"
if [[ -f "$stage/skipped" ]]; then
  cat "$stage/skipped"
  exit 77
fi
work="$stage/$name"
mkdir -p "$work/corpus"
# libFuzzer exits 77 on the findings it reports itself (a leak, a deadly signal,
# too much memory), which CTest would count as a skip: every finding exits 1 here.
exec "$stage/build/$name" "$work/corpus" "$seeds" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -error_exitcode=1 -timeout_exitcode=1 -artifact_prefix="$work/" -print_final_stats=1
