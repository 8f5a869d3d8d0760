#!/usr/bin/env python3
"""Checks every `#include "..."` of msgpeer's sources against its layers.

usage: layers.py [ROOT]   (ROOT: the repository, default: this script's parent)

A link catches a call that runs against the layers, but not a header
included against them: this check reads the include lines themselves. It
fails, naming file, line and both layers, for an include that runs back up
the layers or sideways where that is not allowed, for one of a file outside
every layer, and for a circle of includes. Exit status 0 when the tree is
clean, 1 otherwise. Python 3's standard library only.
"""

import os
import re
import subprocess
import sys

# msgpeer's layers, lowest first: (name, the paths that belong to it, the
# layers it may include besides itself). What a layer may include is the
# closure of this list, so each row names only the layers right below it.
# A path ending in "/" is a folder (its tests/ folder included); the longest
# path that matches a file decides its layer.
LAYERS = [
    ("platform", ["platform/"], []),
    ("message", ["message/"], ["platform"]),
    ("common", ["msgpeer/common/"], ["message"]),
    ("sql", ["msgpeer/sql/"], ["common"]),
    ("backend", ["msgpeer/backend/"], ["sql"]),
    # The two backends know nothing of each other.
    ("postgres", ["msgpeer/postgres/"], ["backend"]),
    ("sqlite", ["msgpeer/sqlite/"], ["backend"]),
    # What serve's core and its loop know of the backends: the interface, no
    # backend by name.
    ("serve/backends.h", ["msgpeer/serve/backends.h"], ["backend"]),
    ("serve/core", ["msgpeer/serve/core/"], ["serve/backends.h"]),
    ("serve/io", ["msgpeer/serve/io/"], ["serve/core"]),
    ("serve", ["msgpeer/serve/"], ["serve/io"]),
    # The client end uses the bottom layers alone.
    ("query", ["msgpeer/query/"], ["sql"]),
    # The command line also starts a backend's worker process.
    ("main", ["msgpeer/main.cpp"], ["serve", "query", "postgres", "sqlite"]),
    ("tests", ["msgpeer/tests/"], ["main"]),
]

# Single files that may include more than their layer: the one serve file
# that names the backends.
FILE_RIGHTS = {
    "msgpeer/serve/backends.cpp": ["postgres", "sqlite"],
}

# Includes against the layers that the tree still holds, each by name, to be
# deleted as the code that needs them moves: (file, included file).
KNOWN = [
]

# The sources read: every tracked file of these folders with these endings.
CHECKED = ("msgpeer/",)
SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc")

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def closure(layers):
    """name -> the set of layers it may include (itself among them), or
    raises ValueError for a row that names an unknown layer or a circle in
    the table itself."""
    uses = {name: list(below) for name, _, below in layers}
    for name, below in uses.items():
        for b in below:
            if b not in uses:
                raise ValueError("layer %s uses unknown layer %s" % (name, b))
    result = {}

    def reach(name, path):
        if name in path:
            raise ValueError("the table of layers has a circle: " +
                             " -> ".join(path[path.index(name):] + [name]))
        if name not in result:
            got = {name}
            for b in uses[name]:
                got |= reach(b, path + [name])
            result[name] = got
        return result[name]

    for name in uses:
        reach(name, [])
    return result


def layer_of(path, layers):
    """The layer of a repository path, or None when it is in none."""
    best, best_len = None, -1
    for name, paths, _ in layers:
        for p in paths:
            hit = path.startswith(p) if p.endswith("/") else path == p
            if hit and len(p) > best_len:
                best, best_len = name, len(p)
    return best


def resolve(including, target, files):
    """The repository path that `#include "target"` in file `including`
    names, as the compiler finds it (the including file's folder first,
    then the repository's root, which is the one include folder); None for
    a header from outside the repository."""
    here = os.path.normpath(os.path.join(os.path.dirname(including), target))
    if here in files:
        return here
    top = os.path.normpath(target)
    if top in files:
        return top
    return None


