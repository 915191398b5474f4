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
command -v ffmpeg >/dev/null || { echo "stream_fallback: ffmpeg is not on PATH" >&2; exit 1; }

work="$(mktemp -d /tmp/orvane-stream-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home/Musics"
track="$work/home/Musics/An hour.m4a"
ffmpeg -v error -nostdin -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=3600" -ac 2 -c:a aac -b:a 128k \
  "$track"

for ((i = 0; i < reps; i++)); do
  rm -f "$work/probe.raw"
  SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$work/probe.raw" "$probe" "$track" 4 2>/dev/null
done >"$work/probe.out"

PLAYER_HOME="$work/home" AUDIO_OUT="$work/player.raw" python3 - "$player" "$reps" <<'PY' >"$work/player.out"
import os, pty, re, select, signal, struct, sys, time

player, reps = sys.argv[1], int(sys.argv[2])
out_path = os.environ["AUDIO_OUT"]

def one_run():
    env = {"HOME": os.environ["PLAYER_HOME"], "LOGNAME": "orvane-bench-nobody", "PATH": os.environ["PATH"],
           "TERM": "xterm-256color", "LANG": "C.UTF-8", "SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": out_path}
    if os.path.exists(out_path):
        os.remove(out_path)
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(player, [player], env)
    out = bytearray()
    def pump(t):
        r, _, _ = select.select([fd], [], [], t)
        if r:
            try:
                out.extend(os.read(fd, 1 << 16))
            except OSError:
                pass
    deadline = time.monotonic() + 180
    # The real length replaces the 3-minute estimate once the fallback's
    # decoder has produced its first PCM: from then on the stream is ready.
    while b"/ 60:00" not in re.sub(rb"\x1b\[[0-9;]*m", b"", bytes(out[-20000:])):
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0); sys.exit("no dashboard")
        pump(0.05)
    pump(0.5)
    offset = os.path.getsize(out_path)
    sent = time.monotonic()
    os.write(fd, b" ")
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
        pump(0)
    os.write(fd, b"q")
    end = time.monotonic() + 10
    while time.monotonic() < end:
        pump(0.05)
        p, _ = os.waitpid(pid, os.WNOHANG)
        if p == pid:
            break
    else:
        os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
    return latency

for _ in range(reps):
    lat = one_run()
    print(f"space_to_sound_ms {lat * 1000:.1f}" if lat is not None else "space_to_sound_ms none")
PY

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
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
