#!/usr/bin/env python3
"""The manual pages: man/NAME.1 for each program given.

    tests/man_pages.py MANDIR NAME=PROGRAM ...

Each page formats under `man -l --warnings` with no warning, and names
every option of its program's usage texts: `server --help` (the usage
text of a refused option), `msgpeer --help`, `msgpeer serve --help`,
`msgpeer query --help`, `loadtool --help`. Exits 77 (CTest's skip) when
man is not installed (Debian: man-db).
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

USAGES = {"msgpeer": [["--help"], ["serve", "--help"], ["query", "--help"]]}
OPTION = re.compile(r"(?<![\w-])(--?[A-Za-z][A-Za-z0-9-]*)")
STEP = 60

MANDIR = sys.argv[1] if len(sys.argv) > 1 else "man"
PROGRAMS = dict(arg.split("=", 1) for arg in sys.argv[2:])
del sys.argv[1:]


def usage_options(program, name):
    """The options that the program's usage texts name, in order."""
    found = []
    for args in USAGES.get(name, [["--help"]]):
        run = subprocess.run([program] + args, capture_output=True, timeout=STEP,
                             stdin=subprocess.DEVNULL)
        text = (run.stdout + run.stderr).decode(errors="replace")
        # The option lines: the usage line itself, and the lines that begin
        # with an option.
        for line in text.splitlines():
            if "usage" in line.lower() or line.lstrip().startswith("-"):
                for opt in OPTION.findall(line):
                    if opt not in found:
                        found.append(opt)
    return found


def page_text(path):
    """The page's source with troff's escapes for minus, backslash and
    fonts undone."""
    with open(path, encoding="utf-8") as f:
        src = f.read()
    src = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", src)
    return src.replace("\\-", "-").replace("\\e", "\\").replace("\\c", "")


class Pages(unittest.TestCase):
    def test_formats_without_warnings(self):
        for name in PROGRAMS:
            with self.subTest(page=name):
                path = os.path.join(MANDIR, name + ".1")
                run = subprocess.run(["man", "--warnings", "-l", "-E", "UTF-8", path],
                                     capture_output=True, timeout=STEP,
                                     env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
                self.assertEqual((run.returncode, run.stderr.decode()), (0, ""))
                out = run.stdout.decode()
                for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS"):
                    self.assertIn("\n" + heading + "\n", out)
                self.assertTrue(out.startswith(name.upper() + "(1)"), out[:80])

    def test_every_option_of_the_usage_text(self):
        for name, program in PROGRAMS.items():
            with self.subTest(page=name):
                options = usage_options(program, name)
                self.assertTrue(options, "no option found in %s's usage text" % name)
                text = page_text(os.path.join(MANDIR, name + ".1"))
                missing = [o for o in options
                           if not re.search(r"(?<![\w-])" + re.escape(o) + r"(?![\w-])", text)]
                self.assertEqual(missing, [], "options of %s's usage text not in its page" % name)


if __name__ == "__main__":
    if not shutil.which("man"):
        print("man is not installed (Debian: man-db): the manual pages are not checked")
        sys.exit(77)
    unittest.main(verbosity=2)
