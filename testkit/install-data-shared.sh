#!/usr/bin/env bash
# Lays out a test's data directory as scripts/install-data.sh does, from a layout
# the script makes once per build and input in the folder the test processes share
# (VEXO_TEST_CACHE_DIR, set by CTest): unpacking the viewer and rewriting its files
# costs seconds, a copy of the result a fraction of one. The layout's name is the
# hash of everything the script reads (itself, the shipped tree, the viewer package
# and Debian's browser libraries), so a change of any of them makes a new one.
# Without a shared folder, or into a folder laid out before (where the script merges
# over what is there), the script itself runs.
#   testkit/install-data-shared.sh <data directory>
set -euo pipefail
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
target="${1:?usage: install-data-shared.sh <data directory>}"
script="$src/scripts/install-data.sh"
cache="${VEXO_TEST_CACHE_DIR:-}"
if [[ -z "$cache" || -e "$target/web" ]] || [[ -n "$(find "$target" -name '*.po' -print -quit 2>/dev/null)" ]]; then
  exec bash "$script" "$target"
fi
key="$({
  cat "$script"
  (cd "$src/data" && find . -type f -print0 | sort -z | xargs -0 sha1sum)
  ls -l --time-style=full-iso "$src/.cache/ohif" 2>/dev/null || true
  find -L /usr/share/javascript -type f -printf '%p %s %T@\n' 2>/dev/null | sort
} | sha1sum | cut -c1-40)"
layout="$cache/data-$key"
mkdir -p "$cache"
# The first test makes the layout under a name of its own and renames it when
# complete; the others wait on the lock and then find it.
exec 9>"$layout.lock"
flock 9
if [[ ! -d "$layout" ]]; then
  rm -rf "$layout.part"
  bash "$script" "$layout.part"
  mv "$layout.part" "$layout"
fi
flock -u 9
mkdir -p "$target"
# The OHIF package, nearly all of the layout's 200 MB, is linked file by file where
# the target is on the same file system: neither a test nor the server writes into
# it, and a copy per test would write the 200 MB anew each time. The rest is copied,
# since tests and pages change files there.
viewer=web/viewer/OHIFViewer
tar -C "$layout" --exclude="./$viewer" -cf - . | tar -C "$target" -xf -
if [[ -d "$layout/$viewer" ]]; then
  mkdir -p "$target/$viewer"
  if [[ "$(stat -c %d "$layout")" == "$(stat -c %d "$target")" ]]; then
    cp -al "$layout/$viewer/." "$target/$viewer/"
  else
    cp -R "$layout/$viewer/." "$target/$viewer/"
  fi
fi
