#!/usr/bin/env bash
# The real player on a private PipeWire session of the script's own, as most
# desktops run their sound: a session bus, pipewire, wireplumber and
# pipewire-pulse on private runtime, config, state and home folders, with a
# null sink from PipeWire's own configuration; the player reaches it through
# pipewire-pulse's socket and parec records the sink's monitor. The track is
# the sweep of bench/heard_sweep.py, whose sound names the moment heard.
# Every daemon is killed a few seconds into play and all are started again
# 3 s later, RESTARTS times:
#  - from their return (the sink listed, a recorder on its monitor, the
#    players' socket open) to sound at the sink, each and the median
#    (goal: median within 0.5 s);
#  - where the sound resumed against where it stopped, each and the worst
#    (goal: within 0.02 s, no skip).
# Then, on a session whose sink wireplumber makes itself (as it makes a
# desktop's cards), wireplumber alone is restarted a few seconds into play,
# MANAGER_RESTARTS times, which takes the sink and the player's stream away
# and makes the sink again as the new one starts: from the new one's start
# to sound at the sink, each and the worst (goal: within 2 s), and where the
# sound resumed.
# Everything the script starts is killed with it.
#
#   bash bench/pipewire.sh [BUILD_DIR] [RESTARTS] [MANAGER_RESTARTS]
# BUILD_DIR defaults to ./build of the repository, RESTARTS and
# MANAGER_RESTARTS to 5; a 0 leaves that part out.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
restarts="${2:-5}"
manager_restarts="${3:-5}"
player="$(built_tool orvane)"
need_ffmpeg
for tool in pipewire wireplumber pipewire-pulse parec pactl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "pipewire: $tool is not on PATH (scripts/setup.sh all)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvane-pipewire-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/music/Musics"
make_tone "$work/music/Musics/sweep.mp3" $(((restarts > manager_restarts ? restarts : manager_restarts) * 10 + 30)) \
  "$(python3 -c "import sys; sys.path.insert(0, '$repo/bench'); import heard_sweep; print(heard_sweep.SWEEP_EXPR)")"

WORK="$work" python3 - "$repo" "$player" "$restarts" "$manager_restarts" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

repo, player_bin, restarts, manager_restarts = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, f"{repo}/scripts")
sys.path.insert(0, f"{repo}/bench")
from pty_player import PtyPlayer
from heard_sweep import Recorder, end, modular, spawn

work = os.environ["WORK"]
SINK = "orvane_bench_sink"


def fail(msg):
    print(f"pipewire: FAILED: {msg}")
    sys.exit(1)


def answers(path):
    s = socket.socket(socket.AF_UNIX)
    try:
        s.connect(path)
        return True
    except OSError:
        return False
    finally:
        s.close()


