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
if command -v sox >/dev/null; then
  sox -q -n -r 44100 -c 2 -b 16 "$track" synth 60 sine 220 sine 330 vol 0.5
else
  ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=220:sample_rate=44100:duration=60" -ac 2 "$track"
fi

if [[ "$mode" == idle ]]; then
  # An empty directory: the player finds no ffmpeg and runs without samples.
  player_path="$work/bin"
else
  player_path="$PATH"
  command -v ffmpeg >/dev/null || { echo "cpu_usage: ffmpeg is not on PATH" >&2; exit 1; }
fi

PLAYER_HOME="$work/home" PLAYER_PATH="$player_path" AUDIO_OUT="$work/audio.raw" \
  python3 - "$player" "$seconds" "$badge" "$goal" "$mode" <<'PY'
import os, pty, select, signal, sys, time

player, seconds, badge, goal, mode = sys.argv[1], float(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
env = {
    "HOME": os.environ["PLAYER_HOME"],
    "LOGNAME": "orvane-bench-nobody",  # no /home/<name>/Music of a real user is picked up
    "PATH": os.environ["PLAYER_PATH"],
    "TERM": "xterm-256color",
    "LANG": "C.UTF-8",
    "SDL_AUDIODRIVER": "disk",
    "SDL_DISKAUDIOFILE": os.environ["AUDIO_OUT"],
}

pid, fd = pty.fork()
if pid == 0:
    os.execve(player, [player], env)

out = bytearray()
exited = None

def pump(timeout):
    global exited
    r, _, _ = select.select([fd], [], [], timeout)
    if r:
        try:
            data = os.read(fd, 1 << 16)
        except OSError:
            data = b""
        out.extend(data)
    if exited is None:
        p, status = os.waitpid(pid, os.WNOHANG)
        if p == pid:
            exited = status

def pump_until(pred, timeout):
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        pump(0.02)
    return True

def pump_for(duration):
    end = time.monotonic() + duration
    while time.monotonic() < end:
        pump(min(0.02, max(0.0, end - time.monotonic())))

def cpu_ticks():
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime

def children_ticks():
    """utime + stime of the player's live children: the decoder, which now
    runs alongside playback instead of before it."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            total += int(fields[11]) + int(fields[12])
    return total

def last_frame():
    frames = bytes(out).split(b"\x1b[H")
    return frames[-2] if len(frames) > 2 else frames[-1]

def fail(msg):
    if exited is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    print(f"cpu_usage {mode}: FAILED: {msg}")
    sys.exit(1)

if not pump_until(lambda: b"Orvane Pure Audio Engine" in out, 60):
    fail("no dashboard within 60 s")
mark = len(out)
os.write(fd, b" ")
if not pump_until(lambda: b"[PLAYING]" in out[mark:], 10):
    fail("Space did not start playback")
pump_for(1.0)  # let the first frames after the key settle
state = b"[PLAYING]"
if mode == "paused":
    mark = len(out)
    os.write(fd, b" ")
    if not pump_until(lambda: b"[PAUSED]" in out[mark:], 10):
        fail("the second Space did not pause")
    pump_for(1.0)
    state = b"[PAUSED]"

tck = os.sysconf("SC_CLK_TCK")
frames0 = out.count(b"\x1b[H")
t0, c0, d0 = time.monotonic(), cpu_ticks(), children_ticks()
pump_for(seconds)
t1, c1, d1 = time.monotonic(), cpu_ticks(), children_ticks()
frames1 = out.count(b"\x1b[H")

frame = last_frame()
if state not in frame:
    fail(f"the player left the {state.decode()} state during the window")
if badge.encode() not in frame:
    fail(f"expected the {badge} badge")

os.write(fd, b"q")
if not pump_until(lambda: exited is not None, 10):
    fail("q did not end the player within 10 s")
pump(0.05)
clean = b"closed cleanly" in out and os.WIFEXITED(exited) and os.WEXITSTATUS(exited) == 0
audio_bytes = os.path.getsize(os.environ["AUDIO_OUT"]) if os.path.exists(os.environ["AUDIO_OUT"]) else 0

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
