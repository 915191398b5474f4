#!/usr/bin/env bash
# Seeking from the desktop in the real player (pseudo-terminal, SDL's disk
# audio driver, the real ffmpeg, a private dbus-daemon), for a WAV, an mp3
# and an .m4a (the ffmpeg fallback), each a silent half and a loud half:
#  - SetPosition (sent with dbus-send) to the first complete frame showing
#    the new timer: median (goal: at most 50 ms);
#  - to the first write of the disk output that carries the loud half:
#    median (goals: at most 100 ms for the mixer's formats, 200 ms for .m4a);
#  - the longest interval between frames from just before a seek to half a
#    second after it (goal: at most 45 ms on a quiet machine);
#  - the same for seeks deep into a 3-hour mp3, whose reader reads every
#    frame header up to the place, the first with the file out of the page
#    cache.
#
#   bash bench/seek.sh [BUILD_DIR] [REPS]
# BUILD_DIR defaults to ./build of the repository, REPS to 10 per format.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-10}"
player="$(built_tool orvane)"
need_ffmpeg
for tool in dbus-daemon dbus-send; do
  command -v "$tool" >/dev/null || { echo "seek: $tool is not on PATH" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvane-seek-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# 60 s of silence, then 60 s of a loud tone.
for ext in wav mp3 m4a; do
  mkdir -p "$work/$ext/Musics"
  make_tone "$work/$ext/Musics/halves.$ext" 120 "0.5*sin(2*PI*440*t)*gte(t\\,60)"
done
# Three hours by stream copy of four minutes, in seconds rather than minutes.
mkdir -p "$work/deep/Musics"
make_tone "$work/four_minutes.mp3" 240
for ((i = 0; i < 45; i++)); do echo "file '$work/four_minutes.mp3'"; done >"$work/list.txt"
ffmpeg -v error -nostdin -f concat -safe 0 -i "$work/list.txt" -c copy "$work/deep/Musics/three_hours.mp3"

python3 - "$repo/scripts" "$player" "$work" "$reps" <<'PY'
import array, os, statistics, subprocess, sys, time

sys.path.insert(0, sys.argv[1])
from pty_player import PtyPlayer

player, work, reps = sys.argv[2], sys.argv[3], int(sys.argv[4])


def fail(msg):
    print(f"seek: FAILED: {msg}")
    sys.exit(1)


daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
try:
    address = daemon.stdout.readline().strip()
    if not address:
        fail("dbus-daemon printed no address")
    bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)

    def set_position(p, seconds):
        """Sends SetPosition without waiting for its answer; the time it was sent."""
        sent = time.monotonic()
        subprocess.Popen(["dbus-send", "--session", "--type=method_call", "--dest=org.mpris.MediaPlayer2.orvane",
                          "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player.SetPosition",
                          "objpath:/org/orvane/track/0", f"int64:{int(seconds * 1e6)}"],
                         env=bus_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return sent

    def loud_since(path, offset):
        """Whether the output holds a loud 1024-frame block after byte `offset`."""
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
        samples = array.array("h", data[: len(data) // 4 * 4])
        for b in range(0, len(samples) - 2048 + 1, 2048):
            block = samples[b:b + 2048]
            if sum(abs(v) for v in block[::8]) / len(block[::8]) > 3000:
                return True
        return False

    results = {}
    for ext in ("wav", "mp3", "m4a"):
        out = f"{work}/{ext}.raw"
        with PtyPlayer(player, f"{work}/{ext}", audio_out=out, env={"DBUS_SESSION_BUS_ADDRESS": address}) as p:
            if p.wait_frame(lambda f: b"Track  : halves" in f, since=0, timeout=30) is None:
                fail(f"{ext}: no dashboard")
            p.send(b" ")
            if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
                fail(f"{ext}: Space did not start playback")
            p.pump_for(1.0)  # the name is taken and the sound is up
            timer, sound, gaps = [], [], []
            for i in range(reps):
                # Into the loud half, then back to the silent one for the next round.
                target = 70 + 3 * i
                shown_at = f"Time   : 01:{target - 60:02d}".encode()
                mark = p.mark()
                size = os.path.getsize(out)
                sent = set_position(p, target)
                shown = heard = None
                deadline = sent + 3
                while (shown is None or heard is None) and time.monotonic() < deadline:
                    p.pump(0.001)
                    if shown is None and any(shown_at in f for f in p.frames(mark)):
                        shown = time.monotonic()
                    if heard is None and os.path.getsize(out) != size:
                        size_now = os.path.getsize(out)
                        if loud_since(out, size):
                            heard = time.monotonic()
                        size = size_now
                if shown is None or heard is None:
                    fail(f"{ext}: the seek to {target} s was not {'shown' if shown is None else 'heard'}")
                timer.append((shown - sent) * 1000)
                sound.append((heard - sent) * 1000)
                p.pump_for(0.5)
                gaps.append(p.max_frame_gap(sent - 0.1) * 1000)
                set_position(p, 5 + i)
                p.pump_for(0.6)
            if p.quit() is None:
                fail(f"{ext}: q did not end the player")
        results[ext] = (timer, sound, gaps)
        print(f"{ext}: SetPosition to the new timer median {statistics.median(timer):.0f} ms "
              f"(max {max(timer):.0f}), to the new sound median {statistics.median(sound):.0f} ms "
              f"(max {max(sound):.0f}), longest frame interval around a seek {max(gaps):.0f} ms ({reps} seeks)")

    with PtyPlayer(player, f"{work}/deep", audio_out=f"{work}/deep.raw",
                   env={"DBUS_SESSION_BUS_ADDRESS": address}) as p:
        if p.wait_frame(lambda f: b"Track  : three_hours" in f, since=0, timeout=30) is None:
            fail("3-hour mp3: no dashboard")
        p.send(b" ")
        if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
            fail("3-hour mp3: Space did not start playback")
        p.pump_for(1.0)
        # Only the file's pages: dropping every cache would evict the
        # player's own code, and time its page faults instead.
        fd = os.open(f"{work}/deep/Musics/three_hours.mp3", os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)
        p.pump_for(0.5)  # no frame is read meanwhile: that would count as the seek's
        deep = []
        for minutes in (150, 160, 50, 170):
            sent = set_position(p, minutes * 60)
            p.pump_for(1.5)
            deep.append(p.max_frame_gap(sent - 0.1) * 1000)
        if p.quit() is None:
            fail("3-hour mp3: q did not end the player")
    print(f"3-hour mp3: longest frame interval around a seek 150 minutes in, out of the page cache, "
          f"{deep[0]:.0f} ms; then 160, 50 and 170 minutes in {', '.join(f'{g:.0f}' for g in deep[1:])} ms")
finally:
    daemon.kill()
    daemon.wait()

all_timer = [t for r in results.values() for t in r[0]]
mixer_sound = results["wav"][1] + results["mp3"][1]
m4a_sound = results["m4a"][1]
gaps = [g for r in results.values() for g in r[2]] + deep


def verdict(ok):
    return "MET" if ok else "MISSED"


print(f"SEEK TO TIMER: median {statistics.median(all_timer):.0f} ms (goal <= 50 ms) "
      f"{verdict(statistics.median(all_timer) <= 50)}")
print(f"SEEK TO SOUND, MIXER FORMATS: median {statistics.median(mixer_sound):.0f} ms (goal <= 100 ms) "
      f"{verdict(statistics.median(mixer_sound) <= 100)}")
print(f"SEEK TO SOUND, M4A: median {statistics.median(m4a_sound):.0f} ms (goal <= 200 ms) "
      f"{verdict(statistics.median(m4a_sound) <= 200)}")
print(f"FRAME INTERVAL AROUND A SEEK: max {max(gaps):.0f} ms (goal <= 45 ms) {verdict(max(gaps) <= 45)}")
PY
