#!/usr/bin/env python3
"""Prints the include graph of the player's folders and fails where an arrow
runs uphill.

usage: include_graph.py [REPOSITORY]

A module is a header with the source file of the same name. A source file
that includes app/player.h defines members of the player: it sits on top,
and nothing includes it. Below the player's header come the subsystems'
modules, and at the bottom the operating-system plumbing they share. The
check fails when
  - modules include each other in a circle;
  - a module other than a member file includes app/player.h;
  - the folders of the modules (members and app/player.h left out) include
    each other in a circle."""

import os
import re
import sys
from collections import defaultdict

FOLDERS = ("app", "library", "playback", "visuals", "render")
HUB = "app/player.h"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def sources(repo):
    for folder in FOLDERS:
        for name in sorted(os.listdir(os.path.join(repo, folder))):
            if name.endswith((".h", ".cpp")):
                yield f"{folder}/{name}"


def module_of(path):
    return path.rsplit(".", 1)[0]


def find_cycle(graph):
    """One circle in `graph` (node -> set of nodes), or None."""
    state = {}

    def visit(node, trail):
        state[node] = "open"
        trail.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return trail[trail.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt, trail)
                if found:
                    return found
        state[node] = "done"
        trail.pop()
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    includes = {}
    for path in sources(repo):
        with open(os.path.join(repo, path), encoding="utf-8") as f:
            includes[path] = [i for i in INCLUDE.findall(f.read()) if i.split("/")[0] in FOLDERS]

    members = {p for p, inc in includes.items() if p.endswith(".cpp") and HUB in inc and p != "app/player.cpp"}
    problems = []

    modules = defaultdict(set)
    for path, inc in includes.items():
        for target in inc:
            if module_of(target) != module_of(path):
                modules[module_of(path)].add(module_of(target))
    cycle = find_cycle(modules)
    if cycle:
        problems.append("modules in a circle: " + " -> ".join(cycle))

    for path, inc in includes.items():
        if HUB in inc and path not in members and module_of(path) != module_of(HUB):
            problems.append(f"{path} includes {HUB} but defines no members of the player")
    for path in members:
        header = module_of(path) + ".h"
        users = [p for p, inc in includes.items() if header in inc]
        if header in includes and users:
            problems.append(f"{header} sits beside member definitions yet {', '.join(users)} include it")

    folders = defaultdict(set)
    for path, inc in includes.items():
        if path in members or path == HUB or module_of(path) == module_of(HUB):
            continue
        for target in inc:
            a, b = path.split("/")[0], target.split("/")[0]
            if a != b and target != HUB:
                folders[a].add(b)
    cycle = find_cycle(folders)
    if cycle:
        problems.append("folders in a circle: " + " -> ".join(cycle))

    print(f"{HUB}: included by the member definitions in " +
          ", ".join(sorted({m.split('/')[0] + '/' for m in members})))
    for folder in FOLDERS:
        below = sorted(folders.get(folder, ()))
        print(f"{folder}/ -> {', '.join(f + '/' for f in below) if below else '(nothing)'}")
    for problem in problems:
        print("UPHILL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
