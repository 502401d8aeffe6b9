#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the server need.
# The lists live in scripts/packages/*.txt (one package per line, '#' starts a
# comment), one file per concern so that each part of the system names its own.
# Safe to run again: apt-get update runs only when a package is missing.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mapfile -t wanted < <(cat "$here"/packages/*.txt | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Test-only browser driver (playwright-core) from the committed lock file; runs again
# only when the lock file changed since the last install.
browser="$here/../testkit/web/browser"
if [[ ! -f "$browser/node_modules/.package-lock.json" ||
      "$browser/package-lock.json" -nt "$browser/node_modules/.package-lock.json" ]]; then
  if ! command -v npm >/dev/null; then
    $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
  fi
  (cd "$browser" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The hosted viewer, npm's @ohif/app at a pinned version, kept as its package file;
# install-data.sh lays its dist/ out in the data directory.
ohif_version="3.13.2"
ohif_cache="$here/../.cache/ohif"
if [[ ! -f "$ohif_cache/ohif-app-$ohif_version.tgz" ]]; then
  mkdir -p "$ohif_cache"
  (cd "$ohif_cache" && npm pack "@ohif/app@$ohif_version" --silent >/dev/null)
fi
