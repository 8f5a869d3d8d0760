#!/usr/bin/env python3
"""msgpeer serve holding many logged-in idle clients beside a few active
ones: its threads, its RSS per held client, and the active clients'
requests/s beside the same run with no held clients.

usage: held_clients.py MSGPEER LOADTOOL [--held N] [--active C] [--rounds R]
                       [--requests Q]

For each backend (none: scripted answers; sqlite: a small file behind
--sqlite), each round runs loadtool -P twice, in an order turned round every
time: once holding N logged-in idle clients (-k N) while C clients send Q
requests each, once with no held client. serve is started afresh for each
run; its threads and RSS are sampled from /proc while the run lasts. It
prints the medians over the rounds: requests/s of each, their ratio, the
most threads seen, and RSS per held client (the peak RSS of the run with
held clients less that of the run without, over N).
"""

import argparse
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from serverproc import start_server, stop  # noqa: E402

PASSWORD = "bench-pass"
USER = "bench"


def status(pid):
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                key, _, value = line.partition(":")
                out[key] = value.split()
    except OSError:
        return 0, 0
    return int(out["Threads"][0]), int(out["VmRSS"][0])


def run(msgpeer, loadtool, backend, held, active, requests, folder):
    args = [msgpeer, "serve", "--port", "{PORT}", "--user", USER, "--idle-timeout", "600",
            "--max-connections", str(held + active + 100)]
    if backend == "sqlite":
        args += ["--sqlite", os.path.join(folder, "bench.db")]
    env = dict(os.environ, MSGPEER_PASSWORD=PASSWORD)
    serve, port = start_server(args, env=env)
    try:
        peak = [0, 0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                threads, rss = status(serve.pid)
                peak[0] = max(peak[0], threads)
                peak[1] = max(peak[1], rss)
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        out = subprocess.run([loadtool, "-P", "-p", str(port), "-u", USER, "-n", str(active),
                              "-c", str(active), "-r", str(requests), "-k", str(held),
                              "-w", "64", "-t", "600"] + ([] if backend == "sqlite" else ["-e", "ok"]),
                             env=env, capture_output=True, text=True, timeout=900)
        done.set()
        sampler.join()
        fields = dict(f.split("=", 1) for f in out.stdout.split() if "=" in f)
        if out.returncode != 0:
            raise SystemExit("loadtool failed: %s %s" % (out.stdout, out.stderr))
        return float(fields["requests_per_s"]), peak[0], peak[1]
    finally:
        stop(serve)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("msgpeer")
    ap.add_argument("loadtool")
    ap.add_argument("--held", type=int, default=10000)
    ap.add_argument("--active", type=int, default=100)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--requests", type=int, default=300)
    a = ap.parse_args()
    folder = tempfile.mkdtemp()
    db = sqlite3.connect(os.path.join(folder, "bench.db"))
    db.execute("create table t(id integer primary key, name text)")
    db.executemany("insert into t values (?, ?)", [(i, "name %d" % i) for i in range(100)])
    db.commit()
    db.close()
    try:
        for backend in ("none", "sqlite"):
            with_held, without, threads, per_client = [], [], [], []
            for r in range(a.rounds):
                order = (a.held, 0) if r % 2 == 0 else (0, a.held)
                got = {}
                for held in order:
                    got[held] = run(a.msgpeer, a.loadtool, backend, held, a.active, a.requests,
                                    folder)
                with_held.append(got[a.held][0])
                without.append(got[0][0])
                threads.append(got[a.held][1])
                per_client.append((got[a.held][2] - got[0][2]) / a.held)
            print("%-6s held=%d active=%d: requests/s %.0f held, %.0f none, ratio %.2f; "
                  "threads %d; RSS per held client %.1f KiB"
                  % (backend, a.held, a.active, statistics.median(with_held),
                     statistics.median(without),
                     statistics.median(w / n for w, n in zip(with_held, without)),
                     max(threads), statistics.median(per_client)))
            sys.stdout.flush()
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
