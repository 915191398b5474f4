#!/usr/bin/env bash
# The real player on a real PulseAudio daemon of the script's own (user mode,
# no default script, a null sink, a private socket and private folders),
# the sink's monitor recorded with parec. The track is a sweep whose
# frequency rises 60 Hz a second and starts again every 40 s, so any 46 ms
# of the recording name the moment of the track being heard:
#  - gaps: GAP_SECONDS of play with every core oversubscribed (four busy
#    processes per core, started and ended here): the silences at the sink,
#    how many and how long in all (goal: none);
#  - return: the daemon killed a few seconds into play and started again 3 s
#    later, RESTARTS times: from its return to sound at the sink, median and
#    worst (goal: median within 0.5 s), and where the sound resumed against
#    where it stopped (goal: within 20 ms);
#  - replug: the only sink unloaded a few seconds into play and made again
#    2 s later, the daemon up all along (a USB card unplugged and plugged in
#    again), REPLUGS times: from the sink's return to sound at it (goal:
#    within 2 s each time), where the sound resumed, and Q ending with 0;
#  - drift: DRIFT_SECONDS of play with two cores busy: the timer at each of
#    its ticks and MPRIS Position twice a second, against the heard
#    position; median and worst |difference| (goal: median within 0.1 s,
#    worst within 0.25 s);
#  - clock jumps: the same for 50 s in which the wall clock jumps an hour
#    forward, back, back and forward again every 10 s (libfaketime, the
#    monotonic clock left alone);
#  - idle: with module-suspend-on-idle (timeout=1) loaded, as a desktop's
#    server has it, IDLE_RESUMES times: play, Space to pause, the time until
#    the sink is no longer RUNNING (IDLE with the recorder on its monitor),
#    then Space: from the key to sound at the sink, median and worst (goal:
#    median within 250 ms, worst within 400 ms), where it resumed against
#    where it paused, and the longest interval between frames around it;
#    then once with the recorder gone, the time until the sink is SUSPENDED;
#  - gone: the daemon killed while the player plays, and not started again
#    for GONE_SECONDS: the player's CPU (from /proc, as a share of one core;
#    the figure for an hour is the same share, scaled) and its resident
#    memory at the start and the end.
# The daemon asks for real-time scheduling, as a desktop's does through
# rtkit, so the gaps counted are the player's and not a starved daemon's.
# Everything the script starts is killed with it.
#
#   bash bench/sound_server.sh [BUILD_DIR] [GAP_SECONDS] [DRIFT_SECONDS] [RESTARTS] [IDLE_RESUMES] [GONE_SECONDS] [REPLUGS]
# BUILD_DIR defaults to ./build of the repository, GAP_SECONDS to 120,
# DRIFT_SECONDS to 180, RESTARTS to 5, IDLE_RESUMES to 20, GONE_SECONDS to
# 60, REPLUGS to 5; a 0 leaves that part out (a DRIFT_SECONDS of 0 the clock jumps too).
# PULSE_LATENCY_MSEC, when set, is the player's too (otherwise it asks for
# its own 100 ms). PLAYER_USER=plain (the script run as root) runs the player
# as a throwaway unprivileged uid through setpriv, as a desktop user runs it:
# SDL's audio thread then stays at nice 0 instead of root's -20, and the
# player has no session bus (Position is not asked). LOAD=stress-ng makes
# the busy processes stress-ng's CPU workers instead of shell loops.
set -euo pipefail

source "$(dirname "$0")/common.sh"
resolve_build "${1:-}"
gap_seconds="${2:-120}"
drift_seconds="${3:-180}"
restarts="${4:-5}"
idle_resumes="${5:-20}"
gone_seconds="${6:-60}"
replugs="${7:-5}"
player="$(built_tool orvane)"
need_ffmpeg
for tool in pulseaudio parec pactl dbus-daemon busctl; do
  command -v "$tool" >/dev/null || { echo "sound_server: $tool is not on PATH (scripts/setup.sh all)" >&2; exit 1; }
done
faketime_lib="$(ls /usr/lib/*/faketime/libfaketimeMT.so.1 2>/dev/null | head -n 1 || true)"
[[ -n "$faketime_lib" ]] || { echo "sound_server: libfaketime is not installed (scripts/setup.sh all)" >&2; exit 1; }

