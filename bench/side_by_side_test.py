#!/usr/bin/env python3
"""The side-by-side script's chart: usage: side_by_side_test.py LOADTOOL SERVER

The chart's figures from a few canned rounds; then short real runs of the
script, two servers under the load tool, with gnuplot (the chart drawn) and
without it on PATH (the figures printed all the same, then status 1).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "side_by_side.py")
import side_by_side

LOADTOOL, SERVER = sys.argv[1:3]
del sys.argv[1:3]


def rounds(*rates):
    return [{"x/s": r} for r in rates]


def run_script(plot, env=None):
    cmd = [sys.executable, SCRIPT, "--pairs", "2", "--conc", "2,4", "--plot", plot,
           "--gen", LOADTOOL + " -p {PORT} -n 40 -c {C} -t 10",
           "one", SERVER + " -i:127.0.0.1 -p:{PORT}", "two", SERVER + " -i:127.0.0.1 -p:{PORT}"]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300, env=env)


class Chart(unittest.TestCase):
    def test_rows_from_rounds(self):
        results = [(16, {"a": rounds(4000, 4200, 3900), "b": rounds(6000, 6400, 5800, 6200)}),
                   (128, {"a": rounds(5000), "b": rounds(7000, 6000)})]
        self.assertEqual(side_by_side.chart_rows(["a", "b"], results), [
            ["C16", 4000, 3900, 4200, 6100, 5800, 6400],
            ["C128", 5000, 5000, 5000, 6500, 6000, 7000],
        ])

    @unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed (Debian: gnuplot-nox)")
    def test_run_draws_chart(self):
        with tempfile.TemporaryDirectory() as tmp:
            svg = os.path.join(tmp, "chart.svg")
            run = run_script(svg)
            self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
            self.assertIn("C2, 2 interleaved rounds", run.stdout)
            self.assertIn("C4, 2 interleaved rounds", run.stdout)
            self.assertIn("chart: " + svg, run.stdout)
            texts = " ".join("".join(e.itertext()) for e in ET.parse(svg).iter()
                             if e.tag.endswith("text"))
            for word in ("one", "two", "C2", "C4", "exchanges per second", "median of 2 interleaved rounds"):
                self.assertIn(word, texts)

    def test_run_without_gnuplot_keeps_figures(self):
        with tempfile.TemporaryDirectory() as tmp:
            svg = os.path.join(tmp, "chart.svg")
            run = run_script(svg, env=dict(os.environ, PATH=tmp))
            self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
            self.assertIn("C4, 2 interleaved rounds", run.stdout)
            self.assertIn("two / one x/s", run.stdout)
            self.assertIn("gnuplot is not on PATH", run.stderr.splitlines()[0])
            self.assertIn("no chart drawn: gnuplot is not on PATH", run.stderr.splitlines()[-1])
            self.assertFalse(os.path.exists(svg))


if __name__ == "__main__":
    unittest.main()
