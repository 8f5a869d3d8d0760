#!/usr/bin/env python3
"""msgpeer serve in front of PostgreSQL, side by side with pgbench straight
at the same server, and serve --sqlite as a second row.

usage: postgres_bench.py MSGPEER LOADTOOL [--rounds N] [--seconds S]
                         [--conc C,...] [--sql SQL]

Each round runs, in an order turned round every time so that other load on
the machine falls on all alike:
  pgbench   pgbench -n -f select1.sql -c C -M extended, straight at the server
  postgres  loadtool -P through msgpeer serve --postgres (pass-through login,
            read-only: every request its own transaction, rolled back, and the
            session reset)
  sqlite    loadtool -P through msgpeer serve --user --sqlite on a small file
It prints, for each, the medians over the rounds of requests/s, latency
(pgbench: its average; loadtool: p50 and p99) and CPU per request of the
client, of serve (with its SQLite workers) and of the PostgreSQL server's
processes, and the ratios to pgbench pair by pair.

The PostgreSQL server: the one of PGHOST/PGPORT/PGUSER/PGPASSWORD when run
inside pg_virtualenv, else a throw-away one of `pg_virtualenv -t`. serve's
console goes to /dev/null.
"""

import argparse
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from serverproc import free_port, start_server, stop  # noqa: E402

INSIDE = "MSGPEER_PG_BENCH"
TICK = os.sysconf("SC_CLK_TCK")
ROLE, ROLE_PW = "bench", "bench-pw-5521"


