#!/usr/bin/env bash
# The background length probe of the real player over a generated library of
# 2,000 tracks, 400 in each of the five formats, in 200 folders of ten:
#
#   mp3   200 CBR 192 kb/s with an Info frame, 150 VBR with a Xing frame (30 s),
#          50 VBR without one (4 minutes each, read from end to end)
#   flac, ogg, m4a  400 each (30 s);  wav  400 (10 s)
#
#   bash bench/length_probe.sh [BUILD_DIR] [WARM_RUNS]
#
# Every file is a copy, not a link, so each has its own pages in the cache.
# The player starts in a pseudo-terminal (SDL's dummy audio driver); the probe
# starts after its first frame, on a thread named orvane-lengths that ends
# when every file has been probed. For each run the script reports the time
# from the first frame to that thread's end, by which every length is known
# (goal, warm cache: at most 2 s); the longest interval between frames from
# the first frame until then (goal: at most 45 ms); and the player's CPU over
# 10 s after it, paused as it starts, against the same player on a folder of
# one track (goal: within 0.2 points, no lasting cost). The first run is cold: the page cache is
# dropped (as root, through /proc/sys/vm/drop_caches; otherwise each file's
# pages are evicted with posix_fadvise). WARM_RUNS (default 3) runs follow
# with the cache as the runs before left it. BUILD_DIR defaults to ./build.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
warm_runs="${2:-3}"
player="$(built_tool orvane)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-length-probe-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/base" "$work/home/Musics" "$work/one/Musics"

# A tone over quiet noise, so the VBR encodes vary their frame sizes.
src() {  # SECONDS
  echo "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=$1[t];anoisesrc=r=44100:a=0.05:d=$1[n];[t][n]amix=inputs=2,aformat=channel_layouts=stereo[out0]"
}
b="$work/base"
# shellcheck disable=SC2046
ffmpeg -v error -nostdin -y $(src 30) $(src 240) $(src 10) \
  -map 0:a -c:a libmp3lame -b:a 192k "$b/cbr.mp3" \
  -map 0:a -c:a libmp3lame -q:a 2 "$b/vbr.mp3" \
  -map 1:a -c:a libmp3lame -q:a 2 -write_xing 0 "$b/vbr_plain.mp3" \
  -map 0:a -c:a flac "$b/song.flac" \
  -map 0:a -c:a libvorbis "$b/song.ogg" \
  -map 0:a -c:a aac "$b/song.m4a" \
  -map 2:a -c:a pcm_s16le "$b/song.wav"

python3 - "$b" "$work/home/Musics" <<'PY'
import os, shutil, sys
base, music = sys.argv[1], sys.argv[2]
# Per folder of ten: two of each format. The first mp3 is CBR; the second
# is VBR, without a Xing frame in every fourth folder (50 in all).
for folder in range(200):
    d = os.path.join(music, f"Artist {folder:03d}")
    os.makedirs(d)
    for slot in range(10):
        kind = slot % 5
        if slot == 0:
            src = "cbr.mp3"
        elif slot == 5:
            src = "vbr_plain.mp3" if folder % 4 == 0 else "vbr.mp3"
        else:
            src = ["", "song.flac", "song.ogg", "song.m4a", "song.wav"][kind]
        ext = os.path.splitext(src)[1]
        shutil.copyfile(os.path.join(base, src), os.path.join(d, f"{slot:02d} Track{ext}"))
PY

cp "$b/song.wav" "$work/one/Musics/"
find "$work/home/Musics" -type f | awk -F. '{print $NF}' | sort | uniq -c | tr '\n' ' '
echo "files; $(du -sh "$work/home/Musics" | cut -f1) in all"

PLAYER_REPO="$repo" python3 - "$player" "$work/home" "$warm_runs" "$work/one" <<'PY'
import os, statistics, sys, time

sys.path.insert(0, os.path.join(os.environ["PLAYER_REPO"], "scripts"))
from pty_player import PtyPlayer, CLOCK_TICKS_PER_SECOND

player, home, warm_runs, one_track_home = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
music = os.path.join(home, "Musics")
files = [os.path.join(d, f) for d, _, fs in os.walk(music) for f in fs]


def drop_cache():
    os.sync()
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
        return "drop_caches"
    except OSError:
        for path in files:
            fd = os.open(path, os.O_RDONLY)
            try:
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            finally:
                os.close(fd)
        return "posix_fadvise DONTNEED on every file (drop_caches not permitted)"


def prober_alive(pid):
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() == "orvane-lengths":
                    return True
    except OSError:
        pass
    return False