class Session:
    def __init__(self, name="pw", sink_by_manager=False):
        self.root = f"{work}/{name}"
        self.runtime, self.home = f"{self.root}/runtime", f"{self.root}/home"
        self.config = f"{self.home}/.config"
        for d in (self.runtime, f"{self.config}/pipewire/pipewire.conf.d", f"{self.config}/pipewire/pipewire-pulse.conf.d",
                  f"{self.config}/wireplumber/main.lua.d", f"{self.config}/wireplumber/scripts", f"{self.home}/.local/state"):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.control, self.player_socket = f"{self.root}/control", f"{self.root}/native"
        self.bus_socket = f"{self.root}/bus"
        with open(f"{self.config}/pipewire/pipewire.conf.d/orvane-bench.conf", "w") as f:
            f.write("context.properties = {\n    default.clock.rate = 44100\n    default.clock.allowed-rates = [ 44100 ]\n}\n")
            if not sink_by_manager:
                f.write("context.objects = [\n    { factory = adapter\n        args = {\n"
                        "            factory.name = support.null-audio-sink\n"
                        f"            node.name = \"{SINK}\"\n            node.description = \"{SINK}\"\n"
                        "            media.class = Audio/Sink\n            audio.position = [ FL FR ]\n"
                        "            audio.rate = 44100\n            object.linger = true\n"
                        "            monitor.channel-volumes = true\n        }\n    }\n]\n")
        if sink_by_manager:
            # A node of wireplumber's own, which goes when wireplumber does.
            with open(f"{self.config}/wireplumber/main.lua.d/99-orvane-bench.lua", "w") as f:
                f.write('load_script("orvane-bench-sink.lua")\n')
            with open(f"{self.config}/wireplumber/scripts/orvane-bench-sink.lua", "w") as f:
                f.write('bench_sink = Node("adapter", {\n  ["factory.name"] = "support.null-audio-sink",\n'
                        f'  ["node.name"] = "{SINK}",\n  ["node.description"] = "{SINK}",\n'
                        '  ["media.class"] = "Audio/Sink",\n  ["audio.position"] = "FL,FR",\n'
                        '  ["audio.rate"] = "44100",\n  ["monitor.channel-volumes"] = "true",\n})\n'
                        'bench_sink:activate(Feature.Proxy.BOUND)\n')
        with open(f"{self.config}/pipewire/pipewire-pulse.conf.d/orvane-bench.conf", "w") as f:
            f.write(f"pulse.properties = {{\n    server.address = [ \"unix:{self.control}\" ]\n}}\n")
        with open(f"{self.root}/client.conf", "w") as f:
            f.write("autospawn = no\n")
        self.env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
                    "XDG_CONFIG_HOME": self.config, "XDG_STATE_HOME": f"{self.home}/.local/state",
                    "DBUS_SESSION_BUS_ADDRESS": f"unix:path={self.bus_socket}",
                    "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.root}/no-system-bus",
                    "PULSE_CLIENTCONFIG": f"{self.root}/client.conf", "LANG": "C"}
        self.log = open(f"{self.root}/daemons.log", "ab")
        self.daemons = []
        self.bus = self._daemon(["dbus-daemon", "--session", "--nofork", f"--address=unix:path={self.bus_socket}"],
                                self.bus_socket)

    def _daemon(self, args, socket_path=None):
        proc = spawn(args, stdout=subprocess.DEVNULL, stderr=self.log, env=self.env)
        deadline = time.monotonic() + 10
        while socket_path and not answers(socket_path):
            if proc.poll() is not None or time.monotonic() > deadline:
                self.log.flush()
                fail(f"{args[0]} did not start; see its log:\n" + open(f"{self.root}/daemons.log").read()[-1500:])
            time.sleep(0.005)
        return proc

    def pactl(self, *args, wait=None):
        if wait is None:
            r = subprocess.run(["pactl", f"--server=unix:{self.control}", *args], env=self.env, capture_output=True,
                               text=True, timeout=5)
            return r.stdout if r.returncode == 0 else None
        proc = spawn(["pactl", f"--server=unix:{self.control}", *args], env=self.env, stdout=subprocess.PIPE,
                     stderr=subprocess.DEVNULL, text=True)
        give_up = time.monotonic() + 5
        while proc.poll() is None and time.monotonic() < give_up:
            wait(0.005)
        if proc.poll() is None:
            end(proc)
            return None
        out = proc.stdout.read()
        return out if proc.returncode == 0 else None

    def start(self):
        """The daemons, the sink listed, a recorder on it, then the players' socket."""
        self.daemons = [self._daemon(["pipewire"], f"{self.runtime}/pipewire-0"), self._daemon(["wireplumber"]),
                        self._daemon(["pipewire-pulse"], self.control)]
        deadline = time.monotonic() + 10
        while SINK not in (self.pactl("list", "sinks", "short") or ""):
            if time.monotonic() > deadline:
                fail("the null sink was not listed")
            time.sleep(0.01)
        rec = self.record(deadline)
        # The players' socket: a second name of the server's, made afresh.
        if os.path.exists(self.player_socket):
            os.unlink(self.player_socket)
        os.link(self.control, self.player_socket)
        return rec

    def record(self, deadline, wait=time.sleep):
        """A recorder on the sink's monitor; `wait` is what the waits do, as
        read a player's terminal."""
        # The recorder is linked by wireplumber once it is ready.
        while True:
            rec = Recorder(f"unix:{self.control}", SINK, self.env)
            give_up = time.monotonic() + 2
            while rec.total_frames() == 0 and time.monotonic() < give_up:
                wait(0.005)
            if rec.total_frames():
                break
            rec.stop()
            if time.monotonic() > deadline:
                fail("parec recorded nothing")
        return rec

    def restart_manager(self):
        """wireplumber ended as a service manager ends it, and started again; when it started."""
        old = self.daemons[1]
        old.send_signal(signal.SIGTERM)
        old.wait(timeout=5)
        self.daemons[1] = self._daemon(["wireplumber"])
        return time.monotonic()

    def default_sink(self, wait):
        # pipewire-pulse answers this while it holds up its sinks' listing
        # for a stream left on a sink that went.
        for line in (self.pactl("info", wait=wait) or "").splitlines():
            if line.startswith("Default Sink: "):
                return line[len("Default Sink: "):]
        return None

    def kill(self):
        for proc in reversed(self.daemons):
            end(proc)
        self.daemons = []


