#!/usr/bin/env bash
# CPU use of the real player while it plays, in a pseudo-terminal, with one
# generated WAV track and SDL's disk audio driver.
#
#   bash bench/cpu_usage.sh idle|analysis|paused [BUILD_DIR] [SECONDS]
#
# idle:     ffmpeg is kept off PATH, so there are no samples and the bars show
#           the idle wave (goal: under 1 % of one core);
# analysis: ffmpeg is on PATH, the track is decoded at start-up and every frame
#           runs the spectrum analysis (goal: under 2 % of one core);
# paused:   as analysis, but a second Space pauses the track before the window:
#           frames go on, the audio device is paused (goal: at most 0.3 %).
# The player's user + system time is read from /proc/PID/stat at the start and
# the end of the window, after Space has started playback; the start-up decode
# is outside it. BUILD_DIR defaults to ./build of the repository, SECONDS to 10.
set -euo pipefail

mode="${1:-}"
case "$mode" in
  idle) goal=1 badge="TRIG-SIM" ;;
  analysis) goal=2 badge="FFT-ACTIVE" ;;
  paused) goal=0.3 badge="[PAUSED]" ;;
  *) echo "usage: $0 idle|analysis|paused [BUILD_DIR] [SECONDS]" >&2; exit 2 ;;
esac
source "$(dirname "$0")/common.sh"
resolve_build "${2:-}"
seconds="${3:-10}"
player="$(built_tool orvane)"

work="$(mktemp -d /tmp/orvane-cpu-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Musics" "$work/bin"
track="$work/home/Musics/Tone study.wav"
# A minute of a two-tone chord, longer than the measured window plus start-up.
need_ffmpeg
make_tone "$track" 60

if [[ "$mode" == idle ]]; then
  # An empty directory: the player finds no ffmpeg and runs without samples.
  player_path="$work/bin"
else
  player_path="$PATH"
fi

PLAYER_HOME="$work/home" PLAYER_PATH="$player_path" AUDIO_OUT="$work/audio.raw" SCRIPTS="$repo/scripts" \
  python3 - "$player" "$seconds" "$badge" "$goal" "$mode" <<'PY'
import os, sys, time
sys.path.insert(0, os.environ["SCRIPTS"])
from pty_player import PtyPlayer, CLOCK_TICKS_PER_SECOND as tck

player, seconds, badge, goal, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
audio_out = os.environ["AUDIO_OUT"]

def fail(msg):
    print(f"cpu_usage {mode}: FAILED: {msg}")
    sys.exit(1)

with PtyPlayer(player, os.environ["PLAYER_HOME"], path=os.environ["PLAYER_PATH"], audio_out=audio_out) as p:
    if p.wait_for(lambda: b"Orvane Pure Audio Engine" in p.out, 60) is None:
        fail("no dashboard within 60 s")
    mark = p.mark()
    p.send(b" ")
    if p.wait_for(lambda: b"[PLAYING]" in p.out[mark:], 10) is None:
        fail("Space did not start playback")
    p.pump_for(1.0)  # let the first frames after the key settle
    state = b"[PLAYING]"
    if mode == "paused":
        mark = p.mark()
        p.send(b" ")
        if p.wait_for(lambda: b"[PAUSED]" in p.out[mark:], 10) is None:
            fail("the second Space did not pause")
        p.pump_for(1.0)
        state = b"[PAUSED]"

    frames0 = len(p.frame_times)
    t0, c0, d0 = time.monotonic(), p.cpu_ticks(), p.children_ticks()
    p.pump_for(seconds)
    t1, c1, d1 = time.monotonic(), p.cpu_ticks(), p.children_ticks()
    frames1 = len(p.frame_times)

    frame = p.last_frame()
    if state not in frame:
        fail(f"the player left the {state.decode()} state during the window")
    if badge.encode() not in frame:
        fail(f"expected the {badge} badge")
    status = p.quit()
    clean = b"closed cleanly" in p.out and status is not None and os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    if status is None:
        fail("q did not end the player within 10 s")

audio_bytes = os.path.getsize(audio_out) if os.path.exists(audio_out) else 0
wall = t1 - t0
pct = (c1 - c0) / tck / wall * 100.0
fps = (frames1 - frames0) / wall
print(f"window {wall:.1f} s, {frames1 - frames0} frames ({fps:.1f} fps), {c1 - c0} clock ticks of {1000 // tck} ms, "
      f"audio written {audio_bytes} bytes, exit on q {'clean' if clean else 'NOT clean'}")
met = pct <= goal if mode == "paused" else pct < goal
print(f"CPU {mode} ({badge}): {pct:.2f} % of one core (goal {'<=' if mode == 'paused' else '<'} {goal:g} %) "
      f"{'MET' if met else 'MISSED'}")
if mode == "analysis":
    print(f"for reference: the decoder (ffmpeg) used {(d1 - d0) / tck / wall * 100.0:.2f} % of one core in the window")
sys.exit(0 if clean else 1)
PY