work="$(mktemp -d /tmp/orvane-sound-server-XXXXXX)"
trap 'rm -rf "$work"' EXIT
longest=$(( (gap_seconds > drift_seconds ? gap_seconds : drift_seconds) + 60 ))
mkdir -p "$work/music/Musics"
# The phase of a sweep from 200 Hz rising 60 Hz a second, every 40 s anew.
make_tone "$work/music/Musics/sweep.mp3" "$longest" "'0.5*sin(2*PI*(200*mod(t,40)+30*mod(t,40)*mod(t,40)))'"

WORK="$work" FAKETIME_LIB="$faketime_lib" python3 - "$repo/scripts" "$player" "$gap_seconds" "$drift_seconds" \
  "$restarts" "$idle_resumes" "$gone_seconds" "$replugs" <<'PY'
import os, socket, statistics, subprocess, sys, time

sys.path.insert(0, sys.argv[1])
sys.path.insert(0, os.path.join(os.path.dirname(sys.argv[1]), "bench"))
from pty_player import PtyPlayer

player_bin, gap_seconds, drift_seconds, restarts = sys.argv[2], float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
idle_resumes, gone_seconds, replugs = int(sys.argv[6]), float(sys.argv[7]), int(sys.argv[8])
work, faketime_lib = os.environ["WORK"], os.environ["FAKETIME_LIB"]
# The sweep, its recorder on a sink's monitor and the helpers that die with
# the script, as the PipeWire benchmark has them too.
from heard_sweep import BLOCK, RATE, SOUND, Recorder as SinkRecorder, end, modular, spawn


def fail(msg):
    print(f"sound_server: FAILED: {msg}")
    sys.exit(1)


