#!/usr/bin/env bash
# Times the player's library scan against `find DIR -type f` over the same
# generated tree (10,000 files in 500 folders, half of them audio), with warm
# caches. find is timed as a whole process, so its start-up cost (measured on
# an empty directory) is also taken off to compare walk against walk.
#
#   bash bench/scan_vs_find.sh [BUILD_DIR] [REPS]
# BUILD_DIR defaults to ./build of the repository; REPS to 21.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-21}"

probe="$(built_tool orvane_scan_probe)"

work="$(mktemp -d /tmp/orvane-scan-vs-find-XXXXXX)"
trap 'rm -rf "$work"' EXIT
tree="$work/Musics"
mkdir -p "$work/empty"
"$probe" --generate "$tree" >/dev/null

# Median of the numbers on standard input.

# Wall seconds of one `find DIR -type f`, output discarded.
time_find() {
  local start end
  start=$EPOCHREALTIME
  find "$1" -type f >/dev/null
  end=$EPOCHREALTIME
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.6f\n", b - a }'
}

# Warm the caches for both, then measure.
find "$tree" -type f >/dev/null
find "$work/empty" -type f >/dev/null
find_files="$(find "$tree" -type f | wc -l)"

find_s="$(for ((i = 0; i < reps; i++)); do time_find "$tree"; done | median)"
startup_s="$(for ((i = 0; i < reps; i++)); do time_find "$work/empty"; done | median)"
read -r _ tracks _ scan_s _ scan_min_s < <("$probe" "$tree" "$reps")

awk -v scan="$scan_s" -v scanmin="$scan_min_s" -v find="$find_s" -v start="$startup_s" \
    -v tracks="$tracks" -v files="$find_files" -v reps="$reps" 'BEGIN {
  walk = find - start; if (walk < 1e-6) walk = 1e-6
  printf "tree: %d files, %d recognised as audio by the scan; %d repetitions each, medians\n", files, tracks, reps
  printf "player scan (in process): %.2f ms (best %.2f ms)\n", scan * 1000, scanmin * 1000
  printf "find -type f (whole process): %.2f ms, of which start-up %.2f ms, walk %.2f ms\n", find * 1000, start * 1000, walk * 1000
  ratio = scan / find
  printf "SCAN vs FIND: scan %.2f ms / find -type f %.2f ms = %.2f (goal <= 1.00; against find minus its start-up %.2f) %s\n",
         scan * 1000, find * 1000, ratio, scan / walk, (ratio <= 1.0 ? "MET" : "MISSED")
}'
