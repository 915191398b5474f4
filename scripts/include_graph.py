#!/usr/bin/env python3
"""Prints the include graph of the player's folders and fails where an arrow
runs uphill.

usage: include_graph.py [REPOSITORY]

The player is one class whose members are defined across the folders. From
the top down:
  - member files: the .cpp files that define members of TUIPlayer (a line at
    file scope beginning `... TUIPlayer::name(`), and app/player.cpp; the
    drivers: tests/, bench/ and the file that defines main(). Nothing
    includes a member file; only these include app/player.h;
  - app/player.h, the hub: it includes the modules it holds;
  - the modules: every other header with the source of the same name, in
    folders that run downhill to system/, the ground floor: the
    operating-system plumbing and the text filter that every folder may use.
The check fails when
  - a module's header includes app/player.h, directly or through headers;
  - any file (tests/ and bench/ too) includes a member file;
  - a file that is neither a member file nor a driver includes app/player.h;
  - modules, or folders, include each other in a circle;
  - a file in system/ includes a file of any other folder of ours: this rule
    holds between plain folders, member files and the hub counted as theirs."""

import os
import re
import sys
from collections import defaultdict

FOLDERS = ("app", "library", "playback", "visuals", "render", "system")
GROUND = "system"
DRIVER_FOLDERS = ("tests", "bench")
HUB = "app/player.h"
HUB_SOURCE = "app/player.cpp"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
# A definition starts at file scope: not indented, not a comment or directive.
DEFINES_MEMBER = re.compile(r"^(?![\s/#*]).*\bTUIPlayer::~?\w+\s*\(", re.M)
DEFINES_MAIN = re.compile(r"^int\s+main\s*\(", re.M)
MEMBER_RULE = ("the .cpp files with a line at file scope beginning `... TUIPlayer::name(`, "
               f"and {HUB_SOURCE}")


def sources(repo):
    for top in FOLDERS + DRIVER_FOLDERS:
        for root, dirs, files in os.walk(os.path.join(repo, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(root, name), repo).replace(os.sep, "/")


def resolve(path, name, known):
    """The repository path an include names: beside the file, from the root,
    or from tests/ (where the tests' support headers are named from)."""
    for candidate in (os.path.join(os.path.dirname(path), name), name, os.path.join("tests", name)):
        candidate = os.path.normpath(candidate).replace(os.sep, "/")
        if candidate in known:
            return candidate
    return None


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


def hub_path(includes, header):
    """The chain of headers by which `header` reaches the hub, or None."""
    seen = set()

    def walk(node):
        seen.add(node)
        for target in includes.get(node, ()):
            if target == HUB:
                return [node, HUB]
            if target.endswith(".h") and target not in seen:
                found = walk(target)
                if found:
                    return [node] + found
        return None

    return walk(header)


def brief(paths):
    """`a/{x,y}.cpp b/z.cpp`: a list of files kept to one short line."""
    by_folder = defaultdict(list)
    for p in sorted(paths):
        folder, name = p.rsplit("/", 1)
        by_folder[folder].append(name.rsplit(".", 1)[0])
    return " ".join(f"{f}/{{{','.join(n)}}}.cpp" if len(n) > 1 else f"{f}/{n[0]}.cpp"
                    for f, n in by_folder.items())


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    texts = {}
    for path in sources(repo):
        with open(os.path.join(repo, path), encoding="utf-8") as f:
            texts[path] = f.read()
    includes = {p: [t for t in (resolve(p, i, texts) for i in INCLUDE.findall(text)) if t]
                for p, text in texts.items()}

    def in_player(p):
        return p.split("/")[0] in FOLDERS

    members = {p for p, text in texts.items()
               if in_player(p) and p.endswith(".cpp") and (p == HUB_SOURCE or DEFINES_MEMBER.search(text))}
    entries = {p for p, text in texts.items() if in_player(p) and DEFINES_MAIN.search(text)}
    problems = []

    for path, inc in includes.items():
        for target in inc:
            if target in members:
                problems.append(f"{path} includes the member file {target}")
        if HUB in inc and path not in members | entries and in_player(path) and not path.endswith(".h"):
            problems.append(f"{path} includes {HUB} but defines no members of the player")
    for path in sorted(includes):
        if in_player(path) and path.endswith(".h") and path != HUB:
            chain = hub_path(includes, path)
            if chain:
                problems.append("a module's header reaches the hub: " + " -> ".join(chain))

    for path in sorted(includes):
        if path.split("/")[0] == GROUND:
            for target in includes[path]:
                if target.split("/")[0] != GROUND:
                    problems.append(f"the ground floor's {path} includes {target}")

    # Within the player's folders, the hub, each member file and the entry
    # are nodes of their own; everything else groups into modules, then folders.
    def module_of(path):
        return path if path == HUB or path in members | entries else path.rsplit(".", 1)[0]

    def folder_of(path):
        return path if path == HUB or path in members | entries else path.split("/")[0]

    modules, folders = defaultdict(set), defaultdict(set)
    for path, inc in includes.items():
        if not in_player(path):
            continue
        for target in inc:
            if not in_player(target):
                continue
            if module_of(target) != module_of(path):
                modules[module_of(path)].add(module_of(target))
            if folder_of(target) != folder_of(path):
                folders[folder_of(path)].add(folder_of(target))
    for kind, graph in (("modules", modules), ("folders", folders)):
        cycle = find_cycle(graph)
        if cycle:
            problems.append(f"{kind} in a circle: " + " -> ".join(cycle))

    print(f"member files ({MEMBER_RULE}): {brief(members)}")
    print(f"drivers, which may include {HUB} too: tests/, bench/, and the file defining main(): "
          + (", ".join(sorted(entries)) or "(none)"))
    hub_users = sorted({m.split("/")[0] + "/" for m in members})
    hub_below = sorted(f + "/" for f in folders.get(HUB, ()) if f in FOLDERS)
    print(f"{HUB}: included by member files in {', '.join(hub_users) or '(none)'}; "
          f"includes {', '.join(hub_below) or '(nothing)'}")
    for folder in FOLDERS:
        below = sorted(f + "/" for f in folders.get(folder, ()) if f in FOLDERS)
        print(f"{folder}/ -> {', '.join(below) if below else '(nothing)'}")
    for problem in problems:
        print("UPHILL: " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
