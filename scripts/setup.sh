#!/usr/bin/env bash
# Installs whatever is missing on Debian 12 for one job, then configures and
# builds into ./build. Quick when all is there.
#
#   setup.sh player      what building and running the player need; builds only the player
#   setup.sh screenshot  the same as player, plus the tools for the README picture
#   setup.sh [all]       everything the tests and benchmarks need; builds everything
set -euo pipefail
cd "$(dirname "$0")/.."
mode="${1:-all}"

packages=(g++ cmake make pkg-config libsdl2-mixer-dev libfftw3-dev libutf8proc-dev libtag1-dev libmpg123-dev libsystemd-dev libpulse-dev libxxhash-dev ffmpeg)
# The build renders the PNG icons from the SVG.
packages+=(librsvg2-bin)
# The track decoder's FFmpeg libraries.
packages+=(libavformat-dev libavcodec-dev libswresample-dev libavutil-dev)
case "$mode" in
  player) ;;
  screenshot) packages+=(python3 python3-pil fonts-dejavu-core) ;;
  all) packages+=(libgtest-dev libgmock-dev libbenchmark-dev sox python3 bsdutils procps
                  groff-base man-db dpkg-dev file desktop-file-utils dbus-daemon playerctl systemd strace)
       # The package test: dpkg-buildpackage with debhelper, then lintian.
       packages+=(debhelper lintian)
       # The install test makes a manual page from --help and --version.
       packages+=(help2man)
       # The sound-server tests and benchmark: a real daemon, parec and pactl; wall-clock jumps.
       packages+=(pulseaudio pulseaudio-utils faketime)
       # The PipeWire tests and benchmark: a private session as desktops run it.
       packages+=(pipewire wireplumber pipewire-pulse)
       # The gapless tests encode with the lame program too; the decoder's
       # fuzz target builds with clang's libFuzzer.
       packages+=(lame clang libclang-rt-14-dev) ;;
  *) echo "usage: $0 [player|screenshot|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The package test's hardening-check comes with devscripts, whose
# recommends would bring some 70 packages of tools nothing here uses.
if [[ "$mode" == all ]] && ! dpkg-query -W -f='${Status}' devscripts 2>/dev/null | grep -q 'install ok installed'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: devscripts"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends devscripts >/dev/null
fi

if [[ "$mode" == all ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DORVANE_TESTS=ON -DORVANE_BENCH=ON >/dev/null
  cmake --build build -j"$(nproc)"
else
  # A first configure leaves the tests and benchmarks out, so that their
  # libraries need not be installed; a build folder that already has them
  # keeps them.
  options=()
  [[ -f build/CMakeCache.txt ]] || options=(-DORVANE_TESTS=OFF -DORVANE_BENCH=OFF)
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
  cmake --build build -j"$(nproc)" --target orvane
fi
