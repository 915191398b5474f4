#!/usr/bin/env bash
# Stalls around track changes in the real player (pseudo-terminal, SDL's disk
# audio driver, the real ffmpeg), with .m4a files, which play through the
# ffmpeg fallback:
#  - N from a WAV onto an .m4a (and P back), REPS times each while playing:
#    the key to the first complete frame with the new title, median and worst
#    (goal: within 70 ms);
#  - around each of those changes, the longest interval between two frames
#    (goal: at most 45 ms);
#  - a playlist of 2-second tracks, WAV and .m4a in turn, played through
#    automatic advances: the longest interval between two writes of the disk
#    driver's output within half a second of each advance (goal: at most
#    60 ms; the driver writes one 2048-frame buffer every 46 ms).
#
#   bash bench/stall.sh [BUILD_DIR] [REPS]
# BUILD_DIR defaults to ./build of the repository, REPS to 10.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-10}"
player="$(built_tool orvane)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-stall-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Two long tracks for the key presses.
mkdir -p "$work/keys/Musics" "$work/advance/Musics"
make_tone "$work/keys/Musics/a_tone.wav" 240
make_tone "$work/keys/Musics/b_tone.m4a" 240 "0.5*sin(2*PI*440*t)"
# Eight short ones for the automatic advance: WAV, .m4a, WAV, ...
for i in 1 2 3 4 5 6 7 8; do
  if ((i % 2)); then
    make_tone "$work/advance/Musics/t$i.wav" 2 "0.5*sin(2*PI*$((200 + 50 * i))*t)"
  else
    make_tone "$work/advance/Musics/t$i.m4a" 2 "0.5*sin(2*PI*$((200 + 50 * i))*t)"
  fi
done

python3 - "$repo/scripts" "$player" "$work" "$reps" <<'PY'
import os, statistics, sys, time

sys.path.insert(0, sys.argv[1])
from pty_player import PtyPlayer

player, work, reps = sys.argv[2], sys.argv[3], int(sys.argv[4])
failed = False


def title(name):
    return lambda f: f"Track  : {name}".encode() in f


def fail(p, msg):
    p.kill()
    print(f"stall: FAILED: {msg}")
    sys.exit(1)


# Key presses onto and off an .m4a.
with PtyPlayer(player, f"{work}/keys", audio_out=f"{work}/keys.raw") as p:
    if p.wait_frame(title("a_tone"), since=0, timeout=30) is None:
        fail(p, "no dashboard")
    p.send(b" ")
    if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
        fail(p, "Space did not start playback")
    onto, back, gaps = [], [], []
    for _ in range(reps):
        for key, name, times in ((b"n", "b_tone", onto), (b"p", "a_tone", back)):
            p.pump_for(0.5)
            mark = p.mark()
            sent = time.monotonic()
            p.send(key)
            shown = p.wait_frame(title(name), since=mark, timeout=10)
            if shown is None:
                fail(p, f"{key.decode()} never showed {name}")
            times.append((shown - sent) * 1000)
            p.pump_for(0.5)
            gaps.append(p.max_frame_gap(sent - 0.1) * 1000)
    if p.quit() is None:
        fail(p, "q did not end the player")

print(f"N onto the .m4a: median {statistics.median(onto):.0f} ms, max {max(onto):.0f} ms; "
      f"P back onto the WAV: median {statistics.median(back):.0f} ms, max {max(back):.0f} ms ({reps} each)")
print(f"longest frame interval around a change: median {statistics.median(gaps):.0f} ms, max {max(gaps):.0f} ms "
      f"({len(gaps)} changes)")
print(f"TRACK CHANGE ONTO M4A: median {statistics.median(onto):.0f} ms, max {max(onto):.0f} ms (goal <= 70 ms) "
      f"{'MET' if max(onto) <= 70 else 'MISSED'}")
print(f"FRAME INTERVAL AROUND A CHANGE: max {max(gaps):.0f} ms (goal <= 45 ms) {'MET' if max(gaps) <= 45 else 'MISSED'}")

# Automatic advances through WAV and .m4a in turn, with the output file's
# growth watched every millisecond.
out = f"{work}/advance.raw"
names = [f"t{i}" for i in range(1, 9)]
with PtyPlayer(player, f"{work}/advance", audio_out=out) as p:
    if p.wait_frame(title("t1"), since=0, timeout=30) is None:
        fail(p, "no dashboard")
    p.pump_for(0.5)
    writes, changes = [], []
    size = os.path.getsize(out) if os.path.exists(out) else 0
    p.send(b" ")
    expected = 1
    end = time.monotonic() + 8 * 2 + 6
    while time.monotonic() < end and expected < len(names):
        p.pump(0.001)
        now = time.monotonic()
        s = os.path.getsize(out)
        if s != size:
            writes.append(now)
            size = s
        if title(names[expected])(p.last_frame()):
            changes.append((now, names[expected - 1], names[expected]))
            expected += 1
    p.pump_for(0.6)
    if p.quit() is None:
        fail(p, "q did not end the player")
if expected < len(names):
    print(f"stall: FAILED: the advance stopped at {names[expected - 1]}")
    sys.exit(1)

normal = [b - a for a, b in zip(writes, writes[1:])]
worst = []
for at, before, after in changes:
    near = [w for w in writes if at - 0.5 <= w <= at + 0.5]
    worst.append(max(b - a for a, b in zip(near, near[1:])) * 1000)
print(f"disk output write interval: median {statistics.median(normal) * 1000:.0f} ms over the run; "
      f"longest within 0.5 s of each of {len(changes)} automatic advances (WAV to .m4a and back): "
      + ", ".join(f"{w:.0f}" for w in worst) + " ms")
print(f"WRITE INTERVAL AT AN ADVANCE: max {max(worst):.0f} ms (goal <= 60 ms) {'MET' if max(worst) <= 60 else 'MISSED'}")
PY