def as_plain_user(player):
    """A wrapper that runs `player` as a uid no account has, with no groups
    and no capabilities; the script's folders are opened to it."""
    import pwd

    def taken(uid):
        try:
            pwd.getpwuid(uid)
            return True
        except KeyError:
            return False

    if os.geteuid() != 0:
        fail("PLAYER_USER=plain needs the script to run as root")
    uid = next(u for u in range(61000, 65000) if not taken(u))
    os.chmod(work, 0o711)  # the players' socket lies below it
    for root, dirs, files in os.walk(f"{work}/music"):
        for name in [root] + [os.path.join(root, n) for n in dirs + files]:
            os.chown(name, uid, uid)
    wrapper = f"{work}/as-plain-user"
    # A preload (libfaketime) is the player's alone: loaded as root it would
    # leave the player state it can't open.
    with open(wrapper, "w") as f:
        f.write("#!/bin/sh\npreload=\"${LD_PRELOAD-}\"\n"
                f"exec env -u LD_PRELOAD -u FAKETIME_SHARED setpriv --reuid={uid} --regid={uid} --clear-groups -- "
                f"env ${{preload:+\"LD_PRELOAD=$preload\"}} {player} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    print(f"the player runs as uid {uid}, unprivileged (setpriv, no groups, no capabilities)")
    return wrapper


if os.environ.get("PLAYER_USER") == "plain":
    player_bin = as_plain_user(player_bin)


# ---- The daemon and its recorders ------------------------------------------

class Recorder(SinkRecorder):
    """parec on a sink of the script's daemon."""

    def __init__(self, server, sink):
        super().__init__(server, sink, pulse_env())

    def heard_at(self, t):
        return self.position_at_frame(self.frames_at(t))

    def silences(self, first, last):
        """The runs of silent 10 ms blocks in frames [first, last), in seconds."""
        runs, run = [], 0
        for f in range(first, last - BLOCK + 1, BLOCK):
            block = self.frames(f, BLOCK)
            if (sum(v * v for v in block[0::2]) / BLOCK) ** 0.5 < SOUND:
                run += 1
            elif run:
                runs.append(run * BLOCK / RATE)
                run = 0
        if run:
            runs.append(run * BLOCK / RATE)
        return runs


def pulse_env():
    return {"PATH": "/usr/bin:/bin", "HOME": f"{work}/pulse/home", "XDG_RUNTIME_DIR": f"{work}/pulse/runtime",
            "XDG_CONFIG_HOME": f"{work}/pulse/home/.config", "PULSE_RUNTIME_PATH": f"{work}/pulse/runtime",
            "PULSE_STATE_PATH": f"{work}/pulse/state", "PULSE_CLIENTCONFIG": f"{work}/pulse/client.conf", "LANG": "C"}


class Pulse:
    SINK = "orvane_bench_sink"

    def __init__(self):
        for d in ("home", "runtime", "state"):
            os.makedirs(f"{work}/pulse/{d}", exist_ok=True)
        with open(f"{work}/pulse/client.conf", "w") as f:
            f.write("autospawn = no\n")
        self.control = f"{work}/pulse/control"
        self.player_socket = f"{work}/pulse/native"
        self.proc = None
        self.log = open(f"{work}/pulse/pulseaudio.log", "ab")

    def start(self):
        """The daemon (afresh), a recorder on its sink, then the players'
        socket: the recorder is there first."""
        self.kill()
        # Real-time scheduling where it is allowed, as a desktop's daemon
        # gets it from rtkit: the gaps counted are the player's, not a
        # starved daemon's.
        self.proc = spawn(["pulseaudio", "-n", "--daemonize=no", "--use-pid-file=no", "--exit-idle-time=-1",
                           "--realtime=yes", "--high-priority=yes", "--no-cpu-limit=yes", "--disable-shm=yes",
                           "--log-target=stderr", "--log-level=warning",
                           "-L", f"module-null-sink sink_name={self.SINK} rate=44100 format=s16le channels=2",
                           "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.control}"],
                          stdout=subprocess.DEVNULL, stderr=self.log, env=pulse_env())
        deadline = time.monotonic() + 10
        while True:
            try:
                s = socket.socket(socket.AF_UNIX)
                s.connect(self.control)
                s.close()
                break
            except OSError:
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    fail("pulseaudio did not start; see its log:\n" + open(f"{work}/pulse/pulseaudio.log").read()[-600:])
                time.sleep(0.005)
        rec = self.record()
        self.pactl("load-module", "module-native-protocol-unix", "auth-anonymous=1", f"socket={self.player_socket}")
        return rec

    def record(self):
        rec = Recorder(f"unix:{self.control}", self.SINK)
        # A new null sink renders its first two seconds in one block; a
        # suspend and resume starts it over in the small blocks parec asks for.
        deadline = time.monotonic() + 3
        while rec.total_frames() == 0:
            if time.monotonic() > deadline:
                fail("parec recorded nothing")
            self.pactl("suspend-sink", self.SINK, "1")
            self.pactl("suspend-sink", self.SINK, "0")
            time.sleep(0.1)
        return rec

    def unplug(self):
        """The sink's module unloaded: the server kills the streams it can't move."""
        out = subprocess.run(["pactl", f"--server=unix:{self.control}", "list", "sinks"], env=pulse_env(),
                             capture_output=True, text=True, timeout=5).stdout
        at = out.find(f"Name: {self.SINK}\n")
        module = out[out.find("Owner Module: ", at) + 14:].split("\n")[0] if at >= 0 else None
        if not module:
            fail("the sink's module could not be told")
        self.pactl("unload-module", module)

    def plug(self):
        """The sink made again; when it was made."""
        self.pactl("load-module", "module-null-sink", f"sink_name={self.SINK}", "rate=44100", "format=s16le",
                   "channels=2")
        return time.monotonic()

    def pactl(self, *args):
        subprocess.run(["pactl", f"--server=unix:{self.control}", *args], env=pulse_env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5)

    def kill(self):
        end(self.proc)

    def sink_state(self):
        out = subprocess.run(["pactl", f"--server=unix:{self.control}", "list", "sinks", "short"], env=pulse_env(),
                             capture_output=True, text=True, timeout=5).stdout
        for line in out.splitlines():
            cols = line.split("\t")
            if len(cols) >= 5 and cols[1] == self.SINK:
                return cols[-1]
        return None

    def player_env(self):
        env = {"SDL_AUDIODRIVER": "pulseaudio", "PULSE_SERVER": f"unix:{self.player_socket}",
               "PULSE_CLIENTCONFIG": f"{work}/pulse/client.conf", "DBUS_SESSION_BUS_ADDRESS": bus_address}
        if "PULSE_LATENCY_MSEC" in os.environ:
            env["PULSE_LATENCY_MSEC"] = os.environ["PULSE_LATENCY_MSEC"]
        return env


def thread_ticks(pid, tid):
    """A thread's time on the CPU in nanoseconds, from schedstat: the
    clock ticks of /proc/PID/stat charge a whole tick to whatever runs at
    it, which makes a thread that wakes briefly ten times a second look
    busy on a loaded machine."""
    with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
        return int(f.read().split()[0])


def all_thread_ticks(pid):
    ticks = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            ticks[int(tid)] = thread_ticks(pid, int(tid))
        except OSError:
            pass
    return ticks


def busy(n):
    if os.environ.get("LOAD") == "stress-ng":
        return [spawn(["stress-ng", "--quiet", "--cpu", str(n)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    return [spawn(["sh", "-c", "while :; do :; done"]) for _ in range(n)]


# ---- The player -------------------------------------------------------------

def shown_elapsed(out):
    """The timer of the newest frame in the terminal's output, read in place:
    a script that copied and cleaned whole frames would fall behind under
    load, and the player would wait on its full terminal."""
    at = out.rfind(b"Time   : ")
    if at < 0:
        return None
    at += 9
    if out[at:at + 2] == b"\x1b[":
        at = out.find(b"m", at) + 1  # the timer's colour
    t = out[at:at + 5]
    try:
        return int(t[:2]) * 60 + int(t[3:5]) if t[2:3] == b":" else None
    except ValueError:
        return None


class Watch:
    """Pumps the player's terminal, noting each tick of its timer, and asks
    for Position every `position_every` seconds without ever blocking the
    terminal."""

    def __init__(self, p, position_every=None):
        self.p, self.every = p, position_every
        self.ticks = []      # (arrival, seconds shown)
        self.positions = []  # (asked, answered, seconds)
        self.frames_seen = len(p.frame_times)
        self.shown = None
        self.client = None
        self.next_ask = time.monotonic() + (position_every or 0)
        self.longest_look = 0.0  # the longest this script went without reading the terminal

    def run(self, seconds, until=None):
        end_at = time.monotonic() + seconds
        last = time.monotonic()
        while time.monotonic() < end_at:
            self.p.pump(0.002)
            now = time.monotonic()
            self.longest_look, last = max(self.longest_look, now - last), now
            if len(self.p.frame_times) != self.frames_seen:
                self.frames_seen = len(self.p.frame_times)
                s = shown_elapsed(self.p.out)
                if s is not None and self.shown is not None and s == self.shown + 1:
                    self.ticks.append((now, s))
                self.shown = s
            if self.every:
                self._position(now)
            if until and until():
                return True
        return False

    def _position(self, now):
        if self.client is None and now >= self.next_ask:
            self.client = (now, subprocess.Popen(
                ["busctl", "--user", "get-property", "org.mpris.MediaPlayer2.orvane", "/org/mpris/MediaPlayer2",
                 "org.mpris.MediaPlayer2.Player", "Position"],
                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus_address)))
            self.next_ask = now + self.every
        elif self.client is not None and self.client[1].poll() is not None:
            asked, proc = self.client
            out = proc.stdout.read().decode()
            if proc.returncode == 0 and out.startswith("x "):
                self.positions.append((asked, now, int(out.split()[1]) / 1e6))
            self.client = None


def start_playing(pulse, extra_env=None):
    env = pulse.player_env()
    env.update(extra_env or {})
    p = PtyPlayer(player_bin, f"{work}/music", env=env)
    if p.wait_frame(lambda f: b"Track  : sweep" in f, since=0, timeout=30) is None:
        p.kill()
        fail("no dashboard")
    p.send(b" ")
    if p.wait_frame(lambda f: b"[PLAYING]" in f, timeout=10) is None:
        p.kill()
        fail("Space did not start playback")
    return p


def wait_sound(p, rec, start_frame, timeout=15):
    found = [None]

    def look():
        found[0] = rec.first_heard_from(start_frame)
        return found[0] is not None

    w = Watch(p)
    w.run(timeout, until=look)
    return found[0]


def differences(watch, rec):
    """|shown - heard| at each tick of the timer and each Position; a tick
    arrives within a frame of the moment the position passed it."""
    ticks, positions = [], []
    for at, s in watch.ticks:
        h = rec.heard_at(at)
        if h is not None:
            ticks.append(abs(modular(s - h)))
    for asked, answered, s in watch.positions:
        h = rec.heard_at((asked + answered) / 2)
        if h is not None:
            positions.append(abs(modular(s - h)))
    return ticks, positions


def describe(values):
    return f"median {statistics.median(values):.3f} s, worst {max(values):.3f} s ({len(values)})" if values else "none"


def verdict(ok):
    return "MET" if ok else "MISSED"


def report_timer(watch, rec, what, name):
    """The timer and Position against what the sink heard, and the verdict:
    median within 0.1 s and worst within 0.25 s."""
    ticks, positions = differences(watch, rec)
    rec.stop()
    print(f"{what}, at each tick: {describe(ticks)}; Position: {describe(positions)}")
    both = ticks + positions
    if not both:
        print(f"{name}: nothing to compare MISSED")
        return
    ok = statistics.median(both) <= 0.1 and max(both) <= 0.25
    print(f"{name}: median {statistics.median(both):.3f} s, worst {max(both):.3f} s "
          f"(goal median <= 0.1 s, worst <= 0.25 s) {verdict(ok)}")


daemon = spawn(["dbus-daemon", "--session", "--nofork", "--print-address"], stdout=subprocess.PIPE,
               stderr=subprocess.DEVNULL, text=True)
bus_address = daemon.stdout.readline().strip()
pulse = Pulse()
load = []
try:
    cores = os.cpu_count() or 1

    if gap_seconds > 0:
        # Gaps with every core oversubscribed.
        rec = pulse.start()
        with start_playing(pulse) as p:
            first = wait_sound(p, rec, 0)
            if first is None:
                fail("no sound at the sink")
            Watch(p).run(2)
            load = busy(4 * cores)
            from_frame = rec.total_frames()
            loaded_from = time.monotonic()
            w = Watch(p)
            w.run(gap_seconds)
            frame_gap = p.max_frame_gap(loaded_from)
            to_frame = rec.total_frames()
            for proc in load:
                end(proc)
            load = []
            p.quit()
        gaps = rec.silences(from_frame, to_frame)
        rec.stop()
        print(f"gaps at the sink over {gap_seconds:.0f} s with {4 * cores} busy processes on {cores} cores: {len(gaps)}, "
              f"{sum(gaps):.2f} s of silence in all" + (f", longest {max(gaps) * 1000:.0f} ms" if gaps else ""))
        # The timer is not compared here: this script and parec are slowed by
        # the load too, so what they see arrives late.
        print(f"  meanwhile the longest interval between frames {frame_gap * 1000:.0f} ms "
              f"(this script's own longest look away from the terminal {w.longest_look * 1000:.0f} ms)")
        print(f"GAPS UNDER LOAD: {len(gaps)} (goal 0) {verdict(not gaps)}")

    if restarts > 0:
        # The daemon killed and back.
        rec = pulse.start()
        returns, resumes = [], []
        with start_playing(pulse) as p:
            for i in range(restarts):
                Watch(p).run(4)
                stopped = rec.last_heard(time.monotonic())
                pulse.kill()
                rec.stop()
                Watch(p).run(3)
                rec = pulse.start()
                back = time.monotonic()
                heard = wait_sound(p, rec, 0)
                if stopped is None or heard is None:
                    fail(f"restart {i + 1}: {'nothing heard before' if stopped is None else 'no sound came back'}")
                returns.append(heard[0] - back)
                resumes.append(modular(heard[1] - stopped))
            p.quit()
        rec.stop()
        print(f"from the server's return to sound at the sink: {', '.join(f'{r:.2f}' for r in returns)} s; "
              f"median {statistics.median(returns):.2f} s")
        print(f"where the sound resumed against where it stopped: {', '.join(f'{r:+.3f}' for r in resumes)} s")
        print(f"RETURN TO SOUND: median {statistics.median(returns):.2f} s (goal <= 0.5 s) "
              f"{verdict(statistics.median(returns) <= 0.5)}")
        print(f"RESUME POSITION: worst {max(abs(r) for r in resumes):.3f} s (goal <= 0.02 s) "
              f"{verdict(max(abs(r) for r in resumes) <= 0.02)}")

    if replugs > 0:
        # The only sink unloaded and made again 2 s later, the daemon up all
        # along, as a USB card unplugged and plugged in again. The recorder
        # starts on the new sink a few tens of milliseconds after it is
        # made, so a sound back sooner counts from then.
        rec = pulse.start()
        returns, resumes = [], []
        with start_playing(pulse) as p:
            for i in range(replugs):
                Watch(p).run(4)
                stopped = rec.last_heard(time.monotonic())
                pulse.unplug()
                rec.stop()
                Watch(p).run(2)
                back = pulse.plug()
                rec = pulse.record()
                heard = wait_sound(p, rec, 0)
                if stopped is None or heard is None:
                    fail(f"replug {i + 1}: {'nothing heard before' if stopped is None else 'no sound came back'}")
                returns.append(heard[0] - back)
                resumes.append(modular(heard[1] - stopped))
            if p.quit() != 0:
                fail("Q after the replugs did not end the player with status 0")
        rec.stop()
        print(f"from the sink's return to sound at the sink: {', '.join(f'{r:.2f}' for r in returns)} s; "
              f"median {statistics.median(returns):.2f} s")
        print(f"where the sound resumed against where it stopped: {', '.join(f'{r:+.3f}' for r in resumes)} s")
        print(f"SINK RETURN TO SOUND: worst {max(returns):.2f} s (goal <= 2 s) {verdict(max(returns) <= 2)}")

    if drift_seconds > 0:
        # The timer against the sound, two cores busy.
        rec = pulse.start()
        with start_playing(pulse) as p:
            if wait_sound(p, rec, 0) is None:
                fail("no sound at the sink")
            load = busy(2)
            w = Watch(p, position_every=0.5)
            w.run(drift_seconds)
            for proc in load:
                end(proc)
            load = []
            p.quit()
        report_timer(w, rec, f"the timer against the heard position over {drift_seconds:.0f} s with two cores busy",
                     "TIMER AGAINST SOUND")

        # Wall-clock jumps.
        stamp = f"{work}/faketime"

        def set_offset(offset):
            with open(stamp + ".new", "w") as f:
                f.write(offset + "\n")
            os.rename(stamp + ".new", stamp)

        set_offset("+0")
        rec = pulse.start()
        jump_env = {"LD_PRELOAD": faketime_lib, "FAKETIME_TIMESTAMP_FILE": stamp, "FAKETIME_NO_CACHE": "1",
                    "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        with start_playing(pulse, jump_env) as p:
            if wait_sound(p, rec, 0) is None:
                fail("no sound at the sink")
            w = Watch(p, position_every=0.5)
            for offset in ("+3600", "+0", "-3600", "+0", "+0"):
                w.run(10)
                set_offset(offset)
            p.quit()
        report_timer(w, rec, "the same across wall-clock jumps of an hour forward, back, back and forward",
                     "TIMER AGAINST SOUND ACROSS CLOCK JUMPS")
    if idle_resumes > 0:
        # The output let go while paused, and Space.
        rec = pulse.start()
        pulse.pactl("load-module", "module-suspend-on-idle", "timeout=1")

        def wait_state(p, want, timeout):
            """Seconds until the sink's state is one `want` accepts, looked at every 100 ms; None if never."""
            start = time.monotonic()
            seen = [None]

            def look():
                if time.monotonic() - look.last < 0.1:
                    return False
                look.last = time.monotonic()
                seen[0] = pulse.sink_state()
                return want(seen[0])
            look.last = 0.0
            ok = Watch(p).run(timeout, until=look)
            return (time.monotonic() - start if ok else None), seen[0]

        to_sound, resumed_at, to_idle, frame_gaps = [], [], [], []
        with start_playing(pulse) as p:
            if wait_sound(p, rec, 0) is None:
                fail("no sound at the sink")
            for i in range(idle_resumes):
                Watch(p).run(1.5)
                p.send(b" ")
                paused = time.monotonic()
                if p.wait_frame(lambda f: b"[PAUSED]" in f, timeout=5) is None:
                    fail("Space did not pause")
                idle_after, state = wait_state(p, lambda st: st != "RUNNING", 10)
                if idle_after is None:
                    fail(f"pause {i + 1}: the sink stayed {state}")
                to_idle.append((idle_after, state))
                stopped = rec.last_heard(time.monotonic())  # what was sent before the pause has played out
                Watch(p).run(0.5)
                pressed = time.monotonic()
                p.send(b" ")
                heard = wait_sound(p, rec, rec.frames_at(pressed), timeout=5)
                if heard is None or stopped is None:
                    fail(f"resume {i + 1}: {'nothing heard before' if stopped is None else 'no sound came back'}")
                Watch(p).run(0.3)
                frame_gaps.append(p.max_frame_gap(pressed - 0.5))
                to_sound.append(heard[0] - pressed)
                resumed_at.append(modular(heard[1] - stopped))
            # Without a recorder the sink suspends.
            rec.stop()
            Watch(p).run(1)
            p.send(b" ")
            p.wait_frame(lambda f: b"[PAUSED]" in f, timeout=5)
            suspended_after, last_state = wait_state(p, lambda st: st == "SUSPENDED", 10)
            p.quit()
        print("sink after a pause (recorder on its monitor): " +
              ", ".join(f"{st} {t:.1f} s" for t, st in to_idle) + " after Space")
        print(f"the same with no recorder: {last_state} "
              f"{'%.1f s after Space' % suspended_after if suspended_after is not None else 'never within 10 s'}")
        print(f"Space after the output was let go to sound at the sink: {describe(to_sound)}")
        print(f"  where it resumed against where it paused: {', '.join(f'{r:+.3f}' for r in resumed_at)} s")
        print(f"  the longest interval between frames around it: {describe(frame_gaps)}")
        print(f"IDLE RELEASE: worst {max(t for t, _ in to_idle):.1f} s to a sink no longer RUNNING (goal <= 8 s) "
              f"{verdict(max(t for t, _ in to_idle) <= 8 and suspended_after is not None)}")
        print(f"SPACE AFTER IDLE: median {statistics.median(to_sound) * 1000:.0f} ms, worst {max(to_sound) * 1000:.0f} ms "
              f"(goal median <= 250 ms, worst <= 400 ms) "
              f"{verdict(statistics.median(to_sound) <= 0.25 and max(to_sound) <= 0.4)}")

    if gone_seconds > 0:
        # A server that does not come back.
        rec = pulse.start()
        with start_playing(pulse) as p:
            if wait_sound(p, rec, 0) is None:
                fail("no sound at the sink")
            Watch(p).run(2)
            pulse.kill()
            rec.stop()
            Watch(p).run(3)  # noticed, and its device closed
            rss_from = p.status_kb("VmRSS")
            threads_from, since = all_thread_ticks(p.pid), time.monotonic()
            Watch(p).run(gone_seconds)
            threads_to, until = all_thread_ticks(p.pid), time.monotonic()
            rss_to = p.status_kb("VmRSS")
            p.quit()
        span = until - since
        used = {tid: threads_to[tid] - threads_from.get(tid, 0) for tid in threads_to}
        share = sum(used.values()) / 1e9 / span * 100
        others = sum(v for tid, v in used.items() if tid != p.pid) / 1e9 / span * 100
        print(f"the server gone for {span:.0f} s: the player's CPU {share:.2f} % of one core, of it "
              f"{others:.2f} % outside the frame loop (the device's thread waiting for the server); "
              f"measured over {span:.0f} s, an hour being the same share; VmRSS {rss_from} kB then {rss_to} kB")
        print("  per thread (ms on the CPU): " + ", ".join(
            f"{tid}{' (main)' if tid == p.pid else ''} {used[tid] / 1e6:.1f}" for tid in sorted(used)))
        print(f"SERVER GONE: waiting for it {others:.2f} % of one core, memory {rss_to - rss_from:+d} kB "
              f"(goal <= 0.5 %, flat) {verdict(others <= 0.5 and rss_to - rss_from <= 512)}")
finally:
    for proc in load:
        end(proc)
    pulse.kill()
    end(daemon)
PY
