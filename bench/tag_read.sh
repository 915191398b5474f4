#!/usr/bin/env bash
# What reading a file's tags and picture costs beside the length probe's read
# of the same file, over a generated library:
#
#   bash bench/tag_read.sh [BUILD_DIR] [FILES]
#
# FILES (default 5,000) copies of six tagged 3-second files in folders of
# 50: an ID3v2 mp3 with a 500 x 500 JPEG cover, a FLAC with a PNG cover, an
# .m4a with a JPEG cover, an Ogg Vorbis, an ID3v1-only mp3 and a WAV. Each
# is a copy of its own, so the readers read real files, from a warm page
# cache. The player reads one file's tags at each track change; the figure
# for a 100,000-file library is the per-file cost scaled, as a library read
# through once would spend it.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
files="${2:-5000}"
probe="$(built_tool orvane_tag_read_probe)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-tag-read-XXXXXX)"
trap 'rm -rf "$work"' EXIT
b="$work/base"
mkdir -p "$b" "$work/library"
ffmpeg -v error -nostdin -y -f lavfi -i "color=c=red:s=500x500" -frames:v 1 -q:v 2 "$b/cover.jpg" \
  -f lavfi -i "color=c=blue:s=500x500" -frames:v 1 "$b/cover.png"
tone="sine=frequency=440:sample_rate=44100:duration=3"
meta=(-metadata title="A Title" -metadata artist="An Artist" -metadata album="An Album" -metadata genre=Jazz
      -metadata track=3/12 -metadata date=2001)
ffmpeg -v error -nostdin -y -f lavfi -i "$tone" -i "$b/cover.jpg" -i "$b/cover.png" \
  -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic -id3v2_version 3 "${meta[@]}" "$b/1.mp3" \
  -map 0:a -map 2:v -c:a flac -c:v copy -disposition:v attached_pic "${meta[@]}" "$b/2.flac" \
  -map 0:a -map 1:v -c:a aac -c:v copy -disposition:v attached_pic "${meta[@]}" "$b/3.m4a" \
  -map 0:a -c:a libvorbis "${meta[@]}" "$b/4.ogg" \
  -map 0:a -c:a libmp3lame -id3v2_version 0 -write_id3v1 1 "${meta[@]}" "$b/5.mp3" \
  -map 0:a -c:a pcm_s16le "$b/6.wav"
python3 - "$b" "$work/library" "$files" <<'PY'
import os, shutil, sys
base, library, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
sources = sorted(n for n in os.listdir(base) if not n.startswith("cover"))
for i in range(count):
    folder = os.path.join(library, f"Album {i // 50:04d}")
    os.makedirs(folder, exist_ok=True)
    src = sources[i % len(sources)]
    shutil.copyfile(os.path.join(base, src), os.path.join(folder, f"{i:06d}{os.path.splitext(src)[1]}"))
PY
echo "$(find "$work/library" -type f | wc -l) files, $(du -sh "$work/library" | cut -f1)"
read -r _ n _ length _ tags _ pictures < <("$probe" "$work/library" 3)
python3 - "$n" "$length" "$tags" "$pictures" <<'PY'
import sys
n, length, tags, pictures = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
print(f"per file, warm cache, {n} files ({pictures} with a picture): length probe {length:.1f} us, "
      f"tag read with the picture {tags:.1f} us ({tags / length:.2f} x)")
print(f"for 100,000 files, scaled: length probe {length * 1e5 / 1e6:.1f} s, tag read {tags * 1e5 / 1e6:.1f} s")
PY
