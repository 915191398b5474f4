#!/usr/bin/env bash
# What answering on the session bus costs the real player, and how soon a
# desktop's command shows on its screen.
#
#   bash bench/bus_cost.sh [BUILD_DIR] [SECONDS] [REPS]
#
# CPU: two players run side by side in pseudo-terminals, each playing a
# generated WAV with SDL's disk audio driver and the real ffmpeg (so every
# frame runs the analysis): one without a session bus, one on a private
# dbus-daemon with `playerctl --follow status` and `playerctl --follow
# metadata` attached. Side by side, the load of the machine falls on both
# alike. After Space has started both, each window of SECONDS measures the
# CPU time of all their threads from /proc/PID/task/*/schedstat (nanoseconds,
# not 10 ms clock ticks); REPS windows, and the median of the differences
# (goal: at most +0.05 % of one core).
#
# Latency: the player on the bus, playing, and `playerctl -p orvane next`
# 20 times, each timed from starting playerctl to the first complete frame
# that shows the new title (goal: median within 50 ms). Beside it, from
# dbus-monitor's stamps, the time from the Next call passing the daemon to
# that frame, which is the player's own part; and for scale the time
# playerctl itself takes to start, ask and end (`playerctl -p orvane status`).
# The same once more with ffmpeg kept off PATH, so no track change waits for
# the analysis's first samples; and the N key in each, for comparison.
#
# BUILD_DIR defaults to ./build of the repository, SECONDS to 20, REPS to 3.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
seconds="${2:-20}"
reps="${3:-3}"
player="$(built_tool orvane)"
for tool in dbus-daemon dbus-monitor playerctl ffmpeg; do
  command -v "$tool" >/dev/null || { echo "bus_cost: $tool is not on PATH" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvane-bus-cost-XXXXXX)"
trap 'rm -rf "$work"' EXIT
for who in plain bus; do
  mkdir -p "$work/$who/Musics"
  make_tone "$work/$who/Musics/Tone study.wav" 240
done
mkdir -p "$work/latency/Musics"
for i in 1 2 3 4 5; do
  make_tone "$work/latency/Musics/t0$i.wav" 60 "0.4*sin(2*PI*$((200 + 50 * i))*t)"
done

WORK="$work" python3 - "$repo/scripts" "$player" "$seconds" "$reps" <<'PY'
import os, random, statistics, subprocess, sys, time

sys.path.insert(0, sys.argv[1])
from pty_player import PtyPlayer

player, seconds, reps = sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
work = os.environ["WORK"]


def fail(msg):
    print(f"bus_cost: FAILED: {msg}")
    sys.exit(1)


