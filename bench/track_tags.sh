#!/usr/bin/env bash
# How soon the desktop sees a track's own tags and cover, and what reading
# them costs the real player.
#
#   bash bench/track_tags.sh [BUILD_DIR] [CHANGES] [BEFORE_PLAYER]
#
# The player runs in a pseudo-terminal (SDL's dummy audio driver, the real
# ffmpeg) on a private dbus-daemon, with its runtime folder in the work
# folder, over ten tagged tracks in one folder (an ID3v2 mp3 with a PNG
# cover, a FLAC with a JPEG cover, an .m4a with a PNG cover, an Ogg Vorbis
# and an mp3 with a JPEG cover, two copies of each, 30 s each). N is pressed
# CHANGES times (default 20), each once the last change's tags were seen;
# dbus-monitor's stamps give the time from the key to the first
# PropertiesChanged of Metadata (the file name's title, announced at once)
# and to the one that carries the new track's tagged title and its artUrl
# (goal: within 0.5 s), median and worst. Then VmRSS and VmHWM of the
# player; with BEFORE_PLAYER (a build of the player from before the tags
# were read) the same player run for the same changes beside it.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
changes="${2:-20}"
before="${3:-}"
player="$(built_tool orvane)"
need_ffmpeg
for tool in dbus-daemon dbus-monitor; do
  command -v "$tool" >/dev/null || { echo "track_tags: $tool is not on PATH" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvane-track-tags-XXXXXX)"
trap 'rm -rf "$work"' EXIT
music="$work/home/Musics/Night Band"
mkdir -p "$music" "$work/run"
chmod 700 "$work/run"
ffmpeg -v error -nostdin -y -f lavfi -i color=c=red:s=500x500 -frames:v 1 "$work/red.png" \
  -f lavfi -i color=c=blue:s=500x500 -frames:v 1 -q:v 2 "$work/blue.jpg"
tone="sine=frequency=440:sample_rate=44100:duration=30"
tags() {  # N TITLE
  echo "-metadata title=$2 -metadata artist=Artist$1 -metadata album=Album -metadata album_artist=Band" \
       "-metadata genre=Jazz -metadata track=$1/10 -metadata date=2001"
}
for copy in 1 2; do
  # shellcheck disable=SC2046
  ffmpeg -v error -nostdin -y -f lavfi -i "$tone" -i "$work/red.png" -i "$work/blue.jpg" \
    -map 0:a -map 1:v -c:a libmp3lame -c:v copy -disposition:v attached_pic -id3v2_version 3 \
      $(tags 1 "Tagged_mp3_$copy") "$music/${copy}1.mp3" \
    -map 0:a -map 2:v -c:a flac -c:v copy -disposition:v attached_pic $(tags 2 "Tagged_flac_$copy") "$music/${copy}2.flac" \
    -map 0:a -map 1:v -c:a aac -c:v copy -disposition:v attached_pic $(tags 3 "Tagged_m4a_$copy") "$music/${copy}3.m4a" \
    -map 0:a -c:a libvorbis $(tags 4 "Tagged_ogg_$copy") "$music/${copy}4.ogg" \
    -map 0:a -map 2:v -c:a libmp3lame -c:v copy -disposition:v attached_pic $(tags 5 "Tagged_jpg_$copy") \
      "$music/${copy}5.mp3"
done

PLAYER_REPO="$repo" python3 - "$player" "$work" "$changes" "$before" <<'PY'
import os, re, statistics, subprocess, sys, time

sys.path.insert(0, os.path.join(os.environ["PLAYER_REPO"], "scripts"))
from pty_player import PtyPlayer

player, work, changes, before = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
music = os.path.join(work, "home", "Musics", "Night Band")
titles = {}
for name in sorted(os.listdir(music)):
    copy, kind = name[0], name[1]
    titles[len(titles)] = f"Tagged_{['mp3', 'flac', 'm4a', 'ogg', 'jpg'][int(kind) - 1]}_{copy}"
stems = [os.path.splitext(n)[0] for n in sorted(os.listdir(music))]


def fail(msg):
    print(f"track_tags: FAILED: {msg}")
    sys.exit(1)


