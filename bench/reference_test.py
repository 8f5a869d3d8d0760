#!/usr/bin/env python3
"""The reference servers of bench/ref/ under the load tool:
usage: reference_test.py LOADTOOL REF...

Each serves exchanges and held clients without an error, and its console
holds the server's lines for each: the accepted client, seven send() lines,
two read() lines, the two texts read, closesocket().
"""

import collections
import os
import subprocess
import sys
import tempfile
import time
import unittest

from serverproc import start_server, stop

LOADTOOL = sys.argv[1]
REFS = sys.argv[2:]
del sys.argv[1:]
STEP = 60.0
EXCHANGES, HELD = 400, 20


def parse(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)


class References(unittest.TestCase):
    def test_each_serves_the_exchange(self):
        for ref in REFS:
            with self.subTest(ref=os.path.basename(ref)), tempfile.TemporaryDirectory() as tmp:
                console = os.path.join(tmp, "console")
                proc, port = start_server([ref, "-p", "{PORT}"], console=console)
                try:
                    run = subprocess.run([LOADTOOL, "-p", str(port), "-n", str(EXCHANGES),
                                          "-c", "16", "-k", str(HELD), "-t", "20"],
                                         capture_output=True, text=True, timeout=STEP)
                    result = parse(run.stdout.strip().splitlines()[-1])
                    self.assertEqual((run.returncode, result["errors"], result["silent_failed"]),
                                     (0, "0", "0"), run.stdout + run.stderr)
                    clients = EXCHANGES + HELD
                    deadline = time.monotonic() + STEP
                    while time.monotonic() < deadline:
                        with open(console) as f:
                            lines = f.read().split("\n")[:-1]
                        if lines.count("closesocket()") == clients:
                            break
                        time.sleep(0.1)
                    accepted = [l for l in lines if l.startswith("Accepted client: 127.0.0.1:")]
                    want = collections.Counter({"send()": 7 * clients, "read()": 2 * clients,
                                                "closesocket()": clients, "hello": EXCHANGES,
                                                "bye": EXCHANGES, "": 2 * HELD})
                    self.assertEqual(len(accepted), clients)
                    self.assertEqual(collections.Counter(l for l in lines if l not in accepted),
                                     want)
                    self.assertIsNone(proc.poll())
                finally:
                    stop(proc)


if __name__ == "__main__":
    unittest.main(verbosity=2)
