#!/usr/bin/env bash
# Track changes and memory of the real player with the analysis on, for a
# 4-minute track, a 60-minute mix and a 3-hour recording.
#
#   bash bench/track_change.sh [BUILD_DIR] [REPS]
#
# For each length a fresh player runs in a pseudo-terminal with SDL's disk
# audio driver and the real ffmpeg, on a folder of two tracks: a short WAV
# and the long mp3. Playing, it presses N (to the long track) and P (back)
# REPS times each and times every key to the first complete frame that shows
# the new title (goal: within 70 ms). It then plays the long track for 10 s
# and reads the player's VmHWM, its peak resident memory over the whole run
# (goal for the 3-hour track: at most 40 MB). BUILD_DIR defaults to ./build
# of the repository, REPS to 5.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-5}"
player="$(built_tool orvane)"
command -v ffmpeg >/dev/null || { echo "track_change: ffmpeg is not on PATH" >&2; exit 1; }

work="$(mktemp -d /tmp/orvane-track-change-XXXXXX)"
trap 'rm -rf "$work"' EXIT

# Four minutes of a chord with a slow tremolo, 128 kbit/s stereo like a
# ripped song; the long tracks repeat it by stream copy, which takes seconds
# rather than the minutes a fresh encode would.
ffmpeg -v error -nostdin -f lavfi \
  -i "aevalsrc=(0.4*sin(2*PI*220*t)+0.2*sin(2*PI*1320*t))*(0.6+0.4*sin(2*PI*0.5*t))|0.3*sin(2*PI*330*t):s=44100:d=240" \
  -ac 2 -b:a 128k "$work/base.mp3"
repeat_track() {  # COUNT OUT
  local list="$work/list-$1.txt"
  : >"$list"
  for ((i = 0; i < $1; i++)); do echo "file '$work/base.mp3'" >>"$list"; done
  ffmpeg -v error -nostdin -f concat -safe 0 -i "$list" -c copy "$2"
}
repeat_track 15 "$work/sixty.mp3"
repeat_track 45 "$work/three_hours.mp3"

run_one() {  # LABEL FILE
  local home="$work/home-$1"
  mkdir -p "$home/Musics"
  sox -q -n -r 44100 -c 2 -b 16 "$home/Musics/a_start.wav" synth 60 sine 220 sine 330 vol 0.5
  ln "$2" "$home/Musics/b_$1.mp3"
  PLAYER_HOME="$home" AUDIO_OUT="$home/audio.raw" python3 - "$player" "$1" "$reps" <<'PY'
import os, pty, re, select, signal, statistics, sys, time

player, label, reps = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {
    "HOME": os.environ["PLAYER_HOME"],
    "LOGNAME": "orvane-bench-nobody",
    "PATH": os.environ["PATH"],
    "TERM": "xterm-256color",
    "LANG": "C.UTF-8",
    "SDL_AUDIODRIVER": "disk",
    "SDL_DISKAUDIOFILE": os.environ["AUDIO_OUT"],
}
pid, fd = pty.fork()
if pid == 0:
    os.execve(player, [player], env)

out = bytearray()
sgr = re.compile(rb"\x1b\[[0-9;]*m")

def pump(timeout):
    r, _, _ = select.select([fd], [], [], timeout)
    if r:
        try:
            out.extend(os.read(fd, 1 << 16))
        except OSError:
            pass

def frames_since(mark):
    """Complete frames written after byte `mark`, colours removed."""
    parts = bytes(out[mark:]).split(b"\x1b[H")
    return [sgr.sub(b"", p) for p in parts[1:] if "╯".encode() in p]

def wait_frame(mark, pred, timeout):
    deadline = time.monotonic() + timeout
    seen = 0
    while time.monotonic() < deadline:
        frames = frames_since(mark)
        for f in frames[seen:]:
            if pred(f):
                return time.monotonic()
        seen = len(frames)
        pump(0.002)
    return None

def fail(msg):
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    print(f"track_change {label}: FAILED: {msg}")
    sys.exit(1)

def title(name):
    return lambda f: f"Track  : {name}".encode() in f

if wait_frame(0, title("a_start"), 30) is None:
    fail("no dashboard within 30 s")
mark = len(out)
os.write(fd, b" ")
if wait_frame(mark, lambda f: b"[PLAYING]" in f, 10) is None:
    fail("Space did not start playback")

long_title = f"b_{label}"
to_long, to_short, badge_after = [], [], []
for _ in range(reps):
    for key, name, times in ((b"n", long_title, to_long), (b"p", "a_start", to_short)):
        time.sleep(0.5)
        pump(0)
        mark = len(out)
        t0 = time.monotonic()
        os.write(fd, key)
        t1 = wait_frame(mark, title(name), 10)
        if t1 is None:
            fail(f"{key.decode()} did not show {name} within 10 s")
        times.append((t1 - t0) * 1000)
        t2 = wait_frame(mark, lambda f: title(name)(f) and b"FFT-ACTIVE" in f, 10)
        if t2 is not None:
            badge_after.append((t2 - t0) * 1000)

# Stay on the long track and play it for 10 s with the analysis on.
mark = len(out)
os.write(fd, b"n")
if wait_frame(mark, title(long_title), 10) is None:
    fail("no long track for the memory window")
mark = len(out)
end = time.monotonic() + 10
while time.monotonic() < end:
    pump(0.02)
frames = frames_since(mark)
last = frames[-1] if frames else b""
with open(f"/proc/{pid}/status") as f:
    status = dict(line.split(":", 1) for line in f if ":" in line)
hwm_mb = int(status["VmHWM"].split()[0]) / 1024
rss_mb = int(status["VmRSS"].split()[0]) / 1024
playing = b"[PLAYING]" in last and title(long_title)(last)
analysing = b"FFT-ACTIVE" in last

os.write(fd, b"q")
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    pump(0.02)
    p, _ = os.waitpid(pid, os.WNOHANG)
    if p == pid:
        break
else:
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

run_one 4min "$work/base.mp3"
run_one 60min "$work/sixty.mp3"
run_one 3h "$work/three_hours.mp3"
