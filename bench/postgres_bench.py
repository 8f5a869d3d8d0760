#!/usr/bin/env python3
"""msgpeer serve in front of PostgreSQL, side by side with pgbench straight
at the same server and through PgBouncer, and serve --sqlite as a last row.

usage: postgres_bench.py MSGPEER LOADTOOL [--rounds N] [--seconds S]
                         [--conc C,...] [--pool N] [--login-conc C]
                         [--no-logins] [--resets PGPIPELINE]
                         [--storm N [--storm-conc C] [--pool-max M]]
                         [--login-cache SECONDS] [--pool-depth D,...]

Each round runs, in an order turned round every time so that other load on
the machine falls on all alike:
  pgbench     pgbench -n -f select1.sql -c C -M extended, straight at the
              server
  bouncer     the same through PgBouncer in transaction pooling, with
              default_pool_size --pool (serve's pool)
  bouncer-tx  the same through PgBouncer, in serve's own shape of a request:
              BEGIN READ ONLY; select 1; ROLLBACK
  postgres    loadtool -P through msgpeer serve --postgres (pass-through
              login, read-only: every request its own transaction, rolled
              back, and the session reset); with --pool-depth, one serve
              for each depth given (postgres-d1, postgres-d2, ...)
  sqlite      loadtool -P through msgpeer serve --user --sqlite on a small
              file
It prints, for each, the medians over the rounds of requests/s, latency
(pgbench: its average; loadtool: p50 and p99) and CPU per request of the
client, of the hop in the middle (serve with its SQLite workers, or
PgBouncer) and of the PostgreSQL server's processes, and the ratios pair by
pair to pgbench straight and to PgBouncer's select 1.

Logins are slow (a backend and SCRAM each: some 40 ms of the server's CPU)
and are measured apart, so requests are counted without them: pgbench's
own rate leaves its first logins out, and the CPU of a run of its logins
alone is taken from its CPU; serve --postgres is measured for --seconds
once every client has its backend, requests counted by PostgreSQL
(pg_stat_statements, loaded in the throw-away cluster for all alike). serve --sqlite's logins cost little: its row is
the whole run.

Logins apart, at --login-conc: logins/s of loadtool -P through serve (one
login and one request per connection) beside pgbench -C through PgBouncer
and straight at the server (a new connection for each select 1). With
--login-cache, serve keeps proofs of accepted logins that long (--conc ''
runs the logins alone). serve prints a line for each request unless
--quiet is given, which starts both serves with --quiet: PgBouncer logs no
line for a request.

PgBouncer is Debian's `pgbouncer`; where it is missing its rows are left
out. It refuses to run as root, so a root run starts it as `nobody`, with
its files in a folder of that user. Its login file holds the role's SCRAM
verifier, never the password.

With --resets PGPIPELINE (bench/pgpipeline.cpp, built beside loadtool),
the run measures instead the shapes of a request on a pooled session: the
statement alone, in its read-only transaction, with each reset, with one
sync point or two, pipelined 1-4 deep, beside pgbench's one round trip per
statement.

With --storm N, the run is instead one storm of N pass-through clients
through serve (--storm-conc at once), each logging in and running 20
requests, while a thread samples the client backends in
pg_stat_activity and the PostgreSQL processes of the role (logins being
checked included, which pg_stat_activity leaves out): it prints the logins/s, what loadtool found wrong, and
the most backends seen beside serve's --pool-max.

The PostgreSQL server: the one of PGHOST/PGPORT/PGUSER/PGPASSWORD when run
inside pg_virtualenv, else a throw-away one of `pg_virtualenv -t`. serve's
console goes to /dev/null.
"""

import argparse
import math
import os
import pwd
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

# Run by hand as well as by CTest: the test helpers are found from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from serverproc import free_port, start_server, stop  # noqa: E402

