#!/usr/bin/env bash
# Builds and runs the server in the foreground on an embedded database.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"
bash scripts/setup.sh
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j "$(nproc)"
if [[ ! -x build/server/vexoserver ]]; then
  echo "run.sh: the server program is not built yet" >&2
  exit 1
fi
exec build/server/vexoserver "$@"
