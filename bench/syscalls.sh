#!/usr/bin/env bash
# System calls of the real player's main thread per frame while it plays one
# generated 4-minute WAV with the analysis on (pseudo-terminal, SDL's disk
# audio driver, no session bus): `strace -c` attached to the main thread only
# (the player's pid; other threads are not followed) for SECONDS, divided by
# the frames read from the terminal meanwhile (goal: at most 4 a frame).
# With `bus`, the player is on a private dbus-daemon instead, and a client
# reads its Position, PlaybackStatus and Metadata (`busctl get-property`)
# every 100 ms, as a desktop's widget polls, all the while.
#
#   bash bench/syscalls.sh [BUILD_DIR] [SECONDS] [bus]
# BUILD_DIR defaults to ./build of the repository, SECONDS to 5. Needs strace
# and permission to ptrace the player; `bus` needs dbus-daemon and busctl.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
seconds="${2:-5}"
mode="${3:-}"
player="$(built_tool orvane)"
need_ffmpeg
command -v strace >/dev/null || { echo "syscalls: strace is not on PATH" >&2; exit 1; }

work="$(mktemp -d /tmp/orvane-syscalls-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Musics"
make_tone "$work/home/Musics/Tone study.wav" 240

python3 - "$repo/scripts" "$player" "$work" "$seconds" "$mode" <<'PY'
import os, subprocess, sys, time

sys.path.insert(0, sys.argv[1])
from pty_player import PtyPlayer

player, work, seconds, mode = sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
GOAL = 4


def fail(p, msg, status=1):
    p.kill()
    print(f"syscalls: FAILED: {msg}")
    sys.exit(status)


helpers = []
if mode == "bus":
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    helpers.append(daemon)
    env = {"DBUS_SESSION_BUS_ADDRESS": daemon.stdout.readline().strip()}
else:
    # A socket path that is not there: sd-bus finds no session bus.
    env = {"DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent"}
POLL = ("while :; do for p in Position PlaybackStatus Metadata; do "
        "busctl --user get-property org.mpris.MediaPlayer2.orvane /org/mpris/MediaPlayer2 "
        "org.mpris.MediaPlayer2.Player $p >/dev/null 2>&1; done; sleep 0.1; done")
summary, log = f"{work}/strace.txt", f"{work}/strace.log"
try:
    with PtyPlayer(player, f"{work}/home", audio_out=f"{work}/audio.raw", env=env) as p:
        if p.wait_frame(lambda f: b"Track  :" in f, since=0, timeout=30) is None:
            fail(p, "no dashboard within 30 s")
        if mode == "bus":
            helpers.append(subprocess.Popen(["sh", "-c", POLL], env={**os.environ, **env}, start_new_session=True,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        p.send(b" ")
        if p.wait_frame(lambda f: b"[PLAYING]" in f and b"FFT-ACTIVE" in f, timeout=20) is None:
            fail(p, "Space did not bring [PLAYING] with FFT-ACTIVE")
        p.pump_for(0.5)

        # -p without -f: the main thread alone. The terminal is pumped all along
        # so the player never blocks on a full pseudo-terminal.
        with open(log, "w") as err:
            tracer = subprocess.Popen(["timeout", "-s", "INT", f"{seconds:g}", "strace", "-c", "-p", str(p.pid),
                                       "-o", summary], stdout=subprocess.DEVNULL, stderr=err)
        start = None
        while tracer.poll() is None:
            p.pump(0.005)
            if start is None and "attached" in open(log).read():
                start = time.monotonic()
        end = time.monotonic()
        p.pump_for(0.2)
        messages = open(log).read()
        if start is None or not os.path.exists(summary):
            p.kill()
            if "Operation not permitted" in messages or "ptrace" in messages:
                print("syscalls: strace may not attach to the player (ptrace refused: run as root, or allow it "
                      "with `sysctl kernel.yama.ptrace_scope=0`):\n" + messages.strip())
            else:
                print("syscalls: FAILED: strace did not attach:\n" + messages.strip())
            sys.exit(1)
        frames = sum(1 for t in p.frame_times if start <= t <= end)
        playing = b"[PLAYING]" in p.last_frame()
        status = p.quit()
        if not playing:
            fail(p, "the player left [PLAYING] during the window")
        if status is None:
            fail(p, "q did not end the player within 10 s")
finally:
    for h in reversed(helpers):
        if h.args[0] == "sh":
            os.killpg(h.pid, 9)  # the loop and the busctl it has in hand
        else:
            h.kill()
        h.wait()

# strace -c rows: % time, seconds, usecs/call, calls, [errors], syscall.
calls = {}
for line in open(summary):
    fields = line.split()
    if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
        calls[fields[-1]] = int(fields[3])
if not frames:
    print("syscalls: FAILED: no frames in the window")
    sys.exit(1)
total = sum(calls.values())
print(f"main thread over {end - start:.1f} s: {total} calls, {frames} frames ({frames / (end - start):.1f} fps)")
for name, count in sorted(calls.items(), key=lambda kv: (-kv[1], kv[0])):
    print(f"  {name:20s} {count:7d}  {count / frames:5.2f} a frame")
per_frame = total / frames
if mode == "bus":
    # The goal is the frame's own; each answer adds its reads and its send.
    replies = calls.get("sendmsg", 0)
    print(f"SYSCALLS PER FRAME WITH A POLLING CLIENT: {per_frame:.1f} ({replies} replies sent, "
          f"{replies / (end - start):.0f} a second)")
else:
    print(f"SYSCALLS PER FRAME: {per_frame:.1f} (goal <= {GOAL}) {'MET' if per_frame <= GOAL else 'MISSED'}")
PY
