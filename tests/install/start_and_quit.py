#!/usr/bin/env python3
"""Starts a player binary in a 121 x 26 pseudo-terminal with a fresh home,
waits for its empty-library screen, presses q and checks that it ends with
status 0 and the closing line.

usage: start_and_quit.py PLAYER HOME_DIR [MANUAL_PAGE]

With MANUAL_PAGE, the closing line the player printed must also appear there
word for word, so the page can't drift from the program."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from pty_player import PtyPlayer  # noqa: E402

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
    with PtyPlayer(player, home, logname="orvane-test-nobody") as p:
        # A whole frame has been written once the next cursor-home follows it.
        if p.wait_for(lambda: len(p.frame_times) >= 2 and EMPTY_NOTICE in p.out, 20) is None:
            fail("no empty-library screen within 20 s", bytes(p.out))
        status = p.quit()
        if status is None:
            fail("the player did not end within 10 s of q", bytes(p.out))
        p.pump_for(0.2)  # whatever is left in the terminal
        output = bytes(p.out)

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