def wait_sound(p, rec, timeout=15):
    found = [None]

    def look():
        found[0] = rec.first_heard_from(0)
        return found[0] is not None

    end_at = time.monotonic() + timeout
    while time.monotonic() < end_at and not look():
        p.pump(0.01)
    return found[0]


def start_playing(session, rec):
    env = {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SERVER": f"unix:{session.player_socket}",
           "PULSE_CLIENTCONFIG": f"{session.root}/client.conf"}
    p = PtyPlayer(player_bin, f"{work}/music", env=env)
    if p.wait_frame(lambda f: b"Track  : sweep" in f, since=0, timeout=30) is None:
        fail("no dashboard")
    p.send(b" ")
    if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
        fail("Space did not start playback")
    if wait_sound(p, rec) is None:
        fail("no sound at the sink")
    return p


if manager_restarts > 0:
    session = Session("managed", sink_by_manager=True)
    try:
        rec = session.start()
        returns, resumes = [], []
        with start_playing(session, rec) as p:
            for i in range(manager_restarts):
                p.pump_for(4)
                stopped = rec.last_heard(time.monotonic())
                # Its stream would be left on the sink that goes, holding up the server.
                rec.stop()
                back = session.restart_manager()
                deadline = time.monotonic() + 10
                while session.default_sink(p.pump) != SINK:
                    if time.monotonic() > deadline:
                        fail(f"manager restart {i + 1}: the sink was not made again")
                    p.pump(0.01)
                rec = session.record(time.monotonic() + 10, p.pump)
                heard = wait_sound(p, rec)
                if stopped is None or heard is None:
                    fail(f"manager restart {i + 1}: {'nothing heard before' if stopped is None else 'no sound came back'}")
                returns.append(heard[0] - back)
                resumes.append(modular(heard[1] - stopped))
            if p.quit() != 0:
                fail("Q after the manager's restarts did not end the player with status 0")
        rec.stop()
    finally:
        session.kill()
        end(session.bus)
    print(f"from the session manager's start (its sink made as it starts) to sound at the sink: "
          f"{', '.join(f'{r:.2f}' for r in returns)} s; median {statistics.median(returns):.2f} s")
    print(f"where the sound resumed against where it stopped: {', '.join(f'{r:+.3f}' for r in resumes)} s")
    print(f"PIPEWIRE MANAGER RESTART TO SOUND: worst {max(returns):.2f} s (goal <= 2 s) "
          f"{'MET' if max(returns) <= 2 else 'MISSED'}")

if restarts <= 0:
    sys.exit(0)
session = Session()
try:
    rec = session.start()
    env = {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SERVER": f"unix:{session.player_socket}",
           "PULSE_CLIENTCONFIG": f"{session.root}/client.conf"}
    returns, resumes = [], []
    with PtyPlayer(player_bin, f"{work}/music", env=env) as p:
        if p.wait_frame(lambda f: b"Track  : sweep" in f, since=0, timeout=30) is None:
            fail("no dashboard")
        p.send(b" ")
        if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
            fail("Space did not start playback")
        if wait_sound(p, rec) is None:
            fail("no sound at the sink")
        for i in range(restarts):
            p.pump_for(4)
            stopped = rec.last_heard(time.monotonic())
            session.kill()
            rec.stop()
            p.pump_for(3)
            rec = session.start()
            back = time.monotonic()
            heard = wait_sound(p, rec)
            if stopped is None or heard is None:
                fail(f"restart {i + 1}: {'nothing heard before' if stopped is None else 'no sound came back'}")
            returns.append(heard[0] - back)
            resumes.append(modular(heard[1] - stopped))
        p.quit()
    rec.stop()
    print(f"from the daemons' return to sound at the sink: {', '.join(f'{r:.2f}' for r in returns)} s; "
          f"median {statistics.median(returns):.2f} s")
    print(f"where the sound resumed against where it stopped: {', '.join(f'{r:+.3f}' for r in resumes)} s")
    median = statistics.median(returns)
    worst = max(abs(r) for r in resumes)
    print(f"PIPEWIRE RETURN TO SOUND: median {median:.2f} s (goal <= 0.5 s) {'MET' if median <= 0.5 else 'MISSED'}")
    print(f"PIPEWIRE RESUME POSITION: worst {worst:.3f} s (goal <= 0.02 s) {'MET' if worst <= 0.02 else 'MISSED'}")
finally:
    session.kill()
    end(session.bus)
PY
