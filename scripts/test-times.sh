#!/usr/bin/env bash
# Prints the ten slowest tests of the last CTest run with their seconds, and the
# seconds of all its tests added up (each test's own time, as CTest measured it).
# Usage: test-times.sh <build>/Testing/Temporary/LastTest.log [count]
set -euo pipefail
log="$1"; count="${2:-10}"
if [[ ! -f "$log" ]]; then
  echo "test times: no $log"
  exit 0
fi
# Each test's block in the log starts with "N/M Testing: <name>" and ends with
# "Test time = <seconds> sec".
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = substr($0, index($0, "Testing: ") + 9); next }
  /^Test time = / && name != "" { printf "%.2f %s\n", $4, name; name = "" }
' "$log" | sort -k1,1 -g -r | awk -v count="$count" '
  { sum += $1 }
  NR == 1 { print "slowest tests:" }
  NR <= count { t = $1; $1 = ""; printf "%8.1f s %s\n", t, substr($0, 2) }
  END { printf "all tests: %d tests, %.0f s added up\n", NR, sum }'
