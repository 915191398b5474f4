# Sourced by the bench scripts: where the repository and the build folder are,
# and how to find a built program (every target lands in the build folder's root).
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# resolve_build [DIR]: sets $build, relative paths taken from the repository.
resolve_build() {
  build="${1:-$repo/build}"
  [[ "$build" = /* ]] || build="$repo/$build"
}

# built_tool NAME: the path of a built program, or exits with a message.
built_tool() {
  local path="$build/$1"
  [[ -x "$path" ]] || { echo "$(basename "$0"): $1 not found in $build" >&2; exit 1; }
  printf '%s\n' "$path"
}

# need_ffmpeg: exits with a message unless ffmpeg is on PATH.
need_ffmpeg() {
  command -v ffmpeg >/dev/null || { echo "$(basename "$0" .sh): ffmpeg is not on PATH" >&2; exit 1; }
}

# median: the middle of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# make_tone OUT SECONDS [EXPR]: the one way the scripts make audio fixtures.
# Writes SECONDS of stereo 44.1 kHz audio in the format OUT's extension names
# (any the player plays), with ffmpeg; a Monkey's Audio file is mono, written
# by orvane_ape_fixture from ffmpeg's samples. EXPR is an aevalsrc
# expression of t; the default is a quiet two-tone chord.
make_tone() {
  local expr="${3:-0.25*sin(2*PI*220*t)+0.25*sin(2*PI*330*t)}"
  local codec=()
  case "$1" in
    *.mp3) codec=(-b:a 128k) ;;
    *.m4a | *.aac) codec=(-c:a aac -b:a 128k) ;;
    *.oga) codec=(-c:a libvorbis) ;;  # ffmpeg would put FLAC in it
    *.opus | *.webm) codec=(-c:a libopus -b:a 128k) ;;
    *.wma) codec=(-c:a wmav2 -b:a 128k) ;;
    *.mka) codec=(-c:a libvorbis) ;;
    *.ape)
      ffmpeg -v error -nostdin -y -f lavfi -i "aevalsrc=${expr}:s=44100:d=$2" -f s16le -ac 1 - |
        "$(built_tool orvane_ape_fixture)" "$1"
      return ;;
  esac
  ffmpeg -v error -nostdin -y -f lavfi -i "aevalsrc=${expr}:s=44100:d=$2" -ac 2 "${codec[@]}" "$1"
}
