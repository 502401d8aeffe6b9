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
  "/usr/share/javascript/prototype/prototype.js web/prototype.js"
  "/usr/share/javascript/requirejs/require.js web/viewer/WebGL/require.js"
  "/usr/share/javascript/chart.js/chart.js web/chart/chart.js"
  "/usr/share/javascript/jquery-file-upload/jquery.fileupload.js web/pataccess/upload/jquery.fileupload.js"
  "/usr/share/javascript/jquery-file-upload/jquery.iframe-transport.js web/pataccess/upload/jquery.iframe-transport.js"
  "/usr/share/javascript/jquery-ui/ui/widget.js web/pataccess/upload/jquery.ui.widget.js"
)

mkdir -p "$target"
# The shipped tree, merged over what the folder holds (the database, configuration
# backups and password files beside it stay untouched).
# Translation catalogues (*.po) grow at run time (texts the pages ask for, the
# translation editor's work): one is copied only into a folder that has none yet.
(cd "$here/../data" && find . -type d) | while read -r dir; do mkdir -p "$target/$dir"; done
(cd "$here/../data" && find . -type f ! -name '*.po') | while read -r file; do
  cp --no-preserve=ownership "$here/../data/$file" "$target/$file"
done
(cd "$here/../data" && find . -type f -name '*.po') | while read -r file; do
  [[ -e "$target/$file" ]] || cp --no-preserve=ownership "$here/../data/$file" "$target/$file"
done
for entry in "${debian_files[@]}"; do
  read -r source dest <<<"$entry"
  if [[ ! -f "$source" ]]; then
    echo "install-data: $source is missing (run scripts/setup.sh)" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$target/$dest")"
  cp -L "$source" "$target/$dest"
done

# The hosted OHIF viewer: the dist/ of npm's @ohif/app (fetched by setup.sh). It is
# built for the site root, so its asset paths and public URL move to where the
# static files are served, and its configuration comes from the server's own
# web/viewer/app-config.js through /file/parse/ (which fills in the server address;
# the router base /pacs/viewer is set there).
ohif_package="$(ls "$here"/../.cache/ohif/ohif-app-*.tgz 2>/dev/null | sort -V | tail -n 1 || true)"
if [[ -n "$ohif_package" ]]; then
  ohif="$target/web/viewer/OHIFViewer"
  rm -rf "$ohif"
  mkdir -p "$ohif"
  tar xzf "$ohif_package" -C "$ohif" --strip-components=2 package/dist
  rm -f "$ohif/app-config.js"  # never served: the server's own configuration stands in
  sed -i -e 's#window.PUBLIC_URL="/"#window.PUBLIC_URL="/file/web/viewer/OHIFViewer/"#g' \
         -e 's#\(src\|href\)="/\([^"/][^"]*\)"#\1="/file/web/viewer/OHIFViewer/\2"#g' \
         -e 's#"/file/web/viewer/OHIFViewer/app-config.js"#"/file/parse/web/viewer/app-config.js"#g' \
         "$ohif/index.html"
  # Chunks and workers load from the bundles' compiled-in public path.
  grep -rlF '__webpack_require__.p = "/";' "$ohif" --include='*.js' |
    xargs -r sed -i 's#__webpack_require__.p = "/";#__webpack_require__.p = "/file/web/viewer/OHIFViewer/";#'
  # Fonts and images the style sheets name from the root.
  find "$ohif" -maxdepth 1 -name '*.css' -exec sed -i 's#url(/\([^/)]\)#url(/file/web/viewer/OHIFViewer/\1#g' {} +
else
  echo "install-data: the OHIF viewer package is missing (run scripts/setup.sh); /pacs/viewer cannot host it" >&2
fi
