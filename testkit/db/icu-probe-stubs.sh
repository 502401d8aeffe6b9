#!/usr/bin/env bash
# The embedded Firebird engine finds the ICU libraries by trying every version
# name it knows in turn (libicuuc.so.4, libicuuc.so.4_19, libicuuc.so.419, ... up
# to the installed version), once for the engine and once for its character set
# module, in every process that opens a database. Each name that does not exist
# costs the loader a search of all its folders, a few seconds per test process
# on a busy machine. This script makes, in <folder>, an empty file for each such
# name that this machine does not have; the tests put the folder first in
# LD_LIBRARY_PATH, so the loader rejects the name there at once (an empty file is
# no library) instead of searching. Names the machine has are never made, so the
# engine loads the same ICU libraries as before.
# Usage: icu-probe-stubs.sh <folder>
set -euo pipefail
dir="$1"
part="$dir.part.$$"
rm -rf "$part"
mkdir -p "$part"

# The ICU library file names this machine has, where the loader looks: its cache,
# its default folders and LD_LIBRARY_PATH.
declare -A present=()
folders=(/lib /lib64 /usr/lib /usr/lib64 /usr/local/lib)
IFS=: read -r -a extra <<<"${LD_LIBRARY_PATH:-}"
for f in "${extra[@]}"; do [[ -n "$f" && -d "$f" && "$f" != "$dir" ]] && folders+=("$f"); done
while IFS= read -r name; do
  present[$name]=1
done < <({
  { ldconfig -p 2>/dev/null || /sbin/ldconfig -p 2>/dev/null || true; } | awk '$1 ~ /^libicu/ { print $1 }'
  find "${folders[@]}" -maxdepth 3 -name 'libicu*.so*' -printf '%f\n' 2>/dev/null || true
})
if ((${#present[@]} == 0)); then
  echo "icu-probe-stubs: no ICU library found on this machine" >&2
  exit 1
fi

# Every name the engine may try: major versions 3 to 79, minor versions 0 to 19,
# written as "M", "M_m", "Mm" and "M.m".
names=()
for lib in libicuuc libicui18n; do
  for ((major = 3; major <= 79; ++major)); do
    names+=("$lib.so.$major")
    for ((minor = 0; minor <= 19; ++minor)); do
      names+=("$lib.so.${major}_${minor}" "$lib.so.${major}${minor}" "$lib.so.${major}.${minor}")
    done
  done
done
stubs=()
for name in "${names[@]}"; do
  [[ -n "${present[$name]:-}" ]] || stubs+=("$name")
done
(cd "$part" && printf '%s\0' "${stubs[@]}" | xargs -0 touch)
rm -rf "$dir"
mv "$part" "$dir"
echo "icu-probe-stubs: ${#stubs[@]} names in $dir (${#present[@]} ICU files present)"
