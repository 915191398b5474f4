#!/usr/bin/env bash
# Track changes and memory of the real player with the analysis on, for a
# 4-minute track, a 60-minute mix and a 3-hour recording.
#
# For each length a fresh player runs in a pseudo-terminal with SDL's disk
# audio driver and the real ffmpeg, on a folder of two tracks: a short WAV
# and the long mp3. Playing, it presses N (to the long track) and P (back)
# REPS times each and times every key to the first complete frame that shows
# the new title (goal: within 70 ms). It then plays the long track for 10 s
# and reads the player's VmHWM, its peak resident memory over the whole run
# (goal for the 3-hour track: at most 40 MB).
#
# Then, for a 4-minute file of each format beyond the first five (.opus,
# .oga, .aac, .aif, .aiff, .wv, .ape, .wma, .mka, .webm), and of an mp3 and
# an .m4a to compare them with, a fresh player on a folder of a silent WAV
# and that file: playing, it presses N onto the file
# and P back REPS times, and times N to the first frame with the new title
# and to the first non-silent sample in the disk driver's output.
#
#   bash bench/track_change.sh [BUILD_DIR] [REPS] [all|lengths|formats]
#
# BUILD_DIR defaults to ./build of the repository, REPS to 5; the third
# argument runs only one of the two parts.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-5}"
part="${3:-all}"
player="$(built_tool orvane)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-track-change-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Four minutes of a chord with a slow tremolo, 128 kbit/s stereo like a
# ripped song; the long tracks repeat it by stream copy, which takes seconds
# rather than the minutes a fresh encode would.
song="(0.4*sin(2*PI*220*t)+0.2*sin(2*PI*1320*t))*(0.6+0.4*sin(2*PI*0.5*t))"
repeat_track() {  # COUNT OUT
  local list="$work/list-$1.txt"
  : >"$list"
  for ((i = 0; i < $1; i++)); do echo "file '$work/base.mp3'" >>"$list"; done
  ffmpeg -v error -nostdin -f concat -safe 0 -i "$list" -c copy "$2"
}

run_one() {  # LABEL FILE
  local home="$work/home-$1"
  mkdir -p "$home/Musics"
  make_tone "$home/Musics/a_start.wav" 60
  ln "$2" "$home/Musics/b_$1.mp3"
  PLAYER_HOME="$home" AUDIO_OUT="$home/audio.raw" SCRIPTS="$repo/scripts" python3 - "$player" "$1" "$reps" <<'PY'
import os, statistics, sys, time
sys.path.insert(0, os.environ["SCRIPTS"])
from pty_player import PtyPlayer

player, label, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
p = PtyPlayer(player, os.environ["PLAYER_HOME"], audio_out=os.environ["AUDIO_OUT"])

def wait_frame(mark, pred, timeout):
    return p.wait_frame(pred, mark, timeout)

def fail(msg):
    p.kill()
    print(f"track_change {label}: FAILED: {msg}")
    sys.exit(1)

def title(name):
    return lambda f: f"Track  : {name}".encode() in f

if wait_frame(0, title("a_start"), 30) is None:
    fail("no dashboard within 30 s")
mark = p.mark()
p.send(b" ")
if wait_frame(mark, lambda f: b"[PLAYING]" in f, 10) is None:
    fail("Space did not start playback")

long_title = f"b_{label}"
to_long, to_short, badge_after = [], [], []
for _ in range(reps):
    for key, name, times in ((b"n", long_title, to_long), (b"p", "a_start", to_short)):
        p.pump_for(0.5)
        mark = p.mark()
        t0 = time.monotonic()
        p.send(key)
        t1 = wait_frame(mark, title(name), 10)
        if t1 is None:
            fail(f"{key.decode()} did not show {name} within 10 s")
        times.append((t1 - t0) * 1000)
        t2 = wait_frame(mark, lambda f: title(name)(f) and b"FFT-ACTIVE" in f, 10)
        if t2 is not None:
            badge_after.append((t2 - t0) * 1000)

# Stay on the long track and play it for 10 s with the analysis on.
mark = p.mark()
p.send(b"n")
if wait_frame(mark, title(long_title), 10) is None:
    fail("no long track for the memory window")
mark = p.mark()
p.pump_for(10)
frames = p.frames(mark)
last = frames[-1] if frames else b""
hwm_mb = p.status_kb("VmHWM") / 1024
rss_mb = p.status_kb("VmRSS") / 1024
playing = b"[PLAYING]" in last and title(long_title)(last)
analysing = b"FFT-ACTIVE" in last

if p.quit() is None:
    fail("q did not end the player")

both = to_long + to_short
print(f"{label}: track change median {statistics.median(both):.0f} ms, max {max(both):.0f} ms "
      f"(to the long track: median {statistics.median(to_long):.0f}, max {max(to_long):.0f}; "
      f"back: median {statistics.median(to_short):.0f}, max {max(to_short):.0f}; {len(both)} changes)")
if badge_after:
    print(f"{label}: FFT-ACTIVE beside the new title after median {statistics.median(badge_after):.0f} ms, "
          f"max {max(badge_after):.0f} ms")
print(f"{label}: 10 s playing, {len(frames) / 10:.1f} fps, {'playing' if playing else 'NOT playing'}, "
      f"{'FFT-ACTIVE' if analysing else 'NO ANALYSIS'}; VmHWM {hwm_mb:.1f} MB, VmRSS {rss_mb:.1f} MB")
ok_time = max(both) <= 70
print(f"TRACK CHANGE {label}: max {max(both):.0f} ms (goal <= 70 ms) {'MET' if ok_time else 'MISSED'}")
if label == "3h":
    print(f"MEMORY {label}: VmHWM {hwm_mb:.1f} MB (goal <= 40 MB) {'MET' if hwm_mb <= 40 else 'MISSED'}")
sys.exit(0 if playing and analysing else 1)
PY
}

