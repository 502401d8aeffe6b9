#!/usr/bin/env bash
# Builds and runs the server in the foreground on an embedded database. Everything
# the run keeps (configuration, database, stored objects, log) lives below work/.
# Ctrl-C (SIGINT) or SIGTERM stops the server.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)" --target vexoserver vexoguard
if [[ ! -x build/server/vexoserver ]]; then
  echo "run.sh: the server program is not built yet" >&2
  exit 1
fi

work="$PWD/work"
mkdir -p "$work/data" "$work/storage" "$work/firebird/lock" "$work/firebird/tmp"
chmod 700 "$work" "$work/data"
# The shipped web files and Debian's browser libraries, renewed at every run.
bash scripts/install-data.sh "$work/data"
# The embedded database engine keeps its lock files here, not in a system folder.
export FIREBIRD_LOCK="$work/firebird/lock" FIREBIRD_TMP="$work/firebird/tmp"
config="$work/vexoserver.cfg"
# Written on the first run; keys an older run.sh did not write are added.
bash scripts/write-config.sh "$work"

# The DCMTK tools on this host, with their default calling titles, as DICOM nodes of
# the database (created here on the first run); a setup step of this working folder.
for title in ECHOSCU STORESCU FINDSCU GETSCU MOVESCU; do
  build/server/vexoserver "$config" --add-node "$title" 127.0.0.1
done
# A storescp on this host as the destination of movescu (-aem STORESCP): the server
# delivers the moved objects to its port 11113.
build/server/vexoserver "$config" --add-node STORESCP 127.0.0.1 11113
# An HL7 sending application "RIS" on this host (no facility), which may store messages.
build/server/vexoserver "$config" --add-hl7-sender RIS 127.0.0.1

# The server writes its log beside the program file; show it here while it runs.
log="$PWD/build/server/vexoserver.log"
touch "$log"
tail -n 0 -F "$log" &
tailer=$!
build/server/vexoserver "$config" -r "$@" &
server=$!
trap 'kill -TERM "$server" 2>/dev/null || true' INT TERM
status=0
wait "$server" || status=$?
# A signal interrupts the first wait; the second one collects the exit code.
if kill -0 "$server" 2>/dev/null; then wait "$server" || status=$?; fi
sleep 0.3
kill "$tailer" 2>/dev/null || true
exit "$status"
