#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, checks the tree holds the
# player, its manual page, the README, the desktop entry and the icons and
# nothing else, validates the desktop entry, checks that a hardened build's
# player is hardened and that help2man makes a page from its --help and
# --version, and starts the installed player in a pseudo-terminal.
# usage: install_tree.sh BUILD_DIR [HARDENED (ON or OFF)]
set -euo pipefail
build="$(cd "$1" && pwd)"
hardened="${2:-OFF}"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
keep_install_manifest "$build"

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null

expected="./usr
./usr/bin
./usr/bin/orvane
./usr/share
./usr/share/applications
./usr/share/applications/orvane.desktop
./usr/share/doc
./usr/share/doc/orvane
./usr/share/doc/orvane/README.md
./usr/share/icons
./usr/share/icons/hicolor
./usr/share/icons/hicolor/128x128
./usr/share/icons/hicolor/128x128/apps
./usr/share/icons/hicolor/128x128/apps/orvane.png
./usr/share/icons/hicolor/16x16
./usr/share/icons/hicolor/16x16/apps
./usr/share/icons/hicolor/16x16/apps/orvane.png
./usr/share/icons/hicolor/256x256
./usr/share/icons/hicolor/256x256/apps
./usr/share/icons/hicolor/256x256/apps/orvane.png
./usr/share/icons/hicolor/32x32
./usr/share/icons/hicolor/32x32/apps
./usr/share/icons/hicolor/32x32/apps/orvane.png
./usr/share/icons/hicolor/48x48
./usr/share/icons/hicolor/48x48/apps
./usr/share/icons/hicolor/48x48/apps/orvane.png
./usr/share/icons/hicolor/64x64
./usr/share/icons/hicolor/64x64/apps
./usr/share/icons/hicolor/64x64/apps/orvane.png
./usr/share/icons/hicolor/scalable
./usr/share/icons/hicolor/scalable/apps
./usr/share/icons/hicolor/scalable/apps/orvane.svg
./usr/share/man
./usr/share/man/man1
./usr/share/man/man1/orvane.1"
actual="$(cd "$work/root" && find . -mindepth 1 | LC_ALL=C sort)"
if [[ "$actual" != "$expected" ]]; then
  echo "FAIL: the installed tree differs from the expected one:" >&2
  diff <(printf '%s\n' "$expected") <(printf '%s\n' "$actual") >&2 || true
  exit 1
fi
[[ -x "$work/root/usr/bin/orvane" ]] || { echo "FAIL: the installed player is not executable" >&2; exit 1; }

command -v desktop-file-validate >/dev/null \
  || { echo "FAIL: desktop-file-validate is missing (apt-get install desktop-file-utils)" >&2; exit 1; }
# It exits 0 on hints and some warnings, so any output counts as a failure.
desktop_file="$work/root/usr/share/applications/orvane.desktop"
if ! out="$(desktop-file-validate "$desktop_file" 2>&1)" || [[ -n "$out" ]]; then
  printf 'FAIL: desktop-file-validate on the installed desktop entry:\n%s\n' "$out" >&2
  exit 1
fi

player="$work/root/usr/bin/orvane"
if [[ "$hardened" == ON ]]; then
  command -v hardening-check >/dev/null \
    || { echo "FAIL: hardening-check is missing (apt-get install devscripts)" >&2; exit 1; }
  hardening="$(hardening-check "$player" 2>&1 || true)"
  for protection in "Position Independent Executable" "Stack protected" "Fortify Source functions" \
                    "Read-only relocations" "Immediate binding"; do
    grep -q "^ $protection: yes" <<<"$hardening" \
      || { printf 'FAIL: the player is not hardened:\n%s\n' "$hardening" >&2; exit 1; }
  done
fi

# help2man runs the player with --help and --version; a player that took the
# terminal instead would hang it.
command -v help2man >/dev/null || { echo "FAIL: help2man is missing (apt-get install help2man)" >&2; exit 1; }
if ! page="$(cd "$work" && timeout 10 help2man --no-info "$player" 2>&1 </dev/null)"; then
  printf 'FAIL: help2man %s:\n%s\n' "$player" "$page" >&2
  exit 1
fi
version="$("$player" --version)"
for want in "^\.TH ORVANE \"1\" .*\"$version\"" '^\.SH OPTIONS$' '^\\fB\\-V\\fR, \\fB\\-\\-version\\fR$'; do
  grep -Eq -- "$want" <<<"$page" || { printf 'FAIL: help2man page lacks %s:\n%s\n' "$want" "$page" >&2; exit 1; }
done

mkdir "$work/home"
python3 "$here/start_and_quit.py" "$work/root/usr/bin/orvane" "$work/home" \
  "$work/root/usr/share/man/man1/orvane.1"
echo "installed tree, desktop entry and installed player: ok"