# The new title and the new sound after N, for a 4-minute file of EXT.
run_format() {  # EXT DECODER
  local home="$work/home-format-$1"
  mkdir -p "$home/Musics"
  make_tone "$home/Musics/a_quiet.wav" 600 "0"
  make_tone "$home/Musics/b_tone.$1" 240 "$song"
  PLAYER_HOME="$home" AUDIO_OUT="$home/audio.raw" SCRIPTS="$repo/scripts" python3 - "$player" "$1" "$2" "$reps" <<'PY'
import os, statistics, struct, sys, time
sys.path.insert(0, os.environ["SCRIPTS"])
from pty_player import PtyPlayer

player, ext, decoder, reps = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
out_path = os.environ["AUDIO_OUT"]
p = PtyPlayer(player, os.environ["PLAYER_HOME"], audio_out=out_path)

def fail(msg):
    p.kill()
    print(f"track_change .{ext}: FAILED: {msg}")
    sys.exit(1)

def title(name):
    return lambda f: f"Track  : {name}".encode() in f

def after_key(mark, offset, sent, timeout):
    """Seconds from `sent` to the first frame past `mark` with the new title
    and to the first non-silent sample past `offset`; None for what did not come."""
    shown = sounded = None
    seen = 0
    with open(out_path, "rb") as f:
        f.seek(offset)
        while (shown is None or sounded is None) and time.monotonic() - sent < timeout:
            p.pump(0.001)
            now = time.monotonic()
            if shown is None:
                frames = p.frames(mark)
                if any(title("b_tone")(fr) for fr in frames[seen:]):
                    shown = now - sent
                seen = len(frames)
            if sounded is None:
                data = f.read()
                f.seek(-(len(data) & 1), os.SEEK_CUR)
                for i in range(0, len(data) - 1, 2):
                    if abs(struct.unpack_from("<h", data, i)[0]) > 64:
                        sounded = now - sent
                        break
    return shown, sounded

if p.wait_frame(title("a_quiet"), 0, 30) is None:
    fail("no dashboard within 30 s")
mark = p.mark()
p.send(b" ")
if p.wait_frame(lambda f: b"[PLAYING]" in f, mark, 10) is None:
    fail("Space did not start playback")

to_title, to_sound = [], []
for _ in range(reps):
    p.pump_for(0.5)
    mark = p.mark()
    offset = os.path.getsize(out_path)
    sent = time.monotonic()
    p.send(b"n")
    shown, sounded = after_key(mark, offset, sent, 10)
    if shown is None or sounded is None:
        fail("N did not bring the new title and its sound within 10 s")
    to_title.append(shown * 1000)
    to_sound.append(sounded * 1000)
    p.pump_for(0.3)
    mark = p.mark()
    p.send(b"p")
    if p.wait_frame(title("a_quiet"), mark, 10) is None:
        fail("P did not go back")
if p.quit() is None:
    fail("q did not end the player")
print(f".{ext:5s} ({decoder:6s}): N to the new title median {statistics.median(to_title):.0f} ms, max {max(to_title):.0f}; "
      f"to its sound median {statistics.median(to_sound):.0f} ms, max {max(to_sound):.0f} ({reps} changes)")
PY
}

if [[ "$part" != formats ]]; then
  make_tone "$work/base.mp3" 240 "$song"
  repeat_track 15 "$work/sixty.mp3"
  repeat_track 45 "$work/three_hours.mp3"
  run_one 4min "$work/base.mp3"
  run_one 60min "$work/sixty.mp3"
  run_one 3h "$work/three_hours.mp3"
fi
if [[ "$part" != lengths ]]; then
  # An mp3 and an .m4a first, for comparison.
  for ext in mp3 opus oga; do run_format "$ext" mixer; done
  for ext in m4a aac aif aiff wv ape wma mka webm; do run_format "$ext" ffmpeg; done
fi