def cpu_of(pid, children=False):
    """CPU seconds of a process (and of its reaped children)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    if children:
        ticks += int(fields[13]) + int(fields[14])
    return ticks / TICK


def cpu_with_children(pid):
    """CPU seconds of a process and of its live children (serve's SQLite
    workers)."""
    total = cpu_of(pid)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            total += (int(fields[11]) + int(fields[12])) / TICK
    return total


def postmaster_pid():
    out = subprocess.run(["psql", "-X", "-At", "-c", "show data_directory"],
                         capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(out, "postmaster.pid")) as f:
        return int(f.readline())


def run_client(cmd, env, serve_pid, pm_pid):
    """Runs one load client; returns (stdout, client CPU s, serve CPU s,
    PostgreSQL CPU s, wall s)."""
    serve0 = cpu_with_children(serve_pid) if serve_pid else 0.0
    pg0 = cpu_of(pm_pid, children=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = p.communicate(timeout=600)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    time.sleep(0.3)  # the backends end and are reaped
    client = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    if p.returncode != 0:
        raise RuntimeError("%s failed (%s): %s %s" % (cmd[0], p.returncode, out, err))
    return out, client, (cpu_with_children(serve_pid) - serve0) if serve_pid else 0.0, \
        cpu_of(pm_pid, children=True) - pg0, wall


def fields(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("msgpeer")
    ap.add_argument("loadtool")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--conc", default="16")
    ap.add_argument("--sql", default="select 1")
    args = ap.parse_args()

    if os.environ.get(INSIDE) != "1":
        if not shutil.which("pg_virtualenv"):
            sys.exit("needs pg_virtualenv (apt-get install postgresql), or PG* of a server")
        env = dict(os.environ, PGPORT=str(free_port()))
        env[INSIDE] = "1"
        sys.exit(subprocess.run(["pg_virtualenv", "-t", "-o", "listen_addresses= 127.0.0.1",
                                 "-o", "max_connections=100", sys.executable] + sys.argv,
                                env=env).returncode)

    os.environ["PGHOST"] = "127.0.0.1"
    subprocess.run(["psql", "-X", "-q", "-c", "create role %s login password '%s'" %
                    (ROLE, ROLE_PW)], check=True)
    pm = postmaster_pid()
    folder = tempfile.mkdtemp(prefix="msgpeer-bench-")
    db = os.path.join(folder, "small.db")
    con = sqlite3.connect(db)
    con.executescript("create table t(id integer primary key, name text);"
                      "insert into t values (1, 'one'), (2, 'two');")
    con.close()
    script = os.path.join(folder, "select1.sql")
    with open(script, "w") as f:
        f.write(args.sql + ";\n")

    conninfo = "host=127.0.0.1 port=%s dbname=postgres" % os.environ["PGPORT"]
    serve_env = dict(os.environ, MSGPEER_PASSWORD=ROLE_PW)
    pg_serve, pg_port = start_server([args.msgpeer, "serve", "--port", "{PORT}", "--postgres",
                                      conninfo], env=serve_env)
    sq_serve, sq_port = start_server([args.msgpeer, "serve", "--port", "{PORT}", "--user", ROLE,
                                      "--sqlite", db], env=serve_env)
    client_env = dict(os.environ, PGPASSWORD=ROLE_PW, MSGPEER_PASSWORD=ROLE_PW)
    expect = {"select 1": "1"}.get(args.sql)
    if expect is None:
        sys.exit("--sql: only select 1 has a known answer here")

    results = {}  # (name, C) -> list of dicts
    try:
        for conc in [int(c) for c in args.conc.split(",")]:
            # loadtool counts requests: size the runs from a short first one.
            per_conn = 200
            for name, port in (("postgres", pg_port), ("sqlite", sq_port)):
                out = run_client([args.loadtool, "-P", "-p", str(port), "-u", ROLE, "-c",
                                  str(conc), "-r", str(per_conn), "-t", "120"],
                                 client_env, None, pm)[0]
            rate = float(fields(out)["requests_per_s"])
            per_conn = max(200, int(rate * args.seconds / conc))
            order = ["pgbench", "postgres", "sqlite"]
            for rnd in range(args.rounds):
                for name in (order if rnd % 2 == 0 else order[::-1]):
                    if name == "pgbench":
                        cmd = ["pgbench", "-n", "-h", "127.0.0.1", "-U", ROLE, "-f", script,
                               "-c", str(conc), "-j", str(min(conc, 2)), "-M", "extended",
                               "-T", str(int(args.seconds)), "postgres"]
                        out, cl, sv, pg, wall = run_client(cmd, client_env, None, pm)
                        tps = float(out.split("tps = ")[1].split()[0])
                        lat = float(out.split("latency average = ")[1].split()[0])
                        n = tps * wall
                        row = {"rate": tps, "p50": lat, "p99": None}
                    else:
                        serve = pg_serve if name == "postgres" else sq_serve
                        port = pg_port if name == "postgres" else sq_port
                        cmd = [args.loadtool, "-P", "-p", str(port), "-u", ROLE, "-c", str(conc),
                               "-r", str(per_conn), "-t", "600"]
                        out, cl, sv, pg, wall = run_client(cmd, client_env, serve.pid, pm)
                        f = fields(out)
                        n = float(f["requests"])
                        row = {"rate": float(f["requests_per_s"]), "p50": float(f["p50_ms"]),
                               "p99": float(f["p99_ms"])}
                    row.update(client_us=cl / n * 1e6, serve_us=sv / n * 1e6,
                               pg_us=pg / n * 1e6)
                    results.setdefault((name, conc), []).append(row)
                print("C%d round %d: %s" % (conc, rnd + 1, "  ".join(
                    "%s %.0f/s" % (k, results[(k, conc)][-1]["rate"]) for k in order)),
                    flush=True)
    finally:
        stop(pg_serve)
        stop(sq_serve)
        shutil.rmtree(folder, True)

    print()
    print("| C | path | requests/s | latency ms (p50 / p99; pgbench: average) | "
          "CPU µs per request: client / serve / PostgreSQL | ratio to pgbench (pairs) |")
    print("|---|---|---|---|---|---|")
    for (name, conc), rows in sorted(results.items(), key=lambda kv: (kv[0][1], kv[0][0])):
        med = lambda k: statistics.median(r[k] for r in rows)  # noqa: E731
        base = results[("pgbench", conc)]
        ratios = [r["rate"] / b["rate"] for r, b in zip(rows, base)]
        lat = "%.2f" % med("p50") + (" / %.2f" % med("p99") if rows[0]["p99"] is not None else "")
        print("| %d | %s | %.0f | %s | %.0f / %.0f / %.0f | %.2f× (%.2f-%.2f) |" % (
            conc, name, med("rate"), lat, med("client_us"), med("serve_us"), med("pg_us"),
            statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
