#!/usr/bin/env bash
# The ffmpeg fallback for files SDL2_mixer refuses, over a 60-minute .m4a:
#  - in the real player (pseudo-terminal, SDL's disk audio driver): the time
#    from sending Space, once the track shows its real length (the decoder's
#    first PCM is there), to the first non-silent sample in the recorded
#    output (goal: under 200 ms);
#  - through the audio layer alone (orvane_stream_probe): the load time, the
#    time to ffmpeg's first PCM, the play-to-sound time, and the peak resident memory the streamed track adds
#    to the player (goal: under 8 MB), with the decoder process's own memory
#    beside it.
#
#   bash bench/stream_fallback.sh [BUILD_DIR] [REPS]
# BUILD_DIR defaults to ./build of the repository, REPS to 3. Encoding the
# hour of AAC takes about a minute and a half.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
reps="${2:-3}"
player="$(built_tool orvane)"
probe="$(built_tool orvane_stream_probe)"
need_ffmpeg

work="$(mktemp -d /tmp/orvane-stream-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Musics"
track="$work/home/Musics/An hour.m4a"
make_tone "$track" 3600 "0.5*sin(2*PI*440*t)"

for ((i = 0; i < reps; i++)); do
  rm -f "$work/probe.raw"
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/probe.raw" "$probe" "$track" 4 2>/dev/null
done >"$work/probe.out"

PLAYER_HOME="$work/home" AUDIO_OUT="$work/player.raw" SCRIPTS="$repo/scripts" python3 - "$player" "$reps" <<'PY' >"$work/player.out"
import os, struct, sys, time
sys.path.insert(0, os.environ["SCRIPTS"])
from pty_player import PtyPlayer

player, reps = sys.argv[1], int(sys.argv[2])
out_path = os.environ["AUDIO_OUT"]

def one_run():
    if os.path.exists(out_path):
        os.remove(out_path)
    with PtyPlayer(player, os.environ["PLAYER_HOME"], audio_out=out_path) as p:
        # The fallback is ready once its decoder has produced its first PCM,
        # which takes well under a second and a half after the dashboard.
        if p.wait_for(lambda: b"/ 60:00" in p.last_frame(), 180) is None:
            sys.exit("no dashboard")
        p.pump_for(1.5)
        offset = os.path.getsize(out_path)
        sent = time.monotonic()
        p.send(b" ")
        latency = None
        with open(out_path, "rb") as f:
            f.seek(offset)
            while latency is None and time.monotonic() - sent < 5:
                data = f.read()
                for i in range(0, len(data) - 1, 2):
                    if abs(struct.unpack_from("<h", data, i)[0]) > 64:
                        latency = time.monotonic() - sent
                        break
                if latency is None:
                    time.sleep(0.001)
            p.pump(0)
        p.quit()
    return latency

for _ in range(reps):
    lat = one_run()
    print(f"space_to_sound_ms {lat * 1000:.1f}" if lat is not None else "space_to_sound_ms none")
PY

space_ms="$(awk '{ print $2 }' "$work/player.out" | median)"
space_max="$(awk '{ print $2 }' "$work/player.out" | sort -g | tail -n 1)"
load_ms="$(awk '{ print $2 }' "$work/probe.out" | median)"
ready_ms="$(awk '{ print $4 }' "$work/probe.out" | median)"
first_ms="$(awk '{ print $6 }' "$work/probe.out" | median)"
added_max="$(awk '{ print $8 }' "$work/probe.out" | sort -g | tail -n 1)"
dec_rss="$(awk '{ print $10 }' "$work/probe.out" | median)"
dec_priv="$(awk '{ print $12 }' "$work/probe.out" | median)"
length="$(awk 'NR == 1 { print $14 }' "$work/probe.out")"

awk -v s="$space_ms" -v smax="$space_max" -v l="$load_ms" -v r="$ready_ms" -v f="$first_ms" -v a="$added_max" \
    -v dr="$dec_rss" -v dp="$dec_priv" -v len="$length" -v reps="$reps" 'BEGIN {
  printf "track: 60-minute AAC .m4a (reported length %s s); %d runs, medians\n", len, reps
  printf "SPACE TO SOUND: %.1f ms (max %.1f) in the real player (goal < 200 ms) %s\n", s, smax, (smax < 200 ? "MET" : "MISSED")
  printf "audio layer alone: load %.1f ms (starts ffmpeg, returns), first PCM %.1f ms after it, play to sound %.1f ms\n", l, r, f
  printf "MEMORY ADDED to the player: %.2f MB peak (goal < 8 MB) %s\n", a / 1e6, (a < 8e6 ? "MET" : "MISSED")
  printf "decoder process (ffmpeg): %.1f MB resident, %.1f MB of it written by ffmpeg (private dirty)\n", dr / 1e6, dp / 1e6
}'
