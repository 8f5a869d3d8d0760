#!/usr/bin/env python3
"""Servers measured side by side in interleaved runs, on a shared machine.

    bench/side_by_side.py [--pairs 8] [--conc 16,128] \\
        [--gen 'build/loadtool -p {PORT} -n 20000 -c {C} -w 8 -t 10'] \\
        ref_threads 'build/ref_threads -p {PORT}' \\
        server 'build/server -i:127.0.0.1 -p:{PORT}'

Each round starts every server in turn on a free loopback port (standard
output to /dev/null), waits until it listens, runs the load generator against
it once and ends it; the order turns round from one round to the next, so
that a burst of other load on the machine falls on all of them alike. The generator is the
project's load tool by default (build/loadtool of this source tree), or
any program that prints one line of key=value pairs with
exchanges_per_s (and exchanges, p99_ms or p99_us, p999_ms or p999_us and
listen_overflows, if it has them; the last counts the whole machine). The
reference servers are the project's own (bench/ref/, built beside the
server). Server CPU is read from /proc around each run. Printed per
concurrency: each server's medians, and the ratio of each server to the
first one, pair by pair: median and range.

--plot FILE.svg draws, from the same rounds, each server's exchanges per
second at each concurrency: the median as a bar, the slowest and the fastest
round as its whisker. gnuplot draws it (Debian: gnuplot-nox); without it the
figures are still printed, and the run ends with status 1 and says so.
"""

import argparse
import os
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Run by hand as well as by CTest: the test helpers are found from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from serverproc import start_server, stop  # noqa: E402


DEFAULT_GEN = (os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "loadtool") +
               " -p {PORT} -n 20000 -c {C} -w 8 -t 10")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def parse(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)


def milliseconds(r, name):
    if name + "_ms" in r:
        return float(r[name + "_ms"])
    if name + "_us" in r:
        return float(r[name + "_us"]) / 1000
    return float("nan")


def one_run(cmd, gen, conc):
    try:
        proc, port = start_server(shlex.split(cmd), timeout=10.0)
    except RuntimeError as e:
        raise SystemExit("server did not listen: %s (%s)" % (cmd, e))
    try:
        time.sleep(0.2)
        before = cpu_seconds(proc.pid)
        out = subprocess.run(shlex.split(gen.replace("{PORT}", str(port)).replace("{C}", str(conc))),
                             capture_output=True, text=True, timeout=600).stdout
        used = cpu_seconds(proc.pid) - before
    finally:
        stop(proc)
    r = parse(out.strip().splitlines()[-1] if out.strip() else "")
    rate = float(r.get("exchanges_per_s", 0))
    secs = float(r.get("seconds", 0))
    done = float(r.get("exchanges", 0))
    return {
        "x/s": rate,
        "cpu_us/x": used * 1e6 / done if done else float("nan"),
        "p99_ms": milliseconds(r, "p99"),
        "p99.9_ms": milliseconds(r, "p999"),
        "errors": int(r.get("errors", 0)),
        "overflows": int(r.get("listen_overflows", 0)),
        "seconds": secs,
    }


def chart_rows(names, results):
    """One row per concurrency, from [(conc, {name: [run, ...]}), ...]: the
    label, then per server the median, lowest and highest exchanges/s."""
    rows = []
    for conc, runs in results:
        row = ["C%d" % conc]
        for name in names:
            rates = [r["x/s"] for r in runs[name]]
            row += [statistics.median(rates), min(rates), max(rates)]
        rows.append(row)
    return rows


