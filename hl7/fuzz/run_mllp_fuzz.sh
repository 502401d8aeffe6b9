#!/bin/sh
# Builds the MLLP frame and ER7 reader fuzz target with clang's libFuzzer and runs it briefly.
# Usage: run_mllp_fuzz.sh <clang++> <source dir> <work dir> [seconds]
set -e
CXX="$1"; SRC="$2"; WORK="$3"; SECONDS_TO_RUN="${4:-20}"
mkdir -p "$WORK/corpus"
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$SRC" \
  "$SRC/hl7/fuzz/MLLPER7_fuzz.cpp" "$SRC/hl7/MLLPFrame.cpp" "$SRC/hl7/HL7Reader.cpp" \
  "$SRC/hl7/HL7DataTypes.cpp" "$SRC/hl7/HL7DataDic.cpp" "$SRC/hl7/HL7DictionaryTable.cpp" \
  "$SRC/server/base/StrUtils.cpp" -o "$WORK/mllp_er7_fuzz"
# One framed message to start from, so that the ER7 reader is reached at once.
[ -e "$WORK/corpus/seed" ] || printf '\001\013MSH|^~\\&|HIS|H|VEXO|R|20240101||ADT^A01|1|P|2.5\rPID|1||1^^^H~2||Doe^John\r\034\r' > "$WORK/corpus/seed"
# A few frames of a few KiB say all there is to say about the readers.
exec "$WORK/mllp_er7_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=16384 -rss_limit_mb=1024 "$WORK/corpus"
