#!/usr/bin/env python3
"""The commands of the documents, as a newcomer types them.

    tests/doc_commands.py SOURCE_DIR [--static]

First, on README.md and docs/*.md as they are: no command block names a
path outside the repository (`../shared/...`: a fresh clone has none), no
page gives a count of tests (it goes stale with the next test), and every
`<!-- runnable -->` line stands right before a fenced block.

Then the runnable blocks: each fenced block right after a line
`<!-- runnable -->` in docs/*.md runs with `bash -euo pipefail`, in a
fresh clone of SOURCE_DIR (its committed HEAD), from the clone's top: the
pages in the order of their names, the blocks of a page in its order, one
build directory for all of them. A page's blocks build what they use, so
that the page can be replayed on its own. Which blocks are runnable is a
choice: those that end by themselves within a few minutes and need
nothing that the build's requirements do not already need.

Exits 77 (CTest's skip) after the first part when SOURCE_DIR is no git
work tree or git is missing, or with --static.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

FENCE = re.compile(r"^ {0,3}(```+|~~~+)")
MARK = "<!-- runnable -->"
OUTSIDE = re.compile(r"(?<![\w.])\.\./[\w.-]")
TEST_COUNT = re.compile(r"\b\d[\d,]*\s+(?:unit\s+|black-box\s+)?tests\b", re.I)
BLOCK_TIMEOUT = 1200  # seconds: a block with a build in it on a busy machine


def blocks(path):
    """The fenced blocks of a page: (line number of the fence, runnable,
    text); and the faults of its marks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found, faults = [], []
    fence, start, body, marked = None, 0, [], False
    for number, line in enumerate(lines, 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence):
                found.append((start, marked, "\n".join(body) + "\n"))
                fence, marked = None, False
            else:
                body.append(line)
            continue
        if m:
            fence, start, body = m.group(1), number, []
            marked = number > 1 and lines[number - 2].strip() == MARK
            continue
        if line.strip() == MARK and (number >= len(lines) or not FENCE.match(lines[number])):
            faults.append("%s:%d: %s is not right before a fenced block" % (path, number, MARK))
    return found, faults


def static_faults(root):
    faults = []
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    for page in pages:
        name = os.path.relpath(page, root)
        found, marks = blocks(page)
        faults += [f.replace(page, name) for f in marks]
        for start, _, text in found:
            for i, line in enumerate(text.splitlines()):
                if OUTSIDE.search(line):
                    faults.append("%s:%d: a command names a path outside the repository: %s"
                                  % (name, start + 1 + i, line.strip()))
        with open(page, encoding="utf-8") as f:
            for number, line in enumerate(f, 1):
                if TEST_COUNT.search(line):
                    faults.append("%s:%d: a count of tests: %s" % (name, number, line.strip()))
    return faults


def run_blocks(root):
    with tempfile.TemporaryDirectory(prefix="doc-commands-") as tmp:
        clone = os.path.join(tmp, "clone")
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", root, clone], check=True,
                       timeout=300)
        faults = []
        for page in sorted(glob.glob(os.path.join(clone, "docs", "*.md"))):
            name = os.path.relpath(page, clone)
            for start, runnable, text in blocks(page)[0]:
                if not runnable:
                    continue
                print("---- %s:%d\n%s" % (name, start, text), end="", flush=True)
                began = time.monotonic()
                try:
                    run = subprocess.run(["bash", "-euo", "pipefail", "-c", text], cwd=clone,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, timeout=BLOCK_TIMEOUT)
                    out, status = run.stdout.decode(errors="replace"), run.returncode
                except subprocess.TimeoutExpired as e:
                    out, status = (e.output or b"").decode(errors="replace"), "timeout"
                print("---- status %s in %.1f s" % (status, time.monotonic() - began), flush=True)
                if status != 0:
                    print(out[-6000:])
                    faults.append("%s:%d: status %s" % (name, start, status))
        return faults


def main(argv):
    root = os.path.abspath(argv[0] if argv else os.path.join(os.path.dirname(__file__), ".."))
    faults = static_faults(root)
    for f in faults:
        print(f)
    if faults:
        return 1
    if "--static" in argv[1:]:
        return 77
    if not shutil.which("git") or subprocess.run(
            ["git", "-C", root, "rev-parse", "--is-inside-work-tree"],
            capture_output=True).returncode != 0:
        print("%s is no git work tree: the runnable blocks of docs/ are not run" % root)
        return 77
    faults = run_blocks(root)
    for f in faults:
        print(f)
    print("runnable blocks of docs/: %s" % ("%d failed" % len(faults) if faults else "all ran"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