def cpu_ns(pid):
    """On-CPU time of every thread of a process, from schedstat."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


daemon = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
clients = []
try:
    address = daemon.stdout.readline().strip()
    if not address:
        fail("dbus-daemon printed no address")
    bus_env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    # The plain player gets no bus at all, whatever the caller's session has.
    os.environ.pop("DBUS_SESSION_BUS_ADDRESS", None)

    def playerctl(args, players):
        """Runs playerctl to its end while the players' terminals are read."""
        child = subprocess.Popen(["playerctl", "-p", "orvane", *args], env=bus_env,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        while child.poll() is None:
            for p in players:
                p.pump(0.001)
        return child.wait(), child.stdout.read().decode().strip()

    def on_bus(players):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if playerctl(["status"], players)[0] == 0:
                return True
        return False

    def start_playing(p, others=()):
        if p.wait_for(lambda: b"Track  :" in p.last_frame(), 60) is None:
            fail("no dashboard within 60 s")
        mark = p.mark()
        p.send(b" ")
        if p.wait_frame(lambda f: b"[PLAYING]" in f and b"FFT-ACTIVE" in f, since=mark, timeout=10) is None:
            fail("Space did not start playback with the analysis")

    # ---- CPU, side by side ----
    plain = PtyPlayer(player, f"{work}/plain", audio_out=f"{work}/plain.raw")
    bus = PtyPlayer(player, f"{work}/bus", audio_out=f"{work}/bus.raw", env={"DBUS_SESSION_BUS_ADDRESS": address})
    both = [plain, bus]
    with plain, bus:
        start_playing(plain)
        start_playing(bus)
        if not on_bus(both):
            fail("the player did not appear on the bus")
        for follow in (["--follow", "status"], ["--follow", "metadata"]):
            clients.append(subprocess.Popen(["playerctl", "-p", "orvane", *follow], env=bus_env,
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        for p in both:
            p.pump_for(1.0)
        rows = []
        for _ in range(reps):
            t0, c0 = time.monotonic(), [cpu_ns(p.pid) for p in both]
            end = t0 + seconds
            while time.monotonic() < end:
                for p in both:
                    p.pump(0.005)
            t1, c1 = time.monotonic(), [cpu_ns(p.pid) for p in both]
            pct = [(b - a) / 1e9 / (t1 - t0) * 100 for a, b in zip(c0, c1)]
            rows.append(pct)
            print(f"window {t1 - t0:.1f} s: no bus {pct[0]:.3f} %, on the bus with followers {pct[1]:.3f} %, "
                  f"difference {pct[1] - pct[0]:+.3f} % of one core")
        for p in both:
            if b"[PLAYING]" not in p.last_frame():
                fail("a player stopped playing during the windows")
        if any(c.poll() is not None for c in clients):
            fail("a follower ended")
        if playerctl(["status"], both) != (0, "Playing"):
            fail("the player left the bus")
        statuses = [p.quit() for p in both]
        if not all(s is not None and os.WIFEXITED(s) and os.WEXITSTATUS(s) == 0 for s in statuses):
            fail("q did not end both players cleanly")
    for c in clients:
        c.kill()
        c.wait()
    clients.clear()
    diffs = [r[1] - r[0] for r in rows]
    median_diff = statistics.median(diffs)
    print(f"CPU playing with the analysis: no bus {statistics.median(r[0] for r in rows):.3f} %, on the bus "
          f"{statistics.median(r[1] for r in rows):.3f} % (median of {reps} windows of {seconds:g} s)")
    print(f"BUS CPU: {median_diff:+.3f} % of one core (goal <= +0.05 %) {'MET' if median_diff <= 0.05 else 'MISSED'}")

    # ---- Latency of `playerctl next` ----
    # dbus-monitor stamps each Next call as the daemon passes it on, which
    # splits the time into the client's part and the player's.
    monitor = subprocess.Popen(["dbus-monitor", "--session",
                                "type='method_call',interface='org.mpris.MediaPlayer2.Player',member='Next'"],
                               env=bus_env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    clients.append(monitor)
    os.set_blocking(monitor.stdout.fileno(), False)
    monitored = bytearray()

    def last_call_stamp():
        """Monotonic time of the newest Next call the monitor saw, or None."""
        try:
            monitored.extend(monitor.stdout.read() or b"")
        except BlockingIOError:
            pass
        stamps = [line for line in bytes(monitored).split(b"\n") if b"member=Next" in line and b"time=" in line]
        if not stamps:
            return None
        wall = float(stamps[-1].split(b"time=")[1].split()[0])
        return wall - (time.time() - time.monotonic())

    def next_latency(path, analysis):
        """playerctl next to the new title, and the call passing the daemon to it, in ms."""
        with PtyPlayer(player, f"{work}/latency", path=path, audio_out=f"{work}/latency.raw",
                       env={"DBUS_SESSION_BUS_ADDRESS": address}) as p:
            if p.wait_for(lambda: b"Track  :" in p.last_frame(), 60) is None:
                fail("no dashboard within 60 s")
            mark = p.mark()
            p.send(b" ")
            badge = b"FFT-ACTIVE" if analysis else b"TRIG-SIM"
            if p.wait_frame(lambda f: b"[PLAYING]" in f and badge in f, since=mark, timeout=10) is None:
                fail("Space did not start playback")
            if not on_bus([p]):
                fail("the player did not appear on the bus")
            client_ms, next_ms, player_ms = [], [], []
            for _ in range(5):
                t0 = time.monotonic()
                playerctl(["status"], [p])
                client_ms.append((time.monotonic() - t0) * 1000)
            title = 1
            for _ in range(20):
                p.pump_for(random.uniform(0.2, 0.5))  # lands anywhere in a frame
                title = title % 5 + 1
                wanted = f"Track  : t0{title} ".encode()
                mark = p.mark()
                calls_before = bytes(monitored).count(b"member=Next")
                t0 = time.monotonic()
                child = subprocess.Popen(["playerctl", "-p", "orvane", "next"], env=bus_env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                t1 = p.wait_frame(lambda f: wanted in f, since=mark, timeout=10)
                while child.poll() is None:
                    p.pump(0.001)
                if t1 is None or child.returncode != 0:
                    fail(f"next did not show t0{title}")
                next_ms.append((t1 - t0) * 1000)
                deadline = time.monotonic() + 2
                while time.monotonic() < deadline:
                    stamp = last_call_stamp()
                    if bytes(monitored).count(b"member=Next") > calls_before:
                        player_ms.append((t1 - stamp) * 1000)
                        break
                    p.pump(0.01)
            key_ms = []  # the N key, for comparison under the same load
            for _ in range(20):
                p.pump_for(random.uniform(0.2, 0.5))
                title = title % 5 + 1
                wanted = f"Track  : t0{title} ".encode()
                mark = p.mark()
                t0 = time.monotonic()
                p.send(b"n")
                t1 = p.wait_frame(lambda f: wanted in f, since=mark, timeout=10)
                if t1 is None:
                    fail(f"N did not show t0{title}")
                key_ms.append((t1 - t0) * 1000)
            status = p.quit()
            if status is None or not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
                fail("q did not end the player cleanly")
        return client_ms, next_ms, player_ms, key_ms

    # The analysis waits up to one frame for a new track's first samples;
    # without ffmpeg there is no such wait, which shows what it adds.
    no_ffmpeg = f"{work}/no-ffmpeg"
    os.makedirs(no_ffmpeg, exist_ok=True)
    med = None
    for label, path, analysis in (("with the analysis", None, True), ("without ffmpeg", no_ffmpeg, False)):
        client_ms, next_ms, player_ms, key_ms = next_latency(path, analysis)
        print(f"{label}: playerctl alone (start, ask, end): median {statistics.median(client_ms):.0f} ms")
        print(f"{label}: playerctl next to the new title: median {statistics.median(next_ms):.0f} ms, "
              f"min {min(next_ms):.0f} ms, max {max(next_ms):.0f} ms ({len(next_ms)} changes)")
        if player_ms:
            print(f"{label}: the Next call passing the daemon to the new title: median "
                  f"{statistics.median(player_ms):.0f} ms, max {max(player_ms):.0f} ms")
        print(f"{label}: the N key to the new title: median {statistics.median(key_ms):.0f} ms, "
              f"max {max(key_ms):.0f} ms")
        if med is None:
            med = statistics.median(next_ms)
    print(f"BUS NEXT: median {med:.0f} ms with the analysis (goal <= 50 ms) {'MET' if med <= 50 else 'MISSED'}")
finally:
    for c in clients:
        c.kill()
        c.wait()
    daemon.kill()
    daemon.wait()
PY