def read_includes(root, path):
    """(line number, included text) of each quoted include of a file."""
    out = []
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                out.append((number, m.group(1)))
    return out


def check(sources, files, layers=LAYERS, file_rights=FILE_RIGHTS, known=KNOWN):
    """Checks the includes of `sources` (path -> [(line, included text)]),
    where `files` is the set of every path in the repository. Returns
    (faults, unused known exceptions), each a list of text lines."""
    may = closure(layers)
    known_left = set(known)
    faults = []
    graph = {}
    for path in sorted(sources):
        mine = layer_of(path, layers)
        edges = graph.setdefault(path, [])
        for number, target in sources[path]:
            found = resolve(path, target, files)
            if found is None:
                continue
            edges.append((number, found))
            theirs = layer_of(found, layers)
            if mine is None:
                verdict = "%s is in no layer" % path
            elif theirs is None:
                verdict = "%s (%s) includes %s, which is in no layer" % (mine, path, found)
            else:
                allowed = set(may[mine])
                for extra in file_rights.get(path, []):
                    allowed |= may[extra]
                if theirs in allowed:
                    continue
                way = "back up the layers" if mine in may[theirs] else "sideways, not allowed"
                verdict = "%s includes %s: %s" % (mine, theirs, way)
            if (path, found) in known_left:
                known_left.discard((path, found))
                continue
            faults.append('%s:%d: #include "%s": %s' % (path, number, target, verdict))
    faults += circles(graph)
    unused = ["%s -> %s" % k for k in known if k in known_left]
    return faults, unused


def circles(graph):
    """A line for each circle of includes among the checked files."""
    out = []
    state = {}  # path -> 1 while on the walk's path, 2 when done
    seen = set()

    def walk(path, trail):
        state[path] = 1
        trail.append(path)
        for number, target in graph.get(path, []):
            if state.get(target) == 1:
                ring = trail[trail.index(target):]
                key = frozenset(ring)
                if key not in seen:
                    seen.add(key)
                    out.append("%s:%d: a circle of includes: %s" %
                               (path, number, " -> ".join(ring + [target])))
            elif target in graph and state.get(target) is None:
                walk(target, trail)
        trail.pop()
        state[path] = 2

    for path in sorted(graph):
        if state.get(path) is None:
            walk(path, [])
    return out


def tracked_files(root):
    """Every file of the repository: git's list, or the tree where there
    is no git checkout."""
    try:
        run = subprocess.run(["git", "-C", root, "ls-files", "-z"], capture_output=True,
                             timeout=60)
        if run.returncode == 0 and run.stdout:
            return {p for p in run.stdout.decode("utf-8", "replace").split("\0") if p}
    except (OSError, subprocess.SubprocessError):
        pass
    files = set()
    for top, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if not d.startswith(".") and not d.startswith("build")]
        for name in names:
            files.add(os.path.relpath(os.path.join(top, name), root).replace(os.sep, "/"))
    return files


def main(argv):
    root = os.path.abspath(argv[1] if len(argv) > 1 else
                           os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    files = tracked_files(root)
    sources = {p: read_includes(root, p) for p in sorted(files)
               if p.startswith(CHECKED) and p.endswith(SOURCE_ENDINGS)
               and os.path.isfile(os.path.join(root, p))}
    try:
        faults, unused = check(sources, files)
    except ValueError as e:
        print("layers: %s" % e)
        return 1
    for line in unused:
        print("layers: a known exception does not occur; delete it from KNOWN once that is "
              "for good: %s" % line)
    for line in faults:
        print(line)
    if faults:
        print("layers: %d include(s) against the layers in %d file(s); the table is in %s" %
              (len(faults), len({f.split(":", 1)[0] for f in faults}), ".ci/layers.py"))
        return 1
    print("layers: %d files, their includes follow the layers" % len(sources))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
