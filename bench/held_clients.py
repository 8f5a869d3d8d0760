#!/usr/bin/env python3
"""msgpeer serve holding many logged-in idle clients beside a few active
ones: its threads, its RSS per held client, and the active clients'
requests/s beside the same run with no held clients.

usage: held_clients.py MSGPEER LOADTOOL [--held N] [--active C] [--rounds R]
                       [--requests Q] [--postgres CONNINFO] [--backends B,...]

For each backend (none: scripted answers; sqlite: a small file behind
--sqlite; with --postgres, postgres: serve --user --postgres CONNINFO, as a
role "bench" that it creates with psql, every client on the sessions of
one pool), each round runs loadtool -P twice, in an order turned round every
time: once holding N logged-in idle clients (-k N) while C clients send Q
requests each, once with no held client. serve is started afresh for each
run; its threads and RSS are sampled from /proc while the run lasts. It
prints the medians over the rounds: requests/s of each, their ratio, the
most threads seen, and RSS per held client (the peak RSS of the run with
held clients less that of the run without, over N); for postgres also the
most backends of the role seen in pg_stat_activity.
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


def backends():
    out = subprocess.run(["psql", "-X", "-A", "-t", "-c", "select count(*) from pg_stat_activity "
                          "where usename = '%s'" % USER], capture_output=True, text=True,
                         timeout=60)
    return int(out.stdout.strip() or 0)


def run(msgpeer, loadtool, backend, held, active, requests, folder, conninfo):
    args = [msgpeer, "serve", "--port", "{PORT}", "--user", USER, "--idle-timeout", "600",
            "--max-connections", str(held + active + 100),
            "--max-open-per-address", str(held + active + 100)]
    env = dict(os.environ, MSGPEER_PASSWORD=PASSWORD)
    if backend == "sqlite":
        args += ["--sqlite", os.path.join(folder, "bench.db")]
    elif backend == "postgres":
        args += ["--postgres", conninfo + " user=" + USER]
        env["PGPASSWORD"] = PASSWORD
    serve, port = start_server(args, env=env)
    try:
        peak = [0, 0, 0]
        done = threading.Event()

        def sample():
            n = 0
            while not done.is_set():
                threads, rss = status(serve.pid)
                peak[0] = max(peak[0], threads)
                peak[1] = max(peak[1], rss)
                if backend == "postgres" and n % 5 == 0:
                    peak[2] = max(peak[2], backends())
                n += 1
                time.sleep(0.1)

        sampler = threading.Thread(target=sample)
        sampler.start()
        out = subprocess.run([loadtool, "-P", "-p", str(port), "-u", USER, "-n", str(active),
                              "-c", str(active), "-r", str(requests), "-k", str(held),
                              "-w", "64", "-t", "600"] + (["-e", "ok"] if backend == "none" else []),
                             env=env, capture_output=True, text=True, timeout=900)
        done.set()
        sampler.join()
        fields = dict(f.split("=", 1) for f in out.stdout.split() if "=" in f)
        if out.returncode != 0:
            raise SystemExit("loadtool failed: %s %s" % (out.stdout, out.stderr))
        return float(fields["requests_per_s"]), peak[0], peak[1], peak[2]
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
    ap.add_argument("--postgres", metavar="CONNINFO",
                    help="a PostgreSQL server (no password; psql reaches it as a superuser "
                         "through PG*)")
    ap.add_argument("--backends", help="the backends to run, of none, sqlite and postgres "
                                       "(default: every one there is)")
    a = ap.parse_args()
    chosen = ("none", "sqlite") + (("postgres",) if a.postgres else ())
    if a.backends:
        chosen = tuple(b for b in a.backends.split(",") if b in chosen)
    if a.postgres:
        subprocess.run(["psql", "-X", "-q", "-c", "create role %s login password '%s'" %
                        (USER, PASSWORD)], check=True, timeout=60)
    folder = tempfile.mkdtemp()
    db = sqlite3.connect(os.path.join(folder, "bench.db"))
    db.execute("create table t(id integer primary key, name text)")
    db.executemany("insert into t values (?, ?)", [(i, "name %d" % i) for i in range(100)])
    db.commit()
    db.close()
    try:
        for backend in chosen:
            with_held, without, threads, per_client, most = [], [], [], [], []
            for r in range(a.rounds):
                order = (a.held, 0) if r % 2 == 0 else (0, a.held)
                got = {}
                for held in order:
                    got[held] = run(a.msgpeer, a.loadtool, backend, held, a.active, a.requests,
                                    folder, a.postgres)
                with_held.append(got[a.held][0])
                without.append(got[0][0])
                threads.append(got[a.held][1])
                per_client.append((got[a.held][2] - got[0][2]) / a.held)
                most.append(got[a.held][3])
            print("%-6s held=%d active=%d: requests/s %.0f held, %.0f none, ratio %.2f; "
                  "threads %d; RSS per held client %.1f KiB%s"
                  % (backend, a.held, a.active, statistics.median(with_held),
                     statistics.median(without),
                     statistics.median(w / n for w, n in zip(with_held, without)),
                     max(threads), statistics.median(per_client),
                     "; backends %d" % max(most) if backend == "postgres" else ""))
            sys.stdout.flush()
    finally:
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)


if __name__ == "__main__":
    main()
