#!/usr/bin/env python3
"""Checks the relative links of the documents: README.md and docs/*.md.

    tests/doc_links.py [ROOT]

ROOT is the source tree (the default), or an installed documentation folder
that holds README.md and docs/. Every relative link and image, inline or as a
reference definition, must name a file or folder inside ROOT, and an #anchor
must name a heading of the Markdown file it points to (GitHub's slugs) or an
HTML id in it. A link that leaves ROOT (such as ../shared) is an error: such
paths are shown as code. Links inside code spans and code blocks are not
links. Prints one line per fault and ends with status 1 if there is any.
"""

import glob
import os
import re
import sys
import unicodedata
import urllib.parse

FENCE = re.compile(r"^ {0,3}(```+|~~~+)")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
CODE_SPAN = re.compile(r"(`+)(.+?)\1", re.S)
# [text](target "title") and ![alt](target); the target may be in <...>.
INLINE = re.compile(r"!?\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*(<[^>]*>|[^\s()]*(?:\([^\s()]*\)[^\s()]*)*)(?:\s+\"[^\"]*\")?\s*\)")
REFDEF = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
HTML_REF = re.compile(r"<(?:a|img)\b[^>]*?\b(?:href|src)\s*=\s*\"([^\"]*)\"", re.I)
HTML_ID = re.compile(r"<[a-z]+\b[^>]*?\b(?:id|name)\s*=\s*\"([^\"]*)\"", re.I)


def prose_lines(text):
    """The lines outside code blocks: their numbers, the lines as written,
    and the lines with code spans blanked out."""
    out, fence = [], None
    for number, line in enumerate(text.splitlines(), 1):
        m = FENCE.match(line)
        if fence:
            if m and m.group(1)[0] == fence[0] and len(m.group(1)) >= len(fence) and not line[m.end():].strip():
                fence = None
            continue
        if m:
            fence = m.group(1)
            continue
        if line.startswith("    ") and (not out or not out[-1][1].strip()):
            continue  # an indented code block after a blank line
        out.append((number, line, CODE_SPAN.sub(lambda c: " " * len(c.group(0)), line)))
    return out


def slug(heading):
    """The anchor GitHub gives a heading: its text as shown, lower case,
    without punctuation but - and _, spaces turned into -."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = re.sub(r"<[^>]+>", "", text)  # inline HTML
    text = text.replace("`", "").replace("*", "")
    text = "".join(ch for ch in text.lower()
                   if ch in "-_ " or unicodedata.category(ch)[0] in "LNM")
    return text.replace(" ", "-")


def anchors(path):
    """Every anchor that a Markdown file offers."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    found, seen = set(), {}
    lines = prose_lines(text)
    for i, (number, line, prose) in enumerate(lines):
        heading = None
        m = ATX.match(line)
        if m:
            heading = m.group(2) or ""
        elif (i + 1 < len(lines) and lines[i + 1][0] == number + 1 and line.strip()
              and SETEXT.match(lines[i + 1][1]) and not ATX.match(line)):
            heading = line.strip()
        if heading is not None:
            base = slug(heading)
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
        found.update(HTML_ID.findall(prose))
    return found


def targets(path):
    """(line number, target) of every link in a Markdown file."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    for number, _, line in prose_lines(text):
        for m in INLINE.finditer(line):
            yield number, m.group(2).strip("<>")
            for inner in INLINE.finditer(m.group(1)):  # an image inside a link
                yield number, inner.group(2).strip("<>")
        m = REFDEF.match(line)
        if m:
            yield number, m.group(1).strip("<>")
        for href in HTML_REF.findall(line):
            yield number, href


def check(root):
    root = os.path.realpath(root)
    docs = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    faults, cache = [], {}
    for doc in docs:
        if not os.path.isfile(doc):
            faults.append("%s: missing" % os.path.relpath(doc, root))
            continue
        where = os.path.relpath(doc, root)
        for number, target in targets(doc):
            if not target or re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*:", target):
                continue  # a URL (https:, mailto:) is not checked here
            path, _, fragment = target.partition("#")
            path = urllib.parse.unquote(path)
            fault = None
            if path.startswith("/"):
                fault = "an absolute path does not resolve in every copy"
            else:
                full = os.path.realpath(os.path.join(os.path.dirname(doc), path)) if path else doc
                if os.path.commonpath([root, full]) != root:
                    fault = "leads outside the tree: show such a path as code, not as a link"
                elif not os.path.exists(full):
                    fault = "no such file"
                elif fragment and full.endswith(".md"):
                    if full not in cache:
                        cache[full] = anchors(full)
                    if urllib.parse.unquote(fragment) not in cache[full]:
                        fault = "no heading with that anchor"
            if fault:
                faults.append("%s:%d: %s: %s" % (where, number, target, fault))
    return faults


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    faults = check(root)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print("doc_links: every relative link resolves")
    return 0


if __name__ == "__main__":
    sys.exit(main())
