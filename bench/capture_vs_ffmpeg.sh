#!/usr/bin/env bash
# The player's streaming capture of a 5-minute track, read as fast as ffmpeg
# delivers it while keeping only the player's window, against ffmpeg decoding
# the same track to /dev/null; the time to the first sample; and the peak
# resident memory the capture adds, against the 4 bytes per sample that the
# whole track as floats would need.
#
#   bash bench/capture_vs_ffmpeg.sh [BUILD_DIR] [REPS] [mp3|wav]
# BUILD_DIR defaults to ./build of the repository, REPS to 5, format to mp3.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-5}"
format="${3:-mp3}"

probe="$(built_tool orvane_capture_probe)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-capture-XXXXXX)"
trap 'rm -rf "$work"' EXIT
track="$work/five minutes.$format"
# Stereo, 44.1 kHz: a chord with a slow tremolo, so the encoder has real work.
make_tone "$track" 300 "(0.4*sin(2*PI*220*t)+0.2*sin(2*PI*1320*t))*(0.6+0.4*sin(2*PI*0.5*t))"


# Wall seconds of ffmpeg decoding the track the way the player asks for it.
time_ffmpeg() {
  local start end
  start=$EPOCHREALTIME
  ffmpeg -y -i "$track" -f s16le -ac 1 -ar 44100 - >/dev/null 2>&1 </dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# The same decode into a pipe that is read and thrown away: the floor for any
# capture, since writing to /dev/null costs ffmpeg nothing.
time_ffmpeg_pipe() {
  local start end
  start=$EPOCHREALTIME
  ffmpeg -y -i "$track" -f s16le -ac 1 -ar 44100 - 2>/dev/null </dev/null | cat >/dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# One untimed run each warms the page cache and the dynamic loader.
"$probe" "$track" >/dev/null
time_ffmpeg >/dev/null

: >"$work/ffmpeg.times"
: >"$work/pipe.times"
: >"$work/probe.out"
for ((i = 0; i < reps; i++)); do
  # Alternate the order so neither side always runs on a warmer machine.
  if ((i % 2 == 0)); then
    time_ffmpeg >>"$work/ffmpeg.times"
    time_ffmpeg_pipe >>"$work/pipe.times"
    "$probe" "$track" >>"$work/probe.out"
  else
    "$probe" "$track" >>"$work/probe.out"
    time_ffmpeg_pipe >>"$work/pipe.times"
    time_ffmpeg >>"$work/ffmpeg.times"
  fi
done

ffmpeg_s="$(median <"$work/ffmpeg.times")"
pipe_s="$(median <"$work/pipe.times")"
capture_s="$(awk '{ print $6 }' "$work/probe.out" | median)"
first_ms="$(awk '{ print $4 }' "$work/probe.out" | median)"
samples="$(awk 'NR == 1 { print $2 }' "$work/probe.out")"
added_max="$(awk '{ print $8 }' "$work/probe.out" | sort -g | tail -n 1)"
peak_reset="$(awk '{ print $10 }' "$work/probe.out" | sort -u | paste -sd, -)"

awk -v cap="$capture_s" -v ff="$ffmpeg_s" -v pipe="$pipe_s" -v n="$samples" -v added="$added_max" -v reps="$reps" \
    -v fmt="$format" -v reset="$peak_reset" -v first="$first_ms" 'BEGIN {
  t = cap / ff
  printf "track: 300 s %s, %d samples (%.1f MB as floats); %d repetitions, medians; peak reset: %s\n", fmt, n, 4 * n / 1e6, reps, reset
  printf "for reference: ffmpeg into a pipe read by cat %.3f s; capture / that = %.3f\n", pipe, cap / pipe
  printf "first sample %.0f ms after the decoder was started\n", first
  printf "CAPTURE TIME: whole track streamed %.3f s / ffmpeg alone %.3f s = %.3f (goal <= 1.10) %s\n", cap, ff, t, (t <= 1.10 ? "MET" : "MISSED")
  printf "CAPTURE MEMORY: peak added %.2f MB, against %.1f MB for the whole track as floats (goal <= 4 MB, worst of the runs) %s\n", added / 1e6, 4 * n / 1e6, (added <= 4e6 ? "MET" : "MISSED")
}'
