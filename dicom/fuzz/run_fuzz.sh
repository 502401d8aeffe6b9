#!/usr/bin/env bash
# Builds the data set reader fuzz target with clang (libFuzzer and
# AddressSanitizer) and runs it briefly on a seed corpus.
#   run_fuzz.sh SOURCE_DIR WORK_DIR BASE_LIBRARY [SECONDS]
# BASE_LIBRARY is the common base library built by the project's compiler;
# only the data model and the target are compiled with clang. Objects are
# rebuilt when their source or any data model header is newer.
set -euo pipefail
src="$1"; work="$2"; base="$3"; seconds="${4:-20}"
mkdir -p "$work/obj" "$work/corpus"
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address -I"$src" -w)

newest_header=$(stat -c %Y "$src"/dicom/*.h | sort -n | tail -1)
sources=()
for f in "$src"/dicom/*.cpp "$src"/dicom/fuzz/DatasetReader_fuzz.cpp; do
  case "$f" in *_test.cpp|*_bench.cpp) continue ;; esac
  sources+=("$f")
done
stale=()
for f in "${sources[@]}"; do
  o="$work/obj/$(basename "$f" .cpp).o"
  if [[ ! -f "$o" || "$f" -nt "$o" || $(stat -c %Y "$o") -lt $newest_header ]]; then stale+=("$f"); fi
done
if ((${#stale[@]})); then
  printf '%s\n' "${stale[@]}" | xargs -P "$(nproc)" -I{} sh -c \
    'clang++ "$@" -c "{}" -o "'"$work"'/obj/$(basename "{}" .cpp).o"' _ "${flags[@]}"
fi
clang++ -fsanitize=fuzzer,address "$work"/obj/*.o "$base" -lz -lssl -lcrypto -lpugixml -lpthread \
  -o "$work/dataset_reader_fuzz"

# Seeds: small real files where pydicom's test files are installed, and one
# data set of our own.
data=/usr/lib/python3/dist-packages/pydicom/data
if [[ -d "$data" ]]; then
  find "$data/test_files" "$data/charset_files" -type f -size -64k -name '*.dcm' \
    -exec cp -t "$work/corpus" {} + 2>/dev/null || true
fi
printf '\x08\x00\x05\x00CS\x0a\x00ISO_IR 100\x10\x00\x10\x00PN\x04\x00Do\xe9 ' > "$work/corpus/seed.bin"

"$work/dataset_reader_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -print_final_stats=1 "$work/corpus" 2>&1 | tail -n 15
