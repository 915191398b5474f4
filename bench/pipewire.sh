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
# Everything the script starts is killed with it.
#
#   bash bench/pipewire.sh [BUILD_DIR] [RESTARTS]
# BUILD_DIR defaults to ./build of the repository, RESTARTS to 5.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
restarts="${2:-5}"
player="$(built_tool orvane)"
need_ffmpeg
for tool in pipewire wireplumber pipewire-pulse parec pactl dbus-daemon; do
  command -v "$tool" >/dev/null || { echo "pipewire: $tool is not on PATH (scripts/setup.sh all)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/orvane-pipewire-XXXXXX)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/music/Musics"
make_tone "$work/music/Musics/sweep.mp3" $((restarts * 10 + 30)) \
  "$(python3 -c "import sys; sys.path.insert(0, '$repo/bench'); import heard_sweep; print(heard_sweep.SWEEP_EXPR)")"

WORK="$work" python3 - "$repo" "$player" "$restarts" <<'PY'
import os, socket, statistics, subprocess, sys, time

repo, player_bin, restarts = sys.argv[1], sys.argv[2], int(sys.argv[3])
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
    def __init__(self):
        self.root = f"{work}/pw"
        self.runtime, self.home = f"{self.root}/runtime", f"{self.root}/home"
        self.config = f"{self.home}/.config"
        for d in (self.runtime, f"{self.config}/pipewire/pipewire.conf.d",
                  f"{self.config}/pipewire/pipewire-pulse.conf.d", f"{self.home}/.local/state"):
            os.makedirs(d, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.control, self.player_socket = f"{self.root}/control", f"{self.root}/native"
        self.bus_socket = f"{self.root}/bus"
        with open(f"{self.config}/pipewire/pipewire.conf.d/orvane-bench.conf", "w") as f:
            f.write("context.properties = {\n    default.clock.rate = 44100\n    default.clock.allowed-rates = [ 44100 ]\n}\n"
                    "context.objects = [\n    { factory = adapter\n        args = {\n"
                    "            factory.name = support.null-audio-sink\n"
                    f"            node.name = \"{SINK}\"\n            node.description = \"{SINK}\"\n"
                    "            media.class = Audio/Sink\n            audio.position = [ FL FR ]\n"
                    "            audio.rate = 44100\n            object.linger = true\n"
                    "            monitor.channel-volumes = true\n        }\n    }\n]\n")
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

    def pactl(self, *args):
        r = subprocess.run(["pactl", f"--server=unix:{self.control}", *args], env=self.env, capture_output=True,
                           text=True, timeout=5)
        return r.stdout if r.returncode == 0 else None

    def start(self):
        """The daemons, the sink listed, a recorder on it, then the players' socket."""
        self.daemons = [self._daemon(["pipewire"], f"{self.runtime}/pipewire-0"), self._daemon(["wireplumber"]),
                        self._daemon(["pipewire-pulse"], self.control)]
        deadline = time.monotonic() + 10
        while SINK not in (self.pactl("list", "sinks", "short") or ""):
            if time.monotonic() > deadline:
                fail("the null sink was not listed")
            time.sleep(0.01)
        # The recorder is linked by wireplumber once it is ready.
        while True:
            rec = Recorder(f"unix:{self.control}", SINK, self.env)
            give_up = time.monotonic() + 2
            while rec.total_frames() == 0 and time.monotonic() < give_up:
                time.sleep(0.005)
            if rec.total_frames():
                break
            rec.stop()
            if time.monotonic() > deadline:
                fail("parec recorded nothing")
        # The players' socket: a second name of the server's, made afresh.
        if os.path.exists(self.player_socket):
            os.unlink(self.player_socket)
        os.link(self.control, self.player_socket)
        return rec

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
