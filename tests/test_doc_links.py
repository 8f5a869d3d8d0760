#!/usr/bin/env python3
"""The link check itself, on a small tree of documents with every kind of
link it must accept and every kind of fault it must report."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doc_links.py")

README = """\
# Project

See [the server](docs/server.md), its [limits](docs/server.md#limits),
the second [limits](docs/server.md#limits-1), the [receive](docs/server.md#fnrecv-the-receive-bytes),
[a comma](docs/server.md#interleaved-at-the-same-backlog), [unicode](docs/server.md#café-2)
and [the setext one](docs/server.md#an-underlined-heading). [Here](#set-up), ![chart](docs/chart.svg),
[![badge](docs/chart.svg)](docs/server.md), <img src="docs/chart.svg">, [site](https://example.org/x.md),
[spaced](<docs/server.md>), [escaped](docs/server%2Emd).

## Set-up

Code is not a link: `[x](../shared/perf/run.sh)`.

```
[y](docs/gone.md)
```

Faults: [gone](docs/gone.md), [anchor](docs/server.md#nowhere), [self](#nowhere),
[shared](../shared/perf/run.sh), [root](/docs/server.md), ![lost](docs/lost.svg).

[ref]: docs/gone-too.md
"""

SERVER = """\
# Server

Back to [the set-up](../README.md#set-up), [the README](../README.md#no-such).

## Limits

## Limits

### `fnRecv`: the receive (bytes)

### Interleaved, at the same backlog

## Café ×2

An underlined heading
---------------------

<a id="by-hand"></a>[by hand](#by-hand)
"""


class DocLinks(unittest.TestCase):
    def run_check(self, root):
        return subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True, timeout=60)

    def test_faults_found_and_good_links_passed(self):
        with tempfile.TemporaryDirectory() as root:
            os.mkdir(os.path.join(root, "docs"))
            for name, text in (("README.md", README), ("docs/server.md", SERVER), ("docs/chart.svg", "<svg/>")):
                with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                    f.write(text)
            run = self.run_check(root)
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            faults = sorted(line.split(": ", 2)[0] + " " + line.split(": ", 2)[1] for line in run.stdout.splitlines())
            self.assertEqual(faults, sorted([
                "README.md:18 docs/gone.md",
                "README.md:18 docs/server.md#nowhere",
                "README.md:18 #nowhere",
                "README.md:19 ../shared/perf/run.sh",
                "README.md:19 /docs/server.md",
                "README.md:19 docs/lost.svg",
                "README.md:21 docs/gone-too.md",
                "docs/server.md:3 ../README.md#no-such",
            ]), run.stdout)
            self.assertIn("outside the tree", run.stdout)

            # The same tree mended passes.
            for name, text in (("README.md", README), ("docs/server.md", SERVER)):
                good = "\n".join(l for l in text.splitlines() if "Faults" not in l and "[shared]" not in l
                                 and not l.startswith("[ref]") and "no-such" not in l)
                with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                    f.write(good + "\n")
            run = self.run_check(root)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_missing_readme(self):
        with tempfile.TemporaryDirectory() as root:
            run = self.run_check(root)
            self.assertEqual(run.returncode, 1)
            self.assertIn("README.md: missing", run.stdout)


if __name__ == "__main__":
    unittest.main()
