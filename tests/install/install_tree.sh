#!/usr/bin/env bash
# Installs the build into a temporary DESTDIR, checks the tree holds the
# player, its manual page and the README and nothing else, and starts the
# installed player in a pseudo-terminal.
# usage: install_tree.sh BUILD_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/common.sh"
keep_install_manifest "$build"

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null

expected="./usr
./usr/bin
./usr/bin/orvane
./usr/share
./usr/share/doc
./usr/share/doc/orvane
./usr/share/doc/orvane/README.md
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

mkdir "$work/home"
python3 "$here/start_and_quit.py" "$work/root/usr/bin/orvane" "$work/home" \
  "$work/root/usr/share/man/man1/orvane.1"
echo "installed tree and installed player: ok"
