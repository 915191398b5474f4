#!/usr/bin/env bash
# Builds the Debian package into a temporary folder and checks what it holds
# and what it depends on. Exits 77 (skipped) where dpkg-deb or
# dpkg-shlibdeps is missing.
# usage: debian_package.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
for tool in dpkg-deb dpkg-shlibdeps file; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (apt-get install dpkg-dev file)"
    exit 77
  fi
done
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
keep_install_manifest "$build"

if ! cpack -G DEB -B "$work/pkg" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB failed" >&2
  exit 1
fi
debs=("$work"/pkg/orvane_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "FAIL: no single orvane_*.deb made" >&2; exit 1; }
deb="${debs[0]}"

status=0
check() {  # check DESCRIPTION PATTERN TEXT
  if ! grep -Eq -- "$2" <<<"$3"; then
    echo "FAIL: $1" >&2
    status=1
  fi
}

info="$(dpkg-deb --info "$deb")"
field() { dpkg-deb --field "$deb" "$1"; }
check "package name" '^orvane$' "$(field Package)"
check "version from the project" '^[0-9]+\.[0-9]+\.[0-9]+$' "$(field Version)"
check "a maintainer line" '^[^<]+ <[^>]+@[^>]+>$' "$(field Maintainer)"
check "Depends names SDL2_mixer" '(^|, )libsdl2-mixer-2\.0-0( |,|$)' "$(field Depends)"
check "Depends names FFTW" '(^|, )libfftw3-double3( |,|$)' "$(field Depends)"
check "ffmpeg recommended" '(^|, )ffmpeg( |,|$)' "$(field Recommends)"
description="$(field Description)"
check "a one-line summary" '^[^[:space:]].{10,80}$' "$(head -n1 <<<"$description")"
check "a long description" '^ .{20,}' "$(tail -n +2 <<<"$description")"

listing="$(dpkg-deb --contents "$deb")"
contents="$(awk '{print $NF}' <<<"$listing" | grep -v '/$' | LC_ALL=C sort)"
expected="./usr/bin/orvane
./usr/share/applications/orvane.desktop
./usr/share/doc/orvane/README.md
./usr/share/icons/hicolor/scalable/apps/orvane.svg
./usr/share/man/man1/orvane.1"
if [[ "$contents" != "$expected" ]]; then
  echo "FAIL: the package's files differ from the expected ones:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$contents") >&2 || true
  status=1
fi
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/orvane$' <<<"$listing" \
  || { echo "FAIL: the player is not an executable owned by root" >&2; status=1; }

# The manual page's header names the version; it must be the package's.
dpkg-deb -x "$deb" "$work/unpacked"
version="$(field Version)"
check "the manual page names version $version" "^\.TH ORVANE 1 .*\"orvane ${version//./\\.}\"" \
  "$(grep '^\.TH' "$work/unpacked/usr/share/man/man1/orvane.1")"

if ((status)); then
  printf '%s\n' "$info" >&2
  exit 1
fi
echo "Debian package $(basename "$deb"): ok"