def wait_for_prober(p, alive, timeout):
    """Pumps until the probe thread is (or is no longer) there, looking every
    25 ms so the looking costs the machine little; the time seen, or None."""
    deadline = time.monotonic() + timeout
    while prober_alive(p.pid) != alive:
        if time.monotonic() > deadline:
            return None
        p.pump_for(0.025)
    return time.monotonic()


def slow_frames(p, start, end):
    """How many of the frame intervals from `start` to `end` took over 45 ms, and how many there were."""
    times = [t for t in p.frame_times if start <= t <= end]
    gaps = [b - a for a, b in zip(times, times[1:])]
    return sum(g > 0.045 for g in gaps), len(gaps)


def run(label, home=home, timed=True):
    with PtyPlayer(player, home) as p:
        if p.wait_for(lambda: len(p.frame_times) > 0, 120) is None:
            sys.exit(f"length_probe {label}: FAILED: no frame")
        first = p.frame_times[0]
        # One short file can be done with before the thread is ever seen.
        if timed and wait_for_prober(p, True, 10) is None:
            sys.exit(f"length_probe {label}: FAILED: the probe thread never ran")
        ended = wait_for_prober(p, False, 300)
        if ended is None:
            sys.exit(f"length_probe {label}: FAILED: the probe did not end within 300 s")
        p.pump_for(0.1)  # the frame that takes the last lengths
        gap = p.max_frame_gap(first)
        slow = slow_frames(p, first, ended)
        frame = p.last_frame().decode(errors="replace")
        shown_real = "03:00" not in frame  # every .ogg and .m4a estimate reads 03:00
        p.pump_for(1.0)
        t0, c0 = time.monotonic(), p.cpu_ticks()
        p.pump_for(10.0)
        t1, c1 = time.monotonic(), p.cpu_ticks()
        cpu = (c1 - c0) / CLOCK_TICKS_PER_SECOND / (t1 - t0) * 100.0
        fps = len([t for t in p.frame_times if t0 <= t <= t1]) / (t1 - t0)
        calm_gap = p.max_frame_gap(t0, t1)  # the same machine with nothing to probe
        calm_slow = slow_frames(p, t0, t1)
        early_gap = p.max_frame_gap(first, first + 1.0)  # the first second, start-up included
        status = p.quit()
        if status is None or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
            sys.exit(f"length_probe {label}: FAILED: q did not end the player cleanly")
        if not shown_real:
            sys.exit(f"length_probe {label}: FAILED: the playlist still shows estimates")
    return ended - first, gap, cpu, fps, calm_gap, slow, calm_slow, early_gap


how = drop_cache()
cold = run("cold")


def report(name, r):
    print(f"{name}: every length known {r[0]:.2f} s after the first frame, longest frame interval "
          f"{r[1] * 1000:.0f} ms ({r[5][0]} of {r[5][1]} over 45 ms); in the 10 s after: CPU {r[2]:.2f} % at "
          f"{r[3]:.1f} fps, longest frame interval {r[4] * 1000:.0f} ms ({r[6][0]} of {r[6][1]} over 45 ms)")


report(f"cold ({how})", cold)
warm = []
for i in range(warm_runs):
    warm.append(run(f"warm {i + 1}"))
    report(f"warm {i + 1}", warm[-1])

known = statistics.median(r[0] for r in warm)
gap = max(r[1] for r in [cold] + warm)
cpus = [r[2] for r in [cold] + warm]
calm = max(r[4] for r in [cold] + warm)
# The same player in the same paused state with one track, probed within a frame.
one = run("one track", one_track_home, timed=False)
baseline = one[2]
print(f"one track: longest frame interval in the first second {one[7] * 1000:.0f} ms; "
      f"CPU {baseline:.2f} % in the 10 s after its probe")
print(f"length probe, every length known: warm cache {known:.2f} s after the first frame, median of {len(warm)} "
      f"(goal <= 2 s) {'MET' if known <= 2.0 else 'MISSED'}; cold cache {cold[0]:.2f} s (reported)")
print(f"length probe, longest frame interval while probing: {gap * 1000:.0f} ms, cold and warm "
      f"(goal <= 45 ms) {'MET' if gap <= 0.045 else 'MISSED'}; {calm * 1000:.0f} ms in the 10 s after (reported)")
# One clock tick in a 10 s window is 0.1 % of a core.
print(f"length probe, CPU once probing is done: {min(cpus):.2f}-{max(cpus):.2f} % of one core, paused, against "
      f"{baseline:.2f} % with one track (goal: within 0.2 points) {'MET' if max(cpus) <= baseline + 0.2 else 'MISSED'}")
PY