def plot(path, names, rows, title):
    """Draws the rows of chart_rows as an SVG bar chart with gnuplot.
    Returns None when drawn, otherwise why not."""
    gnuplot = shutil.which("gnuplot")
    if not gnuplot:
        return "gnuplot is not on PATH (Debian: apt-get install gnuplot-nox)"
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "rounds.dat")
        with open(data, "w") as f:
            f.write("# concurrency, then per server: median, lowest, highest exchanges/s\n")
            for row in rows:
                f.write(row[0] + " " + " ".join("%.1f" % v for v in row[1:]) + "\n")
        quote = lambda text: "'" + text.replace("'", "''") + "'"
        plots = ["%s using %d:%d:%d%s title %s" %
                 (quote(data) if i == 0 else "''", 2 + 3 * i, 3 + 3 * i, 4 + 3 * i,
                  ":xtic(1)" if i == 0 else "", quote(name))
                 for i, name in enumerate(names)]
        script = "\n".join([
            "set terminal svg size 720,420 noenhanced font 'sans,12' background rgb 'white'",
            "set output %s" % quote(path),
            "set title %s" % quote(title),
            "set ylabel 'exchanges per second'",
            "set yrange [0:*]",
            "set grid ytics",
            "set key below",
            "set xrange [-0.5:%f]" % (len(rows) - 0.5),
            "set style data histogram",
            "set style histogram errorbars gap 1 lw 1",
            "set style fill solid 0.7 border -1",
            "set boxwidth 0.9",
            "plot " + ", ".join(plots),
            ""])
        run = subprocess.run([gnuplot], input=script, capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            return "gnuplot failed: " + run.stderr.strip()
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", type=int, default=8)
    ap.add_argument("--conc", default="16,128")
    ap.add_argument("--gen", default=DEFAULT_GEN,
                    help="the load generator, with {PORT} and {C} (default: %(default)s)")
    ap.add_argument("--plot", metavar="FILE.svg", help="draw exchanges/s per server and concurrency")
    ap.add_argument("--title", help="the chart's title")
    ap.add_argument("servers", nargs="+", help="NAME 'COMMAND with {PORT}' ...")
    a = ap.parse_args()
    if len(a.servers) % 2:
        ap.error("servers come as NAME COMMAND pairs")
    servers = list(zip(a.servers[0::2], a.servers[1::2]))
    if a.plot and not shutil.which("gnuplot"):
        print("side_by_side: gnuplot is not on PATH: the figures will be printed, the chart not drawn",
              file=sys.stderr, flush=True)
    results = []
    for conc in [int(c) for c in a.conc.split(",")]:
        runs = {name: [] for name, _ in servers}
        for i in range(a.pairs):
            order = servers if i % 2 == 0 else servers[::-1]
            for name, cmd in order:
                runs[name].append(one_run(cmd, a.gen, conc))
                r = runs[name][-1]
                print("C%d round %d %-12s %7.0f x/s %6.1f us/x p99.9 %6.2f ms errors %d" %
                      (conc, i + 1, name, r["x/s"], r["cpu_us/x"], r["p99.9_ms"], r["errors"]),
                      file=sys.stderr, flush=True)
        print("C%d, %d interleaved rounds" % (conc, a.pairs))
        for name, _ in servers:
            rs = runs[name]
            med = lambda k: statistics.median(r[k] for r in rs)
            print("  %-12s x/s %7.0f  cpu %6.1f us/x  p99 %6.2f ms  p99.9 %6.2f ms  errors %d"
                  "  listen overflows %d" %
                  (name, med("x/s"), med("cpu_us/x"), med("p99_ms"), med("p99.9_ms"),
                   sum(r["errors"] for r in rs), sum(r["overflows"] for r in rs)))
        base = servers[0][0]
        for name, _ in servers[1:]:
            for key in ("x/s", "cpu_us/x"):
                ratios = sorted(b[key] / r[key] for b, r in zip(runs[name], runs[base]) if r[key])
                if not ratios:  # too short a run to see any CPU time
                    print("  %s / %s %-8s not measured" % (name, base, key))
                    continue
                print("  %s / %s %-8s median %.2fx  range %.2f-%.2fx" %
                      (name, base, key, statistics.median(ratios), ratios[0], ratios[-1]))
        sys.stdout.flush()
        results.append((conc, runs))
    if a.plot:
        names = [name for name, _ in servers]
        title = a.title or "exchanges/s, median of %d interleaved rounds (whiskers: slowest, fastest)" % a.pairs
        why = plot(a.plot, names, chart_rows(names, results), title)
        if why:
            raise SystemExit("side_by_side: no chart drawn: " + why)
        print("chart: %s" % a.plot)


if __name__ == "__main__":
    main()
