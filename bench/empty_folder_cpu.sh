#!/usr/bin/env bash
# CPU use of the real player waiting on a music folder that holds no audio
# but 20,000 other files in 200 folders (a downloads folder, a photo
# library): the empty-library notice, the folder watched for new files.
#
#   bash bench/empty_folder_cpu.sh [BUILD_DIR] [SECONDS]
#
# The player runs in a pseudo-terminal with SDL's dummy audio driver; its
# user + system time is read from /proc at the start and the end of a window
# of SECONDS (default 10) that begins two seconds after the notice first
# shows (goal: at most 1 % of one core). A file then dropped into the
# deepest folder must bring up the dashboard, which shows that the watch
# still works. BUILD_DIR defaults to ./build of the repository.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
seconds="${2:-10}"
player="$(built_tool orvane)"

work="$(mktemp -d /tmp/orvane-empty-cpu-XXXXXX)"
trap 'rm -rf "$work"' EXIT

python3 - "$repo/scripts" "$player" "$work" "$seconds" <<'PY'
import os, shutil, sys, time

sys.path.insert(0, sys.argv[1])
from pty_player import PtyPlayer, CLOCK_TICKS_PER_SECOND

player, work, seconds = sys.argv[2], sys.argv[3], float(sys.argv[4])
music = f"{work}/home/Musics"
for d in range(200):
    folder = f"{music}/{2000 + d // 20}/{d % 20:02d} Holiday"
    os.makedirs(folder)
    for f in range(100):
        open(f"{folder}/IMG_{d * 100 + f:05d}.jpg", "wb").close()
count = sum(len(files) for _, _, files in os.walk(music))

with PtyPlayer(player, f"{work}/home") as p:
    if p.wait_frame(lambda f: b"Please drop compatible music files" in f, since=0, timeout=30) is None:
        p.kill()
        sys.exit("empty_folder_cpu: FAILED: no empty-library notice")
    p.pump_for(2)
    start_ticks, start = p.cpu_ticks(), time.monotonic()
    mark = p.mark()
    p.pump_for(seconds)
    used = (p.cpu_ticks() - start_ticks) / CLOCK_TICKS_PER_SECOND
    elapsed = time.monotonic() - start
    fps = len(p.frames(mark)) / elapsed

    song = f"{music}/2009/19 Holiday/late.wav"
    shutil.copyfile("/dev/null", song)  # an empty file with an audio name is enough to be listed
    found = p.wait_frame(lambda f: b"Track  : late" in f, timeout=5)
    p.quit()

pct = 100 * used / elapsed
print(f"{count} non-audio files in 200 folders: {used:.2f} s of CPU over {elapsed:.1f} s, {fps:.1f} fps")
print(f"a file dropped into the deepest folder afterwards: {'picked up' if found else 'NOT picked up'}")
print(f"CPU EMPTY FOLDER: {pct:.2f} % of one core (goal <= 1 %) {'MET' if pct <= 1 else 'MISSED'}")
sys.exit(0 if found else 1)
PY
