"""Runs the built player in a 121 x 26 pseudo-terminal and reads its frames.

The one driver for every script that starts the player: the benchmarks, the
README picture and the install test. Import it with

    sys.path.insert(0, "<repository>/scripts")
    from pty_player import PtyPlayer

    with PtyPlayer(player, home, audio_out=raw_path) as p:
        p.wait_for(lambda: b"Track  :" in p.last_frame(), 30)
        p.send(b" ")
        ...
        status = p.quit()

The player gets a clean environment: HOME, a LOGNAME that names no real user
(so no /home/<name>/Music is picked up), PATH, TERM and a UTF-8 locale, the
audio driver (SDL's disk driver writing to `audio_out`, else its dummy
driver), the sanitizer options of a sanitizer build, and whatever `env` adds.
"""

import errno
import fcntl
import os
import pty
import re
import select
import signal
import struct
import termios
import time

ROWS, COLS = 26, 121
CURSOR_HOME = b"\x1b[H"
SGR = re.compile(rb"\x1b\[[0-9;]*m")
LAST_LINE_CORNER = "╯".encode()  # the bottom right corner closes both screens
PASSED_THROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "DBUS_SESSION_BUS_ADDRESS")


def strip_sgr(data):
    return SGR.sub(b"", data)


class PtyPlayer:
    def __init__(self, player, home, path=None, audio_out=None, env=None, logname="orvane-bench-nobody"):
        full_env = {
            "HOME": home,
            "LOGNAME": logname,
            "PATH": os.environ.get("PATH", "/usr/bin:/bin") if path is None else path,
            "TERM": "xterm-256color",
            "LANG": "C.UTF-8",
        }
        if audio_out is not None:
            full_env.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=audio_out)
        else:
            full_env["SDL_AUDIODRIVER"] = "dummy"
        for name in PASSED_THROUGH:
            if name in os.environ:
                full_env[name] = os.environ[name]
        full_env.update(env or {})

        self.out = bytearray()
        self.frame_times = []  # monotonic time at which each cursor-home was read
        self.exit_status = None
        self._scanned = 0
        self._closed = False
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
                os.execve(player, [player], full_env)
            finally:
                os._exit(127)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.kill()
        os.close(self.fd)

    # Reading

    def pump(self, timeout=0.0):
        """Reads what the terminal holds, waiting at most `timeout` seconds for it."""
        if not self._closed:
            ready, _, _ = select.select([self.fd], [], [], timeout)
            if ready:
                try:
                    chunk = os.read(self.fd, 1 << 16)
                except OSError as e:
                    if e.errno != errno.EIO:  # EIO: the player closed the terminal
                        raise
                    chunk = b""
                if chunk:
                    self.out.extend(chunk)
                    self._note_frames(time.monotonic())
                else:
                    self._closed = True
        elif timeout:
            time.sleep(timeout)
        self.exited()

    def _note_frames(self, now):
        while True:
            at = self.out.find(CURSOR_HOME, self._scanned)
            if at < 0:
                self._scanned = max(self._scanned, len(self.out) - len(CURSOR_HOME) + 1)
                return
            self.frame_times.append(now)
            self._scanned = at + len(CURSOR_HOME)

    def pump_for(self, seconds):
        end = time.monotonic() + seconds
        while (left := end - time.monotonic()) > 0:
            self.pump(min(0.01, left))

    def wait_for(self, predicate, timeout):
        """Pumps until `predicate()` holds; the monotonic time it did, or None."""
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                return None
            self.pump(0.002)
        return time.monotonic()

    def mark(self):
        """A position in the output, for frames() and wait_frame()."""
        return len(self.out)

    def frames(self, since=0, colours=False):
        """The complete frames written after output position `since`."""
        parts = bytes(self.out[since:]).split(CURSOR_HOME)
        whole = [p for p in parts[1:-1]]
        if len(parts) > 1 and LAST_LINE_CORNER in parts[-1]:
            whole.append(parts[-1])
        return whole if colours else [strip_sgr(p) for p in whole]

    def last_frame(self, colours=False):
        frames = self.frames(max(0, len(self.out) - 64 * 1024), colours)
        return frames[-1] if frames else b""

    def wait_frame(self, predicate, since=None, timeout=10):
        """The monotonic time at which a complete frame written after `since`
        (default: now) first satisfied `predicate(frame)`, or None."""
        since = self.mark() if since is None else since
        deadline = time.monotonic() + timeout
        seen = 0
        while time.monotonic() < deadline:
            frames = self.frames(since)
            for f in frames[seen:]:
                if predicate(f):
                    return time.monotonic()
            seen = len(frames)
            self.pump(0.002)
        return None

    def max_frame_gap(self, start, end=None):
        """The longest interval, in seconds, between frames read from monotonic
        time `start` to `end` (default: now)."""
        end = time.monotonic() if end is None else end
        times = [t for t in self.frame_times if start <= t <= end]
        return max((b - a for a, b in zip(times, times[1:])), default=None)

    # Writing

    def send(self, keys):
        os.write(self.fd, keys)

    # The process

    def exited(self):
        if self.exit_status is None:
            done, status = os.waitpid(self.pid, os.WNOHANG)
            if done:
                self.exit_status = status
        return self.exit_status is not None

    def quit(self, timeout=10):
        """Presses q and waits for the end; the exit status, or None."""
        self.send(b"q")
        self.wait_for(self.exited, timeout)
        self.pump(0.05)
        return self.exit_status

    def kill(self):
        if not self.exited():
            os.kill(self.pid, signal.SIGKILL)
            _, self.exit_status = os.waitpid(self.pid, 0)

    def cpu_ticks(self):
        """User plus system clock ticks of the player so far."""
        return _stat_ticks(self.pid)

    def children_ticks(self):
        """User plus system clock ticks of the player's live children (its decoders)."""
        total = 0
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    with open(f"/proc/{entry}/stat") as f:
                        fields = f.read().rsplit(")", 1)[1].split()
                except OSError:
                    continue
                if int(fields[1]) == self.pid:
                    total += int(fields[11]) + int(fields[12])
        return total

    def status_kb(self, field):
        """A kB figure of /proc/PID/status, such as VmHWM."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)


def _stat_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


CLOCK_TICKS_PER_SECOND = os.sysconf("SC_CLK_TCK")
