#!/usr/bin/env python3
"""Runs include_graph.py on small made-up trees: a clean one passes, and each
kind of uphill arrow fails with a line naming it."""

import os
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "include_graph.py")


def inc(*names):
    return "".join(f'#include "{n}"\n' for n in names)


# The hub holds a module, which uses the ground floor; a member file, the
# entry and a test use the hub.
CLEAN = {
    "app/player.h": inc("library/a.h"),
    "app/player.cpp": inc("app/player.h") + "TUIPlayer::TUIPlayer() {}\n",
    "app/main.cpp": inc("app/player.h") + "int main() {\n    TUIPlayer player;\n}\n",
    "system/fd.h": "",
    "system/fd.cpp": inc("system/fd.h"),
    "library/a.h": inc("system/fd.h"),
    "library/a.cpp": inc("library/a.h"),
    "library/b.h": "",
    "render/draw.cpp": inc("app/player.h", "library/b.h") + "void TUIPlayer::draw() {}\n",
    "tests/support/rig.h": inc("app/player.h"),
    "tests/unit/draw_test.cpp": inc("support/rig.h", "library/a.h"),
}

# name, files changed from CLEAN, the expected problem (None: the check passes)
CASES = [
    ("clean tree", {}, None),
    ("module header includes the hub", {"library/a.h": inc("system/fd.h", "app/player.h")},
     "library/a.h -> app/player.h"),
    ("header reaches the hub through a header", {"library/b.h": inc("library/c.h"), "library/c.h": inc("app/player.h")},
     "library/b.h -> library/c.h -> app/player.h"),
    ("a test includes a member file", {"tests/unit/draw_test.cpp": inc("render/draw.cpp")},
     "tests/unit/draw_test.cpp includes the member file render/draw.cpp"),
    ("a module's source includes the hub", {"library/a.cpp": inc("library/a.h", "app/player.h")
                                            + "void use(TUIPlayer& p) {\n    p.draw();\n}\n"},
     "library/a.cpp includes app/player.h but defines no members"),
    ("modules in a circle", {"library/a.h": inc("library/b.h"), "library/b.cpp": inc("library/b.h", "library/a.h")},
     "modules in a circle: library/a -> library/b -> library/a"),
    ("folders in a circle", {"library/a.cpp": inc("library/a.h", "render/r.h"), "render/r.h": "",
                             "render/s.cpp": inc("library/b.h")},
     "folders in a circle: library -> render -> library"),
    ("the ground floor includes the hub", {"system/fd.cpp": inc("system/fd.h", "app/player.h")},
     "the ground floor's system/fd.cpp includes app/player.h"),
]
# The ground floor includes no other folder of ours: a header there that
# includes nothing is still above it, though no circle of folders shows it.
for folder in ("app", "library", "playback", "visuals", "render"):
    CASES.append((f"the ground floor includes {folder}/",
                  {"system/fd.h": inc(f"{folder}/up.h"), f"{folder}/up.h": ""},
                  f"the ground floor's system/fd.h includes {folder}/up.h"))


def run(files):
    with tempfile.TemporaryDirectory(prefix="include-graph-") as repo:
        for path, text in files.items():
            os.makedirs(os.path.join(repo, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(repo, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, repo], capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr


failed = False
for name, changes, problem in CASES:
    status, out = run({**CLEAN, **changes})
    uphill = [line for line in out.splitlines() if line.startswith("UPHILL: ")]
    if problem is None:
        ok = status == 0 and not uphill
    else:
        ok = status == 1 and any(problem in line for line in uphill)
    if not ok:
        failed = True
        print(f"FAIL {name}: status {status}, expected {problem or 'a pass'}\n{out}")
sys.exit(1 if failed else 0)
