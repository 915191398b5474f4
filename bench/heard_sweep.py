"""What a sink heard of the sweep the sound-server benchmarks play.

The track is a sine from START_HZ rising HZ_PER_S a second that starts again
every PERIOD seconds, so any 46 ms of the recording name the moment of the
track being heard. A Recorder runs parec on a sink's monitor and keeps every
chunk's time of arrival; its readers tell what was heard when.

    sys.path.insert(0, "<repository>/bench")
    from heard_sweep import Recorder, modular, spawn, end
"""

import array
import ctypes
import os
import signal
import statistics
import subprocess
import threading

RATE, START_HZ, HZ_PER_S, PERIOD = 44100, 200.0, 60.0, 40.0
WINDOW, BLOCK, SOUND = 2048, 441, 0.01 * 32768

# The aevalsrc expression of the sweep, for make_tone in bench/common.sh.
SWEEP_EXPR = "'0.5*sin(2*PI*(200*mod(t,40)+30*mod(t,40)*mod(t,40)))'"

_libc = ctypes.CDLL(None, use_errno=True)


def _tied():
    """In the child: a group of its own, killed when the script dies."""
    os.setpgrp()
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def spawn(args, **kw):
    """A helper program that dies with the script; standard input /dev/null."""
    return subprocess.Popen(args, preexec_fn=_tied, stdin=subprocess.DEVNULL, **kw)


def end(proc):
    """Kills the program's whole group and collects it."""
    if proc and proc.poll() is None:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


def sweep_position(samples):
    """The sweep's position (modulo its period) at the last frame of the
    interleaved stereo `samples`, or None unless all of it is sound, its
    periods run evenly and both halves of it name the same moment."""
    left = samples[0::2]
    n = len(left)
    q = n // 4
    for i in range(4):
        part = left[i * q:(i + 1) * q]
        if not part or (sum(v * v for v in part) / len(part)) ** 0.5 < SOUND:
            return None
    c = [i - 1 + (-left[i - 1]) / (left[i] - left[i - 1]) for i in range(1, n) if left[i - 1] < 0 <= left[i]]
    if len(c) < 7:
        return None
    periods = [b - a for a, b in zip(c, c[1:])]
    typical = statistics.median(periods)
    if any(abs(p - typical) > 0.05 * typical for p in periods):
        return None  # a gap or a splice inside the window

    def between(a, b):
        hz = (b - a) * RATE / (c[b] - c[a])
        return (hz - START_HZ) / HZ_PER_S, (c[a] + c[b]) / 2

    last = len(c) - 1
    early, early_at = between(0, last // 2)
    late, late_at = between(last // 2, last)
    if abs((late - early) - (late_at - early_at) / RATE) > 0.03:
        return None
    whole, whole_at = between(0, last)
    return whole + (n - whole_at) / RATE


def modular(d):
    """A difference of positions, taken within half a period of zero."""
    return (d + PERIOD / 2) % PERIOD - PERIOD / 2


class Recorder:
    """parec on a sink's monitor, read as it arrives: every chunk's time of arrival is kept."""

    def __init__(self, server, sink, env):
        import time
        self._time = time
        self.data = bytearray()
        self.growth = [(time.monotonic(), 0)]
        self.lock = threading.Lock()
        self.proc = spawn(["parec", f"--server={server}", f"--device={sink}.monitor", "--raw", "--format=s16le",
                           "--rate=44100", "--channels=2", "--latency-msec=10"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 1 << 16)
            if not chunk:
                return
            with self.lock:
                self.data.extend(chunk)
                self.growth.append((self._time.monotonic(), len(self.data)))

    def frames(self, first, count):
        with self.lock:
            raw = bytes(self.data[first * 4:(first + count) * 4])
        a = array.array("h")
        a.frombytes(raw[:len(raw) // 4 * 4])
        return a

    def frames_at(self, t):
        with self.lock:
            for at, s in reversed(self.growth):
                if at <= t:
                    return s // 4
        return 0

    def arrival(self, frame):
        with self.lock:
            for at, s in self.growth:
                if s > frame * 4:
                    return at
            return self.growth[-1][0]

    def total_frames(self):
        with self.lock:
            return len(self.data) // 4

    def position_at_frame(self, end_frame):
        return sweep_position(self.frames(end_frame - WINDOW, WINDOW)) if end_frame >= WINDOW else None

    def last_heard(self, t):
        """The position last heard by `t`, looking back over silence; None when nothing was."""
        f = self.frames_at(t)
        while f >= WINDOW:
            p = self.position_at_frame(f)
            if p is not None:
                return p
            f -= BLOCK
        return None

    def first_heard_from(self, start):
        """(arrival, position) of the first sound at or after frame `start`, or None."""
        total = self.total_frames()
        f = start
        while f + BLOCK <= total:
            block = self.frames(f, BLOCK)
            if (sum(v * v for v in block[0::2]) / BLOCK) ** 0.5 >= SOUND:
                stop = f + BLOCK + WINDOW
                if stop > total:
                    return None
                p = self.position_at_frame(stop)
                if p is not None:
                    return self.arrival(f), p - (stop - f) / RATE
            f += BLOCK
        return None

    def stop(self):
        end(self.proc)
