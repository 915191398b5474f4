#!/usr/bin/env bash
# What a picture far over the keeping limit costs the tag read and the
# length probe, each in a process of its own, beside a usual file:
#
#   bash bench/large_picture.sh [BUILD_DIR] [PICTURE_BYTES] [PROBE]
#
# Files around 3 s of tone: an mp3 with an ID3v2.4 tag holding a
# PICTURE_BYTES (default 200 MB) APIC, an Ogg Vorbis and an Opus whose
# comment carries it as METADATA_BLOCK_PICTURE, an .m4a with it in covr; an
# mp3 with an ID3v2.3 tag of 10,000 text frames and one of 10,000 pictures
# of 1 kB; and each format's plain file. For each, the fastest of 5 reads
# and the reading process's peak resident memory (goal: within 32 MB of the
# plain file's). PROBE (default the build's orvane_picture_probe) is a probe
# built from other sources, to measure a build from before.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
bytes="${2:-200000001}"
probe="${3:-$(built_tool orvane_picture_probe)}"
fixture="$(built_tool orvane_picture_fixture)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-large-picture-XXXXXX)"
trap 'rm -rf "$work"' EXIT
cd "$work"
tone="sine=frequency=440:sample_rate=44100:duration=3"
ffmpeg -v error -nostdin -y -f lavfi -i "$tone" -c:a libmp3lame -id3v2_version 0 plain.mp3 \
  -c:a libvorbis plain.ogg -c:a libopus plain.opus -c:a aac -metadata title=Plain plain.m4a
for kind in mp3 ogg opus m4a; do
  "$fixture" "$kind" "plain.$kind" "large.$kind" "$bytes"
done
"$fixture" frames plain.mp3 frames.mp3 10000
"$fixture" pictures plain.mp3 pictures.mp3 10000

printf '%-13s %-7s %10s %12s  %s\n' file reader ms peak_kB read
for file in plain.mp3 large.mp3 plain.ogg large.ogg plain.opus large.opus plain.m4a large.m4a frames.mp3 pictures.mp3; do
  for reader in tags length; do
    read -r _ ms _ hwm rest < <("$probe" "$reader" "$file" 5)
    printf '%-13s %-7s %10s %12s  %s\n' "$file" "$reader" "$ms" "$hwm" "$rest"
  done
done
