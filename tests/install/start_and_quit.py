#!/usr/bin/env python3
"""Starts a player binary in a 121 x 26 pseudo-terminal with a fresh home,
waits for its empty-library screen, presses q and checks that it ends with
status 0 and the closing line.

usage: start_and_quit.py PLAYER HOME_DIR [MANUAL_PAGE]

With MANUAL_PAGE, the closing line the player printed must also appear there
word for word, so the page can't drift from the program."""

import errno
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time

ROWS, COLS = 26, 121
EMPTY_NOTICE = b"TUI AUDIO DIRECTORY SCAN EMPTY"
CLOSING = b"[*] Orvane pure TUI audio state closed cleanly."


def fail(message, output=b""):
    print("FAIL: " + message, file=sys.stderr)
    if output:
        print("--- output (last 2000 bytes) ---", file=sys.stderr)
        print(output[-2000:].decode("utf-8", "replace"), file=sys.stderr)
    sys.exit(1)


def describe(status):
    if os.WIFEXITED(status):
        return "exit status %d" % os.WEXITSTATUS(status)
    return "killed by signal %d" % os.WTERMSIG(status)


def main():
    if len(sys.argv) not in (3, 4):
        fail("usage: start_and_quit.py PLAYER HOME_DIR [MANUAL_PAGE]")
    player, home = sys.argv[1], sys.argv[2]
    env = {
        "HOME": home,
        "LOGNAME": "orvane-test-nobody",
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "TERM": "xterm-256color",
        "LANG": "C.UTF-8",
        "SDL_AUDIODRIVER": "dummy",
    }
    # A sanitizer build's options pass through, so its reports reach the run's logs.
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if name in os.environ:
            env[name] = os.environ[name]

    pid, master = pty.fork()
    if pid == 0:
        try:
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", ROWS, COLS, 0, 0))
            os.execve(player, [player], env)
        finally:
            os._exit(127)

    output = b""
    status = None
    try:
        closed = False

        def read_until(done, seconds):
            nonlocal output, closed
            deadline = time.monotonic() + seconds
            while not done():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                if closed:  # nothing more to read; wait for the exit itself
                    time.sleep(min(left, 0.05))
                    continue
                ready, _, _ = select.select([master], [], [], min(left, 0.1))
                if not ready:
                    continue
                try:
                    chunk = os.read(master, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:  # EIO: the child closed the terminal
                        raise
                    chunk = b""
                if not chunk:
                    closed = True
                output += chunk
            return True

        # A whole frame has been written once the next cursor-home follows it.
        if not read_until(lambda: output.count(b"\x1b[H") >= 2 and EMPTY_NOTICE in output, 20):
            fail("no empty-library screen within 20 s", output)
        os.write(master, b"q")

        def ended():
            nonlocal status
            if status is None:
                done, st = os.waitpid(pid, os.WNOHANG)
                if done:
                    status = st
            return status is not None

        read_until(lambda: CLOSING in output and ended(), 10)
        if not ended():
            fail("the player did not end within 10 s of q", output)
        read_until(lambda: closed, 1)  # whatever is left in the terminal
    finally:
        if status is None:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        os.close(master)

    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        fail("%s, expected exit status 0" % describe(status), output)
    tail = output[output.rfind(b"\x1b[?25h"):]
    if not tail.startswith(b"\x1b[?25h\x1b[0m"):
        fail("the cursor was not shown again at the end", output)
    closing_line = next((l for l in output.split(b"\n") if CLOSING in l), b"").strip(b"\r")
    if not closing_line.endswith(b"Terminal restored."):
        fail("no closing line", output)
    if not os.path.isdir(os.path.join(home, "Musics")):
        fail("~/Musics was not created in the given home")
    if len(sys.argv) == 4:
        with open(sys.argv[3], "rb") as page:
            if closing_line not in page.read():
                fail("the manual page does not quote the closing line %r" % closing_line)


if __name__ == "__main__":
    main()
