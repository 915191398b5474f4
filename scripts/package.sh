#!/usr/bin/env bash
# Makes the Debian package orvane_<version>_<arch>.deb with dpkg-buildpackage,
# in OUT_DIR (default build/). Installs the build dependencies that are
# missing first (with sudo when not root).
#
#   package.sh [OUT_DIR]
#
# The build runs in a copy of the tree under OUT_DIR: dpkg-buildpackage
# writes into debian/ and beside the source tree, and neither belongs in the
# checkout. Two runs make byte-identical packages.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$root/build}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! command -v dpkg-checkbuilddeps >/dev/null; then
  echo "Installing: dpkg-dev"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq dpkg-dev >/dev/null
fi
if ! (cd "$root" && dpkg-checkbuilddeps 2>/dev/null); then
  echo "Installing the build dependencies from debian/control"
  $sudo apt-get update -qq
  (cd "$root" && DEBIAN_FRONTEND=noninteractive $sudo apt-get build-dep -y -qq ./ >/dev/null)
fi

version="$(cd "$root" && dpkg-parsechangelog -S Version)"
staging="$(mktemp -d "$out/.package.XXXXXX")"
trap 'rm -rf "$staging"' EXIT
tree="$staging/orvane-$version"
mkdir "$tree"
# The files the checkout holds, not its build folders.
if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$root" ls-files -z --cached --others --exclude-standard \
    | tar -C "$root" --null --files-from=- --ignore-failed-read -cf - \
    | tar -C "$tree" -xf -
else
  tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./obj-*' -cf - . | tar -C "$tree" -xf -
fi

# Every file of the copy takes the release's time, so no checkout time
# reaches the package.
timestamp="$(cd "$root" && dpkg-parsechangelog -S Timestamp)"
find "$tree" -exec touch --no-dereference --date="@$timestamp" {} +

(cd "$tree" && dpkg-buildpackage -us -uc -b) >"$staging/build.log" 2>&1 || {
  tail -n 40 "$staging/build.log" >&2
  echo "package.sh: dpkg-buildpackage failed; the log's end is above" >&2
  exit 1
}
debs=("$staging"/orvane_"$version"_*.deb)
mv "${debs[@]}" "$out/"
for deb in "${debs[@]}"; do echo "$out/$(basename "$deb")"; done
