#!/usr/bin/env bash
# Makes the Debian package twice with scripts/package.sh (dpkg-buildpackage
# in a copy of the tree) and checks it as a sponsor would: lintian, pedantic,
# finds no error and no warning; the player in it is hardened; it holds the
# player, its manual page, the README, the icons, the desktop entry, the
# copyright and the changelog; its fields and dependencies are right; and the
# two builds are the same to the byte. Exits 77 (skipped) where a packaging
# tool or a build dependency is missing.
# usage: debian_package.sh SOURCE_DIR
set -euo pipefail
src="$(cd "$1" && pwd)"
for tool in dpkg-buildpackage dpkg-checkbuilddeps dh lintian hardening-check desktop-file-validate file; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (bash scripts/setup.sh all installs it)"
    exit 77
  fi
done
if ! unmet="$(cd "$src" && dpkg-checkbuilddeps 2>&1)"; then
  echo "SKIP: $unmet"
  exit 77
fi
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"

build_package() {  # build_package OUT_DIR: prints the .deb's path
  if ! bash "$src/scripts/package.sh" "$1" >"$1.log" 2>&1; then
    cat "$1.log" >&2
    echo "FAIL: scripts/package.sh failed" >&2
    exit 1
  fi
  local debs=("$1"/orvane_*.deb)
  [[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || { echo "FAIL: no single orvane_*.deb made" >&2; exit 1; }
  echo "${debs[0]}"
}
# The two builds run side by side, half the processors' compilers each,
# unless the caller chose otherwise: run niced beside other tests, they take
# what those leave, and the whole machine once those have ended.
jobs=$(($(nproc) / 2))
((jobs >= 1)) || jobs=1
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:-parallel=$jobs}"
build_package "$work/first" >"$work/first.deb-path" &
first=$!
build_package "$work/second" >"$work/second.deb-path" &
second=$!
# Both are waited for, so that a failed one leaves no build running.
failed=0
wait "$first" || failed=1
wait "$second" || failed=1
((failed == 0)) || exit 1
deb="$(cat "$work/first.deb-path")"
again="$(cat "$work/second.deb-path")"

status=0
check() {  # check DESCRIPTION PATTERN TEXT
  if ! grep -Eq -- "$2" <<<"$3"; then
    echo "FAIL: $1" >&2
    status=1
  fi
}

# Two builds from two copies in two places: nothing of the time or the
# place of a build gets into the package.
if [[ "$(sha256sum <"$deb")" != "$(sha256sum <"$again")" ]]; then
  echo "FAIL: two builds made different packages" >&2
  status=1
fi

# An override would hide a tag from --fail-on; the package has none, and
# any E: or W: line fails too.
if ! out="$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>/dev/null)" ||
   grep -Eq '^[EW]: ' <<<"$out"; then
  printf 'FAIL: lintian:\n%s\n' "$out" >&2
  status=1
fi

info="$(dpkg-deb --info "$deb")"
field() { dpkg-deb --field "$deb" "$1"; }
version="$(cd "$src" && dpkg-parsechangelog -S Version)"
check "package name" '^orvane$' "$(field Package)"
check "version $version from debian/changelog" "^${version//./\\.}$" "$(field Version)"
check "section sound" '^sound$' "$(field Section)"
check "a team as maintainer" '^Orvane maintainers <[^>]+@[^>]+>$' "$(field Maintainer)"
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
./usr/share/doc/orvane/README.md.gz
./usr/share/doc/orvane/changelog.gz
./usr/share/doc/orvane/copyright
./usr/share/icons/hicolor/128x128/apps/orvane.png
./usr/share/icons/hicolor/16x16/apps/orvane.png
./usr/share/icons/hicolor/256x256/apps/orvane.png
./usr/share/icons/hicolor/32x32/apps/orvane.png
./usr/share/icons/hicolor/48x48/apps/orvane.png
./usr/share/icons/hicolor/64x64/apps/orvane.png
./usr/share/icons/hicolor/scalable/apps/orvane.svg
./usr/share/man/man1/orvane.1.gz"
if [[ "$contents" != "$expected" ]]; then
  echo "FAIL: the package's files differ from the expected ones:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$contents") >&2 || true
  status=1
fi
grep -Eq '^-rwxr-xr-x root/root .* \./usr/bin/orvane$' <<<"$listing" \
  || { echo "FAIL: the player is not an executable owned by root" >&2; status=1; }

dpkg-deb -x "$deb" "$work/unpacked"
root="$work/unpacked"
# The five protections the archive's own players (cmus, mpv) have.
hardening="$(hardening-check "$root/usr/bin/orvane" 2>&1 || true)"
for protection in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
                  "Read-only relocations" "Immediate binding"; do
  check "hardening-check: $protection"$'\n'"$hardening" "^ $protection: yes" "$hardening"
done
check "the player's own version is the package's" "^orvane ${version//./\\.}$" "$("$root/usr/bin/orvane" --version)"
check "the manual page names version $version" "^\.TH ORVANE 1 .*\"orvane ${version//./\\.}\"" \
  "$(zcat "$root/usr/share/man/man1/orvane.1.gz" | grep '^\.TH')"
check "the changelog is this release's" "^orvane \(${version//./\\.}\) " \
  "$(zcat "$root/usr/share/doc/orvane/changelog.gz" | head -n1)"
cmp -s "$root/usr/share/doc/orvane/copyright" "$src/debian/copyright" \
  || { echo "FAIL: the installed copyright is not debian/copyright" >&2; status=1; }
check "the copyright names the licence of LICENSE" '^License: GPL-3\+$' "$(cat "$root/usr/share/doc/orvane/copyright")"
check "LICENSE is the GPL version 3" 'GNU GENERAL PUBLIC LICENSE' "$(head -n1 "$src/LICENSE")"
for size in 16 32 48 64 128 256; do
  check "the ${size}x${size} icon is a ${size} x ${size} PNG" "PNG image data, $size x $size," \
    "$(file "$root/usr/share/icons/hicolor/${size}x${size}/apps/orvane.png")"
done
# It exits 0 on hints and some warnings, so any output counts as a failure.
if ! out="$(desktop-file-validate "$root/usr/share/applications/orvane.desktop" 2>&1)" || [[ -n "$out" ]]; then
  printf 'FAIL: desktop-file-validate on the packaged desktop entry:\n%s\n' "$out" >&2
  status=1
fi

if ((status)); then
  printf '%s\n' "$info" >&2
  exit 1
fi
echo "Debian package $(basename "$deb"): ok (lintian clean, hardened, reproducible)"
