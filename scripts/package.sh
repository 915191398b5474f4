#!/usr/bin/env bash
# Builds the player and makes the Debian package build/orvane_<version>_<arch>.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh package
cd build
# cpack rewrites install_manifest.txt with its own staging install; keep the
# one from `cmake --install`, which is what removing that install reads.
saved=""
if [[ -f install_manifest.txt ]]; then
  saved="$(mktemp)"
  cp -p install_manifest.txt "$saved"
  trap 'cp -p "$saved" install_manifest.txt; rm -f "$saved"' EXIT
else
  trap 'rm -f install_manifest.txt' EXIT
fi
cpack -G DEB
