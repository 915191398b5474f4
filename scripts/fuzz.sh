#!/usr/bin/env bash
# Builds the track decoder's fuzz target with clang's libFuzzer and the
# sanitizers into ./build-fuzz, makes its seed corpus (a short file of each
# format the player plays, encoded by ffmpeg) and fuzzes for SECONDS (60).
# Inputs that crash, leak, hang or ask for too much memory are kept in
# build-fuzz/findings; any that this run finds fails it.
#
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
out=build-fuzz
mkdir -p "$out/seeds" "$out/corpus" "$out/findings"

libs=(libavformat libavcodec libswresample libavutil taglib)
# shellcheck disable=SC2207
av_flags=($(pkg-config --cflags --libs "${libs[@]}"))
common=(-std=c++20 -g -O1 -fno-omit-frame-pointer -Wall -Wextra -Wpedantic -Wconversion -Wshadow -I.)
sources=(tests/fuzz/audio_decoder_fuzz.cpp playback/audio_decoder.cpp library/picture_view.cpp system/unique_fd.cpp)
target="$out/audio_decoder_fuzz"
if [[ ! -x "$target" ]] || [[ -n "$(find "${sources[@]}" playback/audio_decoder.h library/picture_view.h system/unique_fd.h library/audio_formats.h scripts/fuzz.sh -newer "$target")" ]]; then
  echo "Building $target"
  clang++ "${common[@]}" -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    "${sources[@]}" "${av_flags[@]}" -o "$target"
fi

# Monkey's Audio has no encoder on Debian: the project's own writer makes it.
if [[ ! -x "$out/ape_fixture" ]] || [[ bench/ape_fixture.cpp -nt "$out/ape_fixture" ]]; then
  clang++ -std=c++20 -O1 -I. bench/ape_fixture.cpp -o "$out/ape_fixture"
fi

# Half a second of a tone in each format; the same sound, so the fuzzer's
# mutations start from every demuxer and decoder in turn.
seeds="$out/seeds"
if [[ ! -f "$seeds/.made" ]]; then
  tone=(-f lavfi -i "sine=frequency=440:sample_rate=44100:duration=0.5,aformat=channel_layouts=stereo")
  encode() {  # encode NAME CODEC-OPTIONS...
    local name="$1"
    shift
    ffmpeg -v error -nostdin -y "${tone[@]}" "$@" "$seeds/$name"
  }
  encode tone.mp3 -c:a libmp3lame -b:a 64k
  # Uncompressed ones kept short: the fuzzer mutates inputs up to 64 KiB.
  encode tone.wav -c:a pcm_s16le -t 0.2
  encode tone.ogg -c:a libvorbis -q:a 0
  encode tone.flac -c:a flac
  encode tone.m4a -c:a aac -b:a 64k
  encode tone.opus -c:a libopus -b:a 32k
  encode tone.oga -c:a flac
  encode tone.aac -c:a aac -b:a 64k
  encode tone.aif -c:a pcm_s16be -t 0.2
  encode tone.aiff -c:a pcm_s16be -ac 1 -ar 8000
  encode tone.wv -c:a wavpack
  encode tone.wma -c:a wmav2 -b:a 64k
  encode tone.mka -c:a libvorbis -q:a 0
  encode tone.webm -c:a libopus -b:a 32k
  ffmpeg -v error -nostdin "${tone[@]}" -f s16le -ac 1 -ar 44100 - | "$out/ape_fixture" "$seeds/tone.ape"
  touch "$seeds/.made"
fi

# The findings are kept beside the corpus; libFuzzer writes each one as it
# comes, so a run that fails names its input. Those of earlier runs stay,
# but only this run's fail it.
status=0
touch "$out/.started"
# The fuzzer's own sanitizer settings, whatever a caller's say (the
# sanitizer suite sends its reports to files it then removes).
unset ASAN_OPTIONS LSAN_OPTIONS
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
nice -n 19 "$target" "$out/corpus" "$seeds" -max_total_time="$seconds" -max_len=65536 -timeout=10 \
  -rss_limit_mb=2048 -malloc_limit_mb=256 -print_final_stats=1 -artifact_prefix="$out/findings/" \
  >"$out/fuzz.log" 2>&1 || status=$?
tail -n 25 "$out/fuzz.log"
found="$(find "$out/findings" -type f -newer "$out/.started")"
if [[ -n "$found" ]]; then
  echo "Inputs the fuzzer found faults with:"
  echo "$found"
  [[ $status -ne 0 ]] || status=1
fi
exit "$status"
