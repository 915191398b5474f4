#!/usr/bin/env bash
# The read-ahead of the track's file, in the real player (pseudo-terminal,
# SDL's disk audio driver), its reads made slow by the test suite's preloaded
# library (tests/support/stall_reads.cpp):
#  - a 2-minute WAV whose reads stall 400 ms every 3 s, played for SECONDS:
#    frame intervals over 50 ms (goal: no more than the same run without
#    stalls shows on this machine), the longest frame interval, the longest
#    interval between writes of the disk output (goal: as without stalls;
#    the driver writes a buffer every 46 ms) and the longest silence in it
#    (goal: none); then the same without stalls, for this machine's own
#    scheduling;
#  - storage that stops answering for 30 s under a 192 kHz WAV: frames a
#    second while it does (goal: as without stalls), the longest frame interval, how long
#    the sound went on from what was read ahead, and Q to the player's end
#    (goal: as with nothing stalled);
#  - VmHWM after 10 s playing a 4 GB WAV with the analysis on, against a
#    1-minute WAV (goal: at most 40 MB).
#
#   bash bench/read_ahead.sh [BUILD_DIR] [SECONDS]
# BUILD_DIR defaults to ./build of the repository, SECONDS to 30.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
seconds="${2:-30}"
player="$(built_tool orvane)"
stall_lib="$build/liborvane_stall_reads.so"
[[ -f "$stall_lib" ]] || { echo "read_ahead: $stall_lib not found (build orvane_stall_reads)" >&2; exit 1; }
need_ffmpeg

work="$(mktemp -d /tmp/orvane-read-ahead-XXXXXX)"
trap 'rm -rf "$work"' EXIT

for run in stalled steady; do
  mkdir -p "$work/$run/Musics"
  make_tone "$work/$run/Musics/a_tone.wav" 120 "0.5*sin(2*PI*440*t)"
done
mkdir -p "$work/stopped/Musics" "$work/big/Musics" "$work/small/Musics"
ffmpeg -v error -nostdin -y -f lavfi -i "aevalsrc=0.5*sin(2*PI*440*t):s=192000:d=60" -ac 2 \
  "$work/stopped/Musics/a_tone.wav"
make_tone "$work/small/Musics/a_tone.wav" 60 "0.5*sin(2*PI*440*t)"

python3 - "$repo/scripts" "$player" "$work" "$seconds" "$stall_lib" <<'PY'
import os, struct, sys, time

sys.path.insert(0, sys.argv[1])
from pty_player import PtyPlayer

player, work, seconds, stall_lib = sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]


def stalling(run, stall_ms, every_ms):
    return {"LD_PRELOAD": stall_lib, "STALL_READS_FILE": "a_tone.wav", "STALL_READS_WHEN": f"{work}/{run}.go",
            "STALL_READS_LOG": f"{work}/{run}.log", "STALL_READS_MS": str(stall_ms),
            "STALL_READS_EVERY_MS": str(every_ms)}


def start(p, run):
    if p.wait_frame(lambda f: b"Track  : a_tone" in f, since=0, timeout=30) is None:
        sys.exit(f"read_ahead: FAILED: no dashboard ({run})")
    p.send(b" ")
    if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
        sys.exit(f"read_ahead: FAILED: Space did not start playback ({run})")
    p.pump_for(1.0)


def watch(p, out, duration):
    """Frames and output writes over `duration` seconds: (frame times, write times)."""
    writes, size = [], os.path.getsize(out) if os.path.exists(out) else 0
    first = len(p.frame_times)
    end = time.monotonic() + duration
    while time.monotonic() < end:
        p.pump(0.002)
        now_size = os.path.getsize(out) if os.path.exists(out) else 0
        if now_size != size:
            writes.append(time.monotonic())
            size = now_size
    return p.frame_times[first:], writes


def gaps(times):
    return [b - a for a, b in zip(times, times[1:])] or [float("inf")]


def longest_silence(raw):
    data = open(raw, "rb").read()
    n = len(data) // 4096 * 4096
    block_loud = []
    for i in range(0, n, 4096):
        samples = struct.unpack(f"<{2048}h", data[i:i + 4096])
        block_loud.append(sum(s * s for s in samples[::8]) / 256 > (0.02 * 32768) ** 2)
    loud = [i for i, l in enumerate(block_loud) if l]
    if not loud:
        return None
    run = longest = 0
    for l in block_loud[loud[0]:loud[-1] + 1]:
        run = 0 if l else run + 1
        longest = max(longest, run)
    return longest * 1024 / 44100