class Monitor:
    """dbus-monitor on the player's PropertiesChanged: each Metadata title with its stamp."""

    def __init__(self, address):
        self.child = subprocess.Popen(
            ["dbus-monitor", "--address", address,
             "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        os.set_blocking(self.child.stdout.fileno(), False)
        self.text = b""
        self.seen = []  # (stamp, title, has art)

    def poll(self):
        try:
            chunk = self.child.stdout.read()
        except BlockingIOError:
            chunk = None
        if chunk:
            self.text += chunk
        # Whole messages only: a PropertiesChanged ends with its second
        # top-level array, the invalidated names, closed.
        parts = re.split(rb"(?m)^(?=signal )", self.text)
        last = parts[-1]
        if not (last.count(b"\n   array [") == 2 and last.endswith(b"\n   ]\n")):
            self.text = parts.pop()
        else:
            self.text = b""
        for message in parts:
            stamp = re.search(rb"time=([0-9.]+)", message)
            title = re.search(rb'string "xesam:title"\s+variant\s+string "([^"]*)"', message)
            if stamp and title:
                self.seen.append((float(stamp.group(1)), title.group(1).decode(), b"mpris:artUrl" in message))

    def close(self):
        self.child.kill()
        self.child.wait()


def status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run(binary, label):
    daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        address = daemon.stdout.readline().strip()
        monitor = Monitor(address)
        time.sleep(0.3)  # the monitor is listening before the player speaks
        env = {"DBUS_SESSION_BUS_ADDRESS": address, "XDG_RUNTIME_DIR": os.path.join(work, "run")}
        with PtyPlayer(binary, os.path.join(work, "home"), env=env) as p:
            if p.wait_for(lambda: b"Track  :" in p.last_frame(), 30) is None:
                fail("no dashboard within 30 s")
            p.pump_for(1.5)
            first, tagged = [], []
            index = 0
            for _ in range(changes):
                monitor.poll()
                seen_before = len(monitor.seen)
                index = (index + 1) % len(titles)
                key_at = time.time()
                p.send(b"n")
                deadline = time.monotonic() + 5
                got_first = got_tagged = None
                while time.monotonic() < deadline and got_tagged is None:
                    p.pump(0.002)
                    monitor.poll()
                    for stamp, title, art in monitor.seen[seen_before:]:
                        if got_first is None and title in (stems[index], titles[index]):
                            got_first = stamp
                        if title == titles[index] and (art or "ogg" in title):
                            got_tagged = stamp
                    if label == "before" and got_first is not None:
                        break
                if got_first is None:
                    fail(f"{label}: no Metadata for track {index} within 5 s")
                first.append((got_first - key_at) * 1000)
                if label != "before":
                    if got_tagged is None:
                        fail(f"no tagged Metadata for track {index} within 5 s")
                    tagged.append((got_tagged - key_at) * 1000)
                p.pump_for(0.3)
            rss, hwm = status_kb(p.pid, "VmRSS"), status_kb(p.pid, "VmHWM")
            covers = os.listdir(os.path.join(work, "run", "orvane")) if os.path.isdir(
                os.path.join(work, "run", "orvane")) else []
            status = p.quit()
            left = os.listdir(os.path.join(work, "run", "orvane")) if os.path.isdir(
                os.path.join(work, "run", "orvane")) else []
        monitor.close()
    finally:
        daemon.kill()
        daemon.wait()
    print(f"{label}: N to the first Metadata: median {statistics.median(first):.1f} ms, "
          f"worst {max(first):.1f} ms over {len(first)} changes")
    if tagged:
        verdict = "MET" if max(tagged) <= 500 else "MISSED"
        print(f"{label}: N to the tagged Metadata with its cover: median {statistics.median(tagged):.1f} ms, "
              f"worst {max(tagged):.1f} ms over {len(tagged)} changes (goal: within 500 ms) {verdict}")
        print(f"{label}: pictures kept while playing: {len(covers)}; after q: {len(left)}")
    print(f"{label}: VmRSS {rss / 1024:.1f} MB, VmHWM {hwm / 1024:.1f} MB after {changes} changes")
    if status is None or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail(f"{label}: q did not end the player cleanly")


run(player, "after")
if before:
    run(before, "before")
PY