INSIDE = "MSGPEER_PG_BENCH"
TICK = os.sysconf("SC_CLK_TCK")
ROLE, ROLE_PW = "bench", "bench-pw-5521"
BOUNCER_USER = "nobody"
SERVE_SHAPE = "BEGIN READ ONLY;\nselect 1;\nROLLBACK;\n"
PATHS = ["pgbench", "bouncer", "bouncer-tx", "postgres", "sqlite"]
LABELS = {
    "pgbench": "pgbench, straight",
    "bouncer": "pgbench → PgBouncer",
    "bouncer-tx": "pgbench → PgBouncer, serve's shape",
    "postgres": "loadtool → serve --postgres",
    "sqlite": "loadtool → serve --sqlite",
    "login-serve": "loadtool → serve --postgres, a login each",
    "login-bouncer": "pgbench -C → PgBouncer",
    "login-pgbench": "pgbench -C, straight",
}


def stat_fields(pid):
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()


def cpu_tree(pid):
    """CPU seconds of a process, of its reaped children and of its live
    children (and theirs, one level down): the postmaster with its backends,
    serve with its SQLite workers. 0 for a process that is gone."""
    try:
        own = stat_fields(pid)
    except OSError:
        return 0.0
    ticks = sum(int(x) for x in own[11:15])
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            f = stat_fields(int(entry))
        except OSError:
            continue
        if int(f[1]) == pid:
            ticks += sum(int(x) for x in f[11:15])
    return ticks / TICK


def postmaster_pid():
    out = subprocess.run(["psql", "-X", "-At", "-c", "show data_directory"],
                         capture_output=True, text=True, check=True).stdout.strip()
    with open(os.path.join(out, "postmaster.pid")) as f:
        return int(f.readline())


class TooShort(RuntimeError):
    pass