results, longest_write, silences, quit_ms, fps_of = {}, {}, {}, {}, {}
for run in ("stalled", "steady"):
    raw = f"{work}/{run}.raw"
    env = stalling(run, 400, 3000) if run == "stalled" else {}
    with PtyPlayer(player, f"{work}/{run}", audio_out=raw, env=env) as p:
        start(p, run)
        open(f"{work}/{run}.go", "w").close()
        frames, writes = watch(p, raw, seconds)
        pressed = time.monotonic()
        p.send(b"q")
        while not p.exited() and time.monotonic() - pressed < 10:
            p.pump(0.001)
        quit_ms[run] = (time.monotonic() - pressed) * 1000
    g, w = gaps(frames), gaps(writes)
    stalls = 0
    if os.path.exists(f"{work}/{run}.log"):
        stalls = sum(1 for line in open(f"{work}/{run}.log") if int(line.split()[2]) >= 350)
    silence = longest_silence(raw)
    results[run] = sum(1 for x in g if x > 0.05)
    print(f"{run}: {stalls} reads stalled 400 ms; {results[run]} of {len(g)} frame intervals over 50 ms, "
          f"longest {max(g) * 1000:.0f} ms; longest interval between output writes {max(w) * 1000:.0f} ms; "
          f"longest silence in the output {silence * 1000 if silence is not None else float('nan'):.0f} ms")
    longest_write[run], silences[run] = max(w), silence
    fps_of[run] = len(frames) / seconds
print(f"FRAMES OVER 50 MS during stalled reads: {results['stalled']} against {results['steady']} without "
      f"{'MET' if results['stalled'] <= results['steady'] + 2 else 'MISSED'}")
print(f"OUTPUT during stalled reads: longest write interval {longest_write['stalled'] * 1000:.0f} ms against "
      f"{longest_write['steady'] * 1000:.0f} ms without (goal: no longer by more than 20 ms), longest silence "
      f"{silences['stalled'] * 1000:.0f} ms (goal 0) "
      f"{'MET' if longest_write['stalled'] <= longest_write['steady'] + 0.02 and silences['stalled'] == 0 else 'MISSED'}")

# Storage that stops answering.
raw = f"{work}/stopped.raw"
with PtyPlayer(player, f"{work}/stopped", audio_out=raw, env=stalling("stopped", 30000, 0)) as p:
    start(p, "stopped")
    open(f"{work}/stopped.go", "w").close()
    armed = time.monotonic()
    before = os.path.getsize(raw)
    frames, writes = watch(p, raw, 20)
    sounded = (writes[-1] - armed) if writes else 0.0
    g = gaps(frames)
    fps = len(frames) / 20
    pressed = time.monotonic()
    p.send(b"q")
    while not p.exited() and time.monotonic() - pressed < 10:
        p.pump(0.001)
    quit_stopped = (time.monotonic() - pressed) * 1000
print(f"STORAGE STOPPED for 30 s: {fps:.1f} frames a second against {fps_of['steady']:.1f} with nothing stalled "
      f"(goal: as many), longest frame interval {max(g) * 1000:.0f} ms; "
      f"the sound went on {sounded:.1f} s from what was read ahead; Q to the end {quit_stopped:.0f} ms against "
      f"{quit_ms['steady']:.0f} ms with nothing stalled (goal: no longer by more than 50 ms) "
      f"{'MET' if fps >= fps_of['steady'] - 1 and quit_stopped <= quit_ms['steady'] + 50 else 'MISSED'}")

# A 4 GB WAV: a header and a sparse file of silence behind it.
big = f"{work}/big/Musics/a_tone.wav"
data_bytes = 4 * 1024 ** 3 - 64
with open(big, "wb") as f:
    f.write(b"RIFF" + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) + b"data" + struct.pack("<I", data_bytes))
    f.truncate(44 + data_bytes)
hwm = {}
for run in ("big", "small"):
    with PtyPlayer(player, f"{work}/{run}", audio_out=f"{work}/{run}.raw") as p:
        start(p, run)
        p.pump_for(10)
        hwm[run] = p.status_kb("VmHWM") / 1024
        p.quit()
print(f"MEMORY playing a 4 GB WAV: VmHWM {hwm['big']:.1f} MB against {hwm['small']:.1f} MB for a 1-minute WAV "
      f"(goal <= 40 MB) {'MET' if hwm['big'] <= 40 else 'MISSED'}")
PY
