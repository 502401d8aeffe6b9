#!/usr/bin/env bash
# Builds the frame decoding fuzz target with clang (libFuzzer, address and
# undefined-behaviour sanitizers) and runs it for a short time, seeded with
# small native images from python3-pydicom's test files.
# Usage: run_fuzz.sh <build folder> <seconds> <vexo_dicom archive> <vexo_base archive>.
# Exits 77 (skipped) without clang.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$1"
seconds="$2"
libs="$3;$4"

clang="$(command -v clang++ || true)"
if [[ -z "$clang" ]]; then
  echo "clang++ not found: fuzz run skipped"
  exit 77
fi
if ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    "$clang" -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  echo "clang++ has no libFuzzer runtime: fuzz run skipped"
  exit 77
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" -DVEXO_LINK_LIBS="$libs" >/dev/null
cmake --build "$build"

corpus="$build/corpus"
mkdir -p "$corpus"
files=/usr/lib/python3/dist-packages/pydicom/data/test_files
for f in CT_small.dcm MR_small_implicit.dcm MR_small_expb.dcm liver_1frame.dcm SC_rgb_small_odd.dcm \
         SC_ybr_full_422_uncompressed.dcm ExplVR_BigEnd.dcm rtdose_1frame.dcm; do
  [[ -f "$files/$f" ]] && cp -f "$files/$f" "$corpus/seed_$f"
done

# Leaks are checked; a finding writes its input into the build folder.
"$build/frame_decode_fuzz" "$corpus" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=10 -artifact_prefix="$build/" -print_final_stats=1