class Counter:
    """How many times PostgreSQL has run `select 1`, from
    pg_stat_statements (counted at once in shared memory; the database's
    own count of transactions waits for other statistics before a backend
    reports it), read through one psql that stays connected."""

    def __init__(self):
        self.psql = subprocess.Popen(["psql", "-X", "-At"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)

    def query(self, sql):
        self.psql.stdin.write(sql + ";\n")
        self.psql.stdin.flush()
        return self.psql.stdout.readline().strip()

    def read(self):
        return int(self.query("select coalesce(sum(calls), 0) from pg_stat_statements "
                              "where query = 'select $1'"))

    def close(self):
        self.psql.stdin.close()
        self.psql.wait(30)


def run_client(cmd, env, middle_pid, pm_pid, window=None, counter=None):
    """Runs one load client; returns (stdout, client CPU s, middle hop's CPU
    s, PostgreSQL CPU s, wall s, steady). With window=(ready, seconds), once
    ready() holds (every client logged in) and a moment later, the
    requests that PostgreSQL runs and the CPU of each process are sampled
    for `seconds`: steady holds them, as a row's n,
    wall, client, middle and pg. TooShort when the client ended first."""
    middle0 = cpu_tree(middle_pid) if middle_pid else 0.0
    pg0 = cpu_tree(pm_pid)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    steady = None
    if window:

        def sample():
            return (time.monotonic(), counter.read(), cpu_tree(p.pid),
                    cpu_tree(middle_pid) if middle_pid else 0.0, cpu_tree(pm_pid))

        ready, seconds = window
        deadline = time.monotonic() + 300
        while p.poll() is None and not ready() and time.monotonic() < deadline:
            time.sleep(0.2)
        if p.poll() is None:
            a = sample()
            at_start = ready.count()
            try:
                p.wait(seconds)
            except subprocess.TimeoutExpired:
                pass
            b = sample()
            # Every client still at work: none ended inside the window.
            if p.poll() is None and ready.count() >= at_start:
                steady = {"n": b[1] - a[1], "wall": b[0] - a[0], "client": b[2] - a[2],
                          "middle": (b[3] - a[3]) if middle_pid else None,
                          "pg": b[4] - a[4]}
    out, err = p.communicate(timeout=600)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    time.sleep(0.3)  # the backends end and are reaped
    client = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    # loadtool ends 1 when some exchanges failed: said, with the first
    # wrong answer it saw, and the run kept.
    if p.returncode == 1 and "errors=" in out:
        print("(%s: %s %s)" % (cmd[0], out.strip(), " ".join(err.split())), flush=True)
    elif p.returncode != 0:
        raise RuntimeError("%s failed (%s): %s %s" % (cmd[0], p.returncode, out, err))
    if window and (steady is None or steady["n"] <= 0):
        raise TooShort("%s ended before its window, or no request counted in it" % cmd[0])
    middle = (cpu_tree(middle_pid) - middle0) if middle_pid else None
    return out, client, middle, cpu_tree(pm_pid) - pg0, wall, steady


def fields(line):
    return dict(f.split("=", 1) for f in line.split() if "=" in f)


def pgbench_figures(out):
    """What pgbench's report says: transactions run, transactions per second
    (its first logins left out) and the average latency in ms."""
    try:
        return (float(out.split("actually processed: ")[1].split()[0].split("/")[0]),
                float(out.split("tps = ")[1].split()[0]),
                float(out.split("latency average = ")[1].split()[0]))
    except (IndexError, ValueError):
        raise RuntimeError("pgbench's report is not understood:\n" + out)


def start_bouncer(folder, pool):
    """Starts PgBouncer in transaction pooling in front of the cluster, on a
    free port; returns (process, port), or (None, why) where it cannot."""
    exe = shutil.which("pgbouncer") or (os.path.exists("/usr/sbin/pgbouncer") and
                                        "/usr/sbin/pgbouncer")
    if not exe:
        return None, "pgbouncer is not installed (apt-get install pgbouncer)"
    verifier = subprocess.run(
        ["psql", "-X", "-At", "-c", "select rolpassword from pg_authid where rolname = '%s'" %
         ROLE], capture_output=True, text=True, check=True).stdout.strip()
    home = os.path.join(folder, "pgbouncer")
    os.mkdir(home, 0o700)
    with open(os.path.join(home, "users.txt"), "w") as f:
        f.write('"%s" "%s"\n' % (ROLE, verifier))
    as_user = []
    if os.geteuid() == 0:
        entry = pwd.getpwnam(BOUNCER_USER)
        os.chmod(folder, 0o711)  # the way in, not the listing
        for path in (home, os.path.join(home, "users.txt")):
            os.chown(path, entry.pw_uid, entry.pw_gid)
        as_user = ["-u", BOUNCER_USER]
    last = ""
    for _ in range(5):
        port = free_port()
        conf = os.path.join(home, "pgbouncer.ini")
        with open(conf, "w") as f:
            f.write("\n".join([
                "[databases]",
                "postgres = host=127.0.0.1 port=%s dbname=postgres" % os.environ["PGPORT"],
                "[pgbouncer]",
                "listen_addr = 127.0.0.1",
                "listen_port = %d" % port,
                "unix_socket_dir =",
                "auth_type = scram-sha-256",
                "auth_file = %s" % os.path.join(home, "users.txt"),
                "pool_mode = transaction",
                "default_pool_size = %d" % pool,
                "max_client_conn = 2000",
                "max_db_connections = %d" % pool,
                "server_reset_query =",
                "logfile = %s" % os.path.join(home, "pgbouncer.log"),
                "log_connections = 0",
                "log_disconnections = 0",
                "", ""]))
        if as_user:
            os.chown(conf, pwd.getpwnam(BOUNCER_USER).pw_uid, -1)
        proc = subprocess.Popen([exe] + as_user + [conf], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while proc.poll() is None and time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return proc, port
            except OSError:
                time.sleep(0.05)
        stop(proc)
        last = proc.stderr.read().decode(errors="replace")[-500:]
    return None, "pgbouncer did not start: " + last


def median_row(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else None


def pair_ratio(results, name, base, conc):
    if (base, conc) not in results:
        return None
    ratios = [r["rate"] / b["rate"]
              for r, b in zip(results[(name, conc)], results[(base, conc)])]
    return statistics.median(ratios), min(ratios), max(ratios)


def show_ratio(r):
    return "-" if r is None else "%.2f× (%.2f-%.2f)" % r


def us(v):
    return "-" if v is None else "%.0f" % v


# The shapes of a request on a pooled session, each sent whole in pipeline
# mode (SYNC: a sync point): the statement alone; in its read-only
# transaction; with today's reset; with the transaction and the reset apart
# (an error in the statement leaves the reset to run); and with the pieces
# of DISCARD ALL that a rolled-back read-only transaction can leave behind:
# prepared statements and session advisory locks (a read-only transaction
# creates no temporary table, cursor WITH HOLD, channel or sequence value
# that outlives its rollback, and its settings and role are rolled back).
TX = ["BEGIN READ ONLY", "select 1"]
RESET_SHAPES = [
    ("select 1", ["select 1"]),
    ("BEGIN READ ONLY; select 1; ROLLBACK", TX + ["ROLLBACK"]),
    ("... ROLLBACK; DISCARD ALL (serve today)", TX + ["ROLLBACK", "DISCARD ALL"]),
    ("... SYNC ROLLBACK; DISCARD ALL", TX + ["SYNC", "ROLLBACK", "DISCARD ALL"]),
    ("... SYNC ROLLBACK; DEALLOCATE ALL; select pg_advisory_unlock_all()",
     TX + ["SYNC", "ROLLBACK", "DEALLOCATE ALL", "select pg_advisory_unlock_all()"]),
    ("... SYNC ROLLBACK; select pg_advisory_unlock_all(), count of pg_prepared_statements",
     TX + ["SYNC", "ROLLBACK", "select pg_advisory_unlock_all(), "
           "(select count(*) from pg_prepared_statements)"]),
]
# pgbench's own, one round trip for each statement: what PgBouncer's
# clients pay.
RESET_SCRIPTS = [
    ("pgbench: select 1", "select 1;\n"),
    ("pgbench: BEGIN READ ONLY; select 1; ROLLBACK", SERVE_SHAPE),
    ("pgbench: ... ROLLBACK; DISCARD ALL", SERVE_SHAPE + "DISCARD ALL;\n"),
]


def reset_rounds(args, pm, folder):
    """Each shape of a request through pgpipeline over --pool sessions, then
    the cheapest reset that leaves nothing behind (measured so: one
    utility statement costs less than the planned statements of the
    narrower resets) at pipelining depths 1-4 over --pool and 2 sessions,
    and pgbench's shapes over --pool clients, round after round."""
    env = dict(os.environ, PGPASSWORD=ROLE_PW, PGUSER=ROLE, PGDATABASE="postgres")
    runs = []
    for label, steps in RESET_SHAPES:
        runs.append((label, args.pool, 1, [args.resets, "-s", str(args.pool), "-d", "1",
                                           "-t", str(args.seconds)] + steps))
    chosen = RESET_SHAPES[3]  # the cheapest that leaves nothing behind
    for sessions in sorted({args.pool, 2}):
        for depth in (2, 3, 4) if sessions == args.pool else (1, 2, 3, 4):
            runs.append(("depth %d: %s" % (depth, chosen[0]), sessions, depth,
                         [args.resets, "-s", str(sessions), "-d", str(depth), "-t",
                          str(args.seconds)] + chosen[1]))
    for i, (label, text) in enumerate(RESET_SCRIPTS):
        script = os.path.join(folder, "reset%d.sql" % i)
        with open(script, "w") as f:
            f.write(text)
        runs.append((label, args.pool, 1, ["pgbench", "-n", "-f", script, "-c", str(args.pool),
                                           "-j", "2", "-M", "extended", "-T",
                                           str(int(math.ceil(args.seconds))), "postgres"]))
    results = {}
    for rnd in range(args.rounds):
        for label, sessions, depth, cmd in (runs if rnd % 2 == 0 else runs[::-1]):
            out, cl, _, pg, _, _ = run_client(cmd, env, None, pm)
            if cmd[0] == "pgbench":
                n, rate, _ = pgbench_figures(out)
            else:
                f = fields(out)
                n, rate = float(f["requests"]), float(f["requests_per_s"])
                if f["errors"] != "0":
                    raise RuntimeError("%s: %s" % (label, out))
            results.setdefault((label, sessions), []).append(
                {"rate": rate, "client_us": cl / n * 1e6, "pg_us": pg / n * 1e6})
        print("round %d done" % (rnd + 1), flush=True)
    base = results[(RESET_SHAPES[0][0], args.pool)]
    print()
    print("| sessions | request (pipelined, one round trip; pgbench: one per statement) | "
          "requests/s | CPU µs per request: client / PostgreSQL | ratio to select 1 (pairs) |")
    print("|---|---|---|---|---|")
    for label, sessions, _, _ in runs:
        rows = results[(label, sessions)]
        ratios = [r["rate"] / b["rate"] for r, b in zip(rows, base)]
        print("| %d | %s | %.0f | %.0f / %.0f | %.2f× (%.2f-%.2f) |" % (
            sessions, label, median_row(rows, "rate"), median_row(rows, "client_us"),
            median_row(rows, "pg_us"), statistics.median(ratios), min(ratios), max(ratios)))


def role_backends(pm):
    """The postmaster's children that serve the bench role, logins that
    are still being checked included (pg_stat_activity shows a backend
    only once its login is done): their titles name the role."""
    n = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if int(stat_fields(int(entry))[1]) != pm:
                continue
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                title = f.read().decode(errors="replace")
        except (OSError, IndexError):
            continue
        if (" %s " % ROLE) in title:
            n += 1
    return n


def storm(args, port):
    """args.storm pass-through clients through serve, args.storm_conc at
    once, each a login and 20 requests, with the client backends of
    pg_stat_activity sampled throughout."""
    counter = Counter()
    env = dict(os.environ, MSGPEER_PASSWORD=ROLE_PW)
    cmd = [args.loadtool, "-P", "-p", str(port), "-u", ROLE, "-n", str(args.storm), "-c",
           str(args.storm_conc), "-r", "20", "-t", "600"]
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pm = postmaster_pid()
    most, most_proc, samples = 0, 0, 0
    while p.poll() is None:
        most = max(most, int(counter.query(
            "select count(*) from pg_stat_activity where backend_type = 'client backend' "
            "and pid <> pg_backend_pid()")))
        most_proc = max(most_proc, role_backends(pm))
        samples += 1
        time.sleep(0.02)
    out, err = p.communicate(timeout=600)
    counter.close()
    f = fields(out)
    print("| clients | at once | --pool-max | seconds | logins/s | requests/s | errors "
          "(wrong, refused, reset) | most backends: pg_stat_activity, processes (samples) |")
    print("|---|---|---|---|---|---|---|---|")
    print("| %d | %d | %d | %.1f | %.1f | %s | %s (%s, %s, %s) | %d, %d (%d) |" % (
        args.storm, args.storm_conc, args.pool_max, float(f["seconds"]),
        float(f["connections"]) / float(f["seconds"]), f["requests_per_s"], f["errors"],
        f["wrong"], f["refused"], f["reset"], most, most_proc, samples))
    if err.strip():
        print("(%s)" % " ".join(err.split()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("msgpeer")
    ap.add_argument("loadtool")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--conc", default="16,128")
    ap.add_argument("--pool", type=int, default=4 * (os.cpu_count() or 1),
                    help="PgBouncer's default_pool_size: the backends of serve's pool")
    ap.add_argument("--login-conc", type=int, default=16)
    ap.add_argument("--no-logins", action="store_true")
    ap.add_argument("--login-cache", type=int, default=0, metavar="SECONDS",
                    help="serve --postgres's --login-cache")
    ap.add_argument("--storm", type=int, metavar="N",
                    help="run a storm of N pass-through logins instead")
    ap.add_argument("--storm-conc", type=int, default=128)
    ap.add_argument("--pool-max", type=int, default=20, help="serve's --pool-max")
    ap.add_argument("--pool-depth", default="",
                    help="serve's --pool-depth: a serve for each of these, side by side")
    ap.add_argument("--quiet", action="store_true",
                    help="serve --quiet: no console line for each request, as PgBouncer logs none")
    ap.add_argument("--resets", metavar="PGPIPELINE",
                    help="measure the shapes of a pooled request instead, with this "
                         "pgpipeline (built beside loadtool)")
    args = ap.parse_args()
    concs = [int(c) for c in args.conc.split(",") if c]

    if os.environ.get(INSIDE) != "1":
        if not shutil.which("pg_virtualenv"):
            sys.exit("needs pg_virtualenv (apt-get install postgresql), or PG* of a server")
        env = dict(os.environ, PGPORT=str(free_port()))
        env[INSIDE] = "1"
        # serve and pgbench straight hold a backend for each client.
        conns = max(concs + [args.login_conc, args.pool_max]) + 40
        sys.exit(subprocess.run(["pg_virtualenv", "-t", "-o", "listen_addresses= 127.0.0.1",
                                 "-o", "max_connections=%d" % conns,
                                 "-o", "shared_preload_libraries=pg_stat_statements",
                                 sys.executable] + sys.argv, env=env).returncode)

    # pg_virtualenv leaves Ctrl-C ignored: both it and a kill end the run
    # through its clean-up.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("ended by a signal"))
    os.environ["PGHOST"] = "127.0.0.1"
    subprocess.run(["psql", "-X", "-q", "-c", "create role %s login password '%s'" %
                    (ROLE, ROLE_PW), "-c", "create extension pg_stat_statements"], check=True)
    pm = postmaster_pid()
    folder = tempfile.mkdtemp(prefix="msgpeer-bench-")
    db = os.path.join(folder, "small.db")
    con = sqlite3.connect(db)
    con.executescript("create table t(id integer primary key, name text);"
                      "insert into t values (1, 'one'), (2, 'two');")
    con.close()
    scripts = {"select1": "select 1;\n", "shape": SERVE_SHAPE}
    for name, text in scripts.items():
        scripts[name] = os.path.join(folder, name + ".sql")
        with open(scripts[name], "w") as f:
            f.write(text)

    if args.resets:
        try:
            reset_rounds(args, pm, folder)
        finally:
            shutil.rmtree(folder, True)
        return

    conninfo = "host=127.0.0.1 port=%s dbname=postgres" % os.environ["PGPORT"]
    serve_env = dict(os.environ, MSGPEER_PASSWORD=ROLE_PW)
    quiet = ["--quiet"] if args.quiet else []
    depths = [int(d) for d in args.pool_depth.split(",") if d]
    pg_serves = {}  # path -> (process, port)
    for depth in depths or [None]:
        name = "postgres" if depth is None else "postgres-d%d" % depth
        pg_serves[name] = start_server(
            [args.msgpeer, "serve", "--port", "{PORT}", "--postgres", conninfo,
             "--pool-size", str(args.pool), "--pool-max", str(args.pool_max),
             "--login-cache", str(args.login_cache),
             "--max-per-address", str(2 * max(concs + [args.login_conc])),
             "--max-open-per-address", str(2 * max(concs + [args.login_conc, args.storm_conc]))] +
            quiet +
            ([] if depth is None else ["--pool-depth", str(depth)]), env=serve_env)
        LABELS.setdefault(name, LABELS["postgres"] + ", --pool-depth %d" % (depth or 0))
    pg_serve, pg_port = next(iter(pg_serves.values()))
    if args.storm:
        try:
            storm(args, pg_port)
        finally:
            for serve, _ in pg_serves.values():
                stop(serve)
            shutil.rmtree(folder, True)
        return
    sq_serve, sq_port = start_server([args.msgpeer, "serve", "--port", "{PORT}", "--user", ROLE,
                                      "--sqlite", db] + quiet, env=serve_env)
    bouncer, bouncer_port = start_bouncer(folder, args.pool)
    paths = [q for p in PATHS for q in (list(pg_serves) if p == "postgres" else [p])]
    logins = ["login-serve", "login-bouncer", "login-pgbench"]
    if bouncer is None:
        print("PgBouncer's rows left out: %s" % bouncer_port, flush=True)
        paths = [p for p in paths if not p.startswith("bouncer")]
        logins.remove("login-bouncer")
    client_env = dict(os.environ, PGPASSWORD=ROLE_PW, MSGPEER_PASSWORD=ROLE_PW)

    counter = Counter()

    class logged_in:
        """Every client has logged in: serve's clients share the sessions of
        a pool, so PostgreSQL's backends do not tell; the logins are taken
        to be over after half as long again as conc logins took alone."""

        def __init__(self, conc):
            self.until = time.monotonic() + 1.5 * login_wall[conc] + 0.5

        def count(self):
            return 0

        def __call__(self):
            return time.monotonic() >= self.until

    def measure(name, conc, size=None, logins_only=False, login_s=0.0, whole=False):
        """One run of a path; returns its row. logins_only: each client logs
        in and makes one request. login_s: the time pgbench's logins take,
        which its duration counts. whole: no steady window."""
        if name in ("pgbench", "bouncer", "bouncer-tx", "login-bouncer", "login-pgbench"):
            port = bouncer_port if "bouncer" in name else os.environ["PGPORT"]
            script = scripts["shape" if name == "bouncer-tx" else "select1"]
            middle = bouncer.pid if "bouncer" in name else None
            duration = ["-t", "1"] if logins_only else \
                ["-T", str(int(math.ceil(args.seconds + 1.5 * login_s)))]
            cmd = ["pgbench", "-n", "-h", "127.0.0.1", "-p", str(port), "-U", ROLE, "-f", script,
                   "-c", str(conc), "-j", str(min(conc, 2)), "-M", "extended"] + duration + \
                (["-C"] if name.startswith("login") else []) + ["postgres"]
            out, cl, mid, pg, wall, _ = run_client(cmd, client_env, middle, pm)
            # pgbench's rate leaves out the time of its first logins (not
            # those of -C, a login for each transaction).
            n, tps, lat = pgbench_figures(out)
            row = {"rate": tps if not name.startswith("login") else n / wall, "p50": lat,
                   "p99": None}
            steady = None
        else:
            serve, port = (sq_serve, sq_port) if name == "sqlite" else \
                pg_serves.get(name, (pg_serve, pg_port))
            cmd = [args.loadtool, "-P", "-p", str(port), "-u", ROLE, "-c", str(conc),
                   "-n", str(size if name == "login-serve" else conc),
                   "-r", str(1 if logins_only or name == "login-serve" else size), "-t", "600"]
            window = (logged_in(conc), args.seconds) if name.startswith("postgres") and \
                not (logins_only or whole) else None
            out, cl, mid, pg, wall, steady = run_client(cmd, client_env, serve.pid, pm, window,
                                                        counter)
            f = fields(out)
            n = float(f["connections"] if name == "login-serve" else f["requests"])
            wall = float(f["seconds"])
            row = {"rate": n / wall, "p50": float(f["p50_ms"]), "p99": float(f["p99_ms"])}
        row.update(n=n, wall=wall, client=cl, middle=mid, pg=None if name == "sqlite" else pg)
        if steady:
            row.update(steady)
            row["rate"] = steady["n"] / steady["wall"]
        return row

    alone, sizes = {}, {}  # pgbench's logins alone; loadtool's requests
    login_wall = {}  # serve --postgres: how long conc logins take, by conc

    def run(name, conc):
        """A run of a path at its size; its CPU per request leaves out the
        logins. serve --postgres: the steady part once all are logged in,
        requests counted by PostgreSQL (loadtool's own count holds the
        logins, slow as they are). pgbench: less the CPU of its logins alone.
        serve --sqlite: the whole run, its logins cost little."""
        for tries in range(8):
            try:
                row = measure(name, conc, sizes.get(name),
                              login_s=alone[name]["wall"] if name in alone else 0.0)
                break
            except TooShort:
                if tries == 7:
                    raise
                sizes[name] *= 2
        base = alone.get(name, {"n": 0, "client": 0, "middle": 0, "pg": 0})
        for k in ("client", "middle", "pg"):
            row[k + "_us"] = None if row[k] is None else \
                (row[k] - base[k]) / (row["n"] - base["n"]) * 1e6
        if name.startswith("postgres"):
            # loadtool counts requests: keep its runs lasting well past the
            # window.
            sizes[name] = max(sizes[name], int(row["rate"] * 1.5 * (args.seconds + 2) / conc))
        return row

    def size(name, conc):
        """loadtool's sizes for runs that last, and pgbench's logins alone,
        from short first runs."""
        if name == "login-serve":
            sizes[name] = max(conc, int(measure(name, conc, conc * 4)["rate"] * args.seconds))
        elif name == "sqlite":
            sizes[name] = max(100, int(measure(name, conc, 100)["rate"] * args.seconds / conc))
        elif name.startswith("postgres"):
            login_wall[conc] = measure(name, conc, logins_only=True, whole=True)["wall"]
            first = measure(name, conc, 100, whole=True)
            sizes[name] = max(100, int(first["rate"] * 2 * (args.seconds + 3) / conc))
        elif not name.startswith("login"):
            alone[name] = measure(name, conc, logins_only=True)

    results = {}  # (name, C) -> list of rows

    def rounds(names, conc):
        for name in names:
            size(name, conc)
        for rnd in range(args.rounds):
            for name in (names if rnd % 2 == 0 else names[::-1]):
                results.setdefault((name, conc), []).append(run(name, conc))
            print("C%d round %d: %s" % (conc, rnd + 1, "  ".join(
                "%s %.0f/s" % (k, results[(k, conc)][-1]["rate"]) for k in names)), flush=True)

    try:
        for conc in concs:
            rounds(paths, conc)
        if not args.no_logins:
            rounds(logins, args.login_conc)
    finally:
        for serve, _ in pg_serves.values():
            stop(serve)
        stop(sq_serve)
        if bouncer is not None:
            stop(bouncer)
        counter.close()
        shutil.rmtree(folder, True)

    print()
    print("| C | path | requests/s | latency ms (p50 / p99; pgbench: average) | "
          "CPU µs per request: client / serve or PgBouncer / PostgreSQL | "
          "ratio to pgbench (pairs) | ratio to PgBouncer (pairs) |")
    print("|---|---|---|---|---|---|---|")
    for conc in concs:
        for name in paths:
            rows = results[(name, conc)]
            lat = "%.2f" % median_row(rows, "p50")
            if rows[0]["p99"] is not None:
                lat += " / %.2f" % median_row(rows, "p99")
            print("| %d | %s | %.0f | %s | %s / %s / %s | %s | %s |" % (
                conc, LABELS[name], median_row(rows, "rate"), lat,
                us(median_row(rows, "client_us")), us(median_row(rows, "middle_us")),
                us(median_row(rows, "pg_us")),
                show_ratio(pair_ratio(results, name, "pgbench", conc)),
                show_ratio(pair_ratio(results, name, "bouncer", conc))))
    if args.no_logins:
        return
    print()
    print("| C | logins | logins/s | CPU µs per login: client / serve or PgBouncer / "
          "PostgreSQL | ratio to pgbench -C → PgBouncer (pairs) |")
    print("|---|---|---|---|---|")
    conc = args.login_conc
    for name in logins:
        rows = results[(name, conc)]
        print("| %d | %s | %.0f | %s / %s / %s | %s |" % (
            conc, LABELS[name], median_row(rows, "rate"), us(median_row(rows, "client_us")),
            us(median_row(rows, "middle_us")), us(median_row(rows, "pg_us")),
            show_ratio(pair_ratio(results, name, "login-bouncer", conc))))


if __name__ == "__main__":
    main()
