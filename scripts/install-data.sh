#!/usr/bin/env bash
# Lays out a data directory: the files the system ships (data/ of the repository)
# and the browser libraries that come from Debian packages (installed by setup.sh).
# One step for run.sh, the tests and a service install, so all three serve the
# same files. Files are copied, never linked: the web server serves only what
# resolves inside the data directory's web folder, and a link into /usr would not.
#   scripts/install-data.sh <data directory>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
target="${1:?usage: install-data.sh <data directory>}"

# Debian's file -> path below the data directory.
debian_files=(
  "/usr/share/javascript/bootstrap5/css/bootstrap.min.css web/bootstrap/bootstrap.min.css"
  "/usr/share/javascript/bootstrap5/js/bootstrap.bundle.min.js web/bootstrap/bootstrap.bundle.min.js"
  "/usr/share/javascript/jquery/jquery.min.js web/jquery.js"
)

mkdir -p "$target"
# The shipped tree, merged over what the folder holds (the database, configuration
# backups and password files beside it stay untouched).
cp -R --no-preserve=ownership "$here/../data/." "$target/"
for entry in "${debian_files[@]}"; do
  read -r source dest <<<"$entry"
  if [[ ! -f "$source" ]]; then
    echo "install-data: $source is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$target/$dest")"
  cp -L "$source" "$target/$dest"
done
