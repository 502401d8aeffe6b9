#!/bin/sh
# Builds the PDU reader fuzz target with clang's libFuzzer and runs it briefly.
# Usage: run_pdu_fuzz.sh <clang++> <source dir> <work dir> [seconds]
set -e
CXX="$1"; SRC="$2"; WORK="$3"; SECONDS_TO_RUN="${4:-20}"
mkdir -p "$WORK/corpus"
"$CXX" -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I "$SRC" \
  "$SRC/dicomnet/fuzz/PDUReader_fuzz.cpp" "$SRC/dicomnet/PDUCodec.cpp" "$SRC/dicomnet/Negotiation.cpp" \
  "$SRC/dicomnet/WireBytes.cpp" "$SRC/dicom/Stream.cpp" "$SRC/dicom/SOPClass.cpp" "$SRC/dicom/TransferSyntax.cpp" \
  "$SRC/dicom/ImplementationInfo.cpp" "$SRC/server/base/StrUtils.cpp" -o "$WORK/pdu_reader_fuzz"
# Inputs beyond the largest PDU the acceptor reads (64 KiB) are of no interest.
exec "$WORK/pdu_reader_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=70000 -rss_limit_mb=1024 "$WORK/corpus"
