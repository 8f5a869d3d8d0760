"""msgpeer serve --postgres against a real PostgreSQL server that this test
starts itself: logins that become database logins, the answers, the
read-only fence, the limits of time and size, lost sessions, a crowd of
logins beyond the server's connections, and no password anywhere.

The cluster: run inside `pg_virtualenv` (which sets PGHOST, PGPORT, PGUSER
and PGPASSWORD), the module uses that one; otherwise it starts one for
itself, through `pg_virtualenv -t` or, where that is missing and it does not
run as root, `initdb` and `pg_ctl` in a temporary folder. Without any of
them, or in a build without --postgres, it is skipped with one message
(exit status 77, which CTest reports as skipped).
"""

import glob
import os
import random
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
INSIDE = "MSGPEER_PG_CLUSTER"  # set once this process runs beside its cluster
SKIP = 77
MAX_CONNECTIONS = 30
# Two-phase commit on, so that a PREPARE TRANSACTION could outlive a request.
MAX_PREPARED = 5


def pg_bin(name):
    found = shutil.which(name)
    if found:
        return found
    candidates = sorted(glob.glob("/usr/lib/postgresql/*/bin/" + name), reverse=True)
    return candidates[0] if candidates else None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cluster_port():
    """A free port for a cluster, below the kernel's range of ephemeral
    ports: a port from that range may be taken by any client's connection
    between this look and the server's bind, as when several suites start
    their clusters at once."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    rng = random.Random()
    for _ in range(200):
        port = rng.randrange(10000, max(low, 10001))
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    return free_port()


def run_in_virtualenv(virtualenv):
    """Runs this module again inside a throw-away cluster of
    pg_virtualenv; returns its exit status."""
    env = dict(os.environ, PGPORT=str(cluster_port()))
    env[INSIDE] = "1"
    # A leading blank keeps the address quoted in postgresql.conf.
    cmd = [virtualenv, "-t", "-o", "listen_addresses= 127.0.0.1",
           "-o", "max_connections=%d" % MAX_CONNECTIONS,
           "-o", "max_prepared_transactions=%d" % MAX_PREPARED, sys.executable] + sys.argv
    try:
        return subprocess.run(cmd, env=env, timeout=1200).returncode
    except subprocess.TimeoutExpired:
        print("msgpeer_postgres: the run inside pg_virtualenv took too long", flush=True)
        return 1


def run_in_own_cluster(initdb, pg_ctl):
    """Starts a cluster with initdb and pg_ctl in a temporary folder, runs
    this module again against it, and removes it."""
    folder = tempfile.mkdtemp(prefix="msgpeer-pg-")
    data = os.path.join(folder, "data")
    secret = os.urandom(12).hex()
    pwfile = os.path.join(folder, "pw")
    with open(pwfile, "w") as f:
        f.write(secret + "\n")
    port = cluster_port()
    log = os.path.join(folder, "log")
    try:
        subprocess.run([initdb, "-D", data, "-U", "postgres", "--pwfile", pwfile,
                        "-A", "scram-sha-256"], check=True, stdout=subprocess.DEVNULL,
                       timeout=300)
        os.unlink(pwfile)
        opts = ("-c listen_addresses=127.0.0.1 -p %d -k %s -c max_connections=%d "
                "-c max_prepared_transactions=%d" % (port, folder, MAX_CONNECTIONS, MAX_PREPARED))
        subprocess.run([pg_ctl, "-D", data, "-l", log, "-o", opts, "-w", "-t", "60", "start"],
                       check=True, stdout=subprocess.DEVNULL, timeout=120)
        env = dict(os.environ, PGHOST="127.0.0.1", PGPORT=str(port), PGUSER="postgres",
                   PGPASSWORD=secret, PGDATABASE="postgres")
        env[INSIDE] = "1"
        return subprocess.run([sys.executable] + sys.argv, env=env, timeout=1200).returncode
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired) as e:
        print("msgpeer_postgres: the cluster did not start: %s" % e, flush=True)
        if os.path.exists(log):
            print(open(log).read()[-4000:], flush=True)
        return 1
    finally:
        subprocess.run([pg_ctl, "-D", data, "-m", "immediate", "-w", "-t", "60", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        shutil.rmtree(folder, True)


def run_beside_a_cluster(name):
    """Runs the module that called it (sys.argv) again beside a cluster and
    exits with its status; exits 77 with one message, headed by the test's
    name, where there is none to be had."""

    def skip(why):
        print("%s skipped: %s" % (name, why), flush=True)
        sys.exit(SKIP)

    if os.environ.get("MSGPEER_POSTGRES") == "0":
        skip("this msgpeer is built without --postgres (libpq not found)")
    virtualenv = shutil.which("pg_virtualenv")
    initdb, pg_ctl = pg_bin("initdb"), pg_bin("pg_ctl")
    if virtualenv:
        sys.exit(run_in_virtualenv(virtualenv))
    if initdb and pg_ctl and pg_bin("psql") and os.geteuid() != 0:
        sys.exit(run_in_own_cluster(initdb, pg_ctl))
    skip("no PostgreSQL server to test against (needs pg_virtualenv, or initdb and pg_ctl "
         "run by a user other than root: apt-get install postgresql)")


if __name__ == "__main__" and os.environ.get(INSIDE) != "1":
    run_beside_a_cluster("msgpeer_postgres")

from peer import (STEP, PeerTestCase, auth_req, closed_by_peer, leave, recv_record,  # noqa: E402
                  sql_req, stays_open)
import statement_cases as shared  # noqa: E402

PSQL = pg_bin("psql")
PGHOST = "127.0.0.1"
PGPORT = os.environ.get("PGPORT", "5432")
SUPER_PASSWORD = os.environ.get("PGPASSWORD", "")
CONNINFO = "host=%s port=%s dbname=postgres" % (PGHOST, PGPORT)

# Roles of the test, each with a password that must show up nowhere.
WRITER, WRITER_PW = "writer", "Writer-pw-7731"
FILER, FILER_PW = "filer", "Filer-pw-9052"  # reaches the server's files
TRUSTED = "trusted"  # let in by pg_hba without a password
SERVE_PW = "Serve-pw-4410"  # --user mode: the client's password to serve
SECRETS = [WRITER_PW, FILER_PW, SERVE_PW] + ([SUPER_PASSWORD] if SUPER_PASSWORD else [])

TOO_LONG = "error: result longer than 1024 characters"

# A statement that outlives both the statement limit and a cancel: it
# catches them and goes on.
STUBBORN = ("do $$ begin loop begin perform %s; exception when query_canceled then null; "
            "end; end loop; end $$")
SLEEPER = STUBBORN % "pg_sleep(0.1)"
BURNER = STUBBORN % "count(*) from generate_series(1, 200000)"
EMIT = "pg_logical_emit_message(boolean, text, text), pg_logical_emit_message(boolean, text, bytea)"


def psql(sql, db="postgres"):
    """Runs SQL as the cluster's superuser; returns its unaligned output."""
    env = dict(os.environ, PGHOST=PGHOST, PGPORT=PGPORT, PGDATABASE=db)
    # While a test fills every slot of the server on purpose (and serve's
    # sessions that end given-up backends take the last ones for a moment),
    # the superuser's own look waits for one.
    deadline = time.monotonic() + STEP
    while True:
        p = subprocess.run([PSQL, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql],
                           env=env, capture_output=True, text=True, timeout=STEP)
        if "too many clients already" not in p.stderr or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if p.returncode != 0:
        raise AssertionError("psql failed: %s\n%s" % (sql, p.stderr))
    return p.stdout.strip()


def setUpModule():
    psql("create role %s login password '%s'" % (WRITER, WRITER_PW))
    psql("create role %s login password '%s' in role pg_read_server_files" % (FILER, FILER_PW))
    psql("create role %s login password 'unused-pw'" % TRUSTED)
    # The writer may write: every refusal in read-only mode is serve's.
    psql("""
        create table t(id int primary key, name text, data bytea);
        insert into t values (1, 'alpha', '\\x00ff'), (2, null, null),
                             (3, E'tab\\tand\\nline', ''), (4, E'esc\\x1b[2J', null);
        create table w(v text);
        create sequence s;
        grant select, insert, update, delete on t, w to writer;
        grant usage, select, update on sequence s to writer;
        grant create on schema public to writer;
    """.replace("\n", " "))
    psql("create database other")
    psql("create table o(v text); insert into o values ('in other'); grant select on o to writer",
         db="other")
    hba = psql("show hba_file")
    with open(hba) as f:
        rules = f.read()
    with open(hba, "w") as f:
        f.write("host all %s 127.0.0.1/32 trust\n" % TRUSTED + rules)
    psql("select pg_reload_conf()")


def backends(user):
    return int(psql("select count(*) from pg_stat_activity where usename = '%s'" % user))


def running(begins="do $$ begin loop begin"):
    """The pids of backends that run a statement that begins so."""
    return psql("select pid from pg_stat_activity where starts_with(query, '%s') "
                "and state = 'active' and pid <> pg_backend_pid()" % begins).split()


def running_stubborn():
    return running()


def threads_and_fds(pid):
    with open("/proc/%d/status" % pid) as f:
        threads = int(re.search(r"^Threads:\s+(\d+)", f.read(), re.M).group(1))
    return threads, len(os.listdir("/proc/%d/fd" % pid))


class PostgresCase(PeerTestCase):
    def serve_pg(self, *args, conninfo=CONNINFO, env=None, password=None):
        full_env = {"PGPASSWORD": SUPER_PASSWORD, "PGUSER": "postgres"}
        full_env.update(env or {})
        p, port = self.serve("--postgres", conninfo, *args, password=password, env=full_env)
        self.addCleanup(self.assertNoSecrets, p)
        return p, port

    def assertNoSecrets(self, p):
        for stream in (p.out(), p.err()):
            for secret in SECRETS:
                self.assertNotIn(secret.encode(), stream)

    def pg_login(self, port, user=WRITER, password=WRITER_PW, db="", program="msgpeer"):
        sock = self.connect(port)
        sock.sendall(auth_req(user, password, program, db))
        return sock, recv_record(sock)

    def session(self, *args, user=WRITER, password=WRITER_PW):
        p, port = self.serve_pg(*args)
        sock, answer = self.pg_login(port, user, password)
        self.assertEqual(answer, (2, "ok"))
        return p, port, sock


class Logins(PostgresCase):
    def test_pass_through_logins(self):
        # serve runs with the superuser's PGPASSWORD and PGUSER in its
        # environment: none of it may stand in for a client's.
        p, port = self.serve_pg()
        cases = [
            # user, password, database, accepted, why on serve's console
            (WRITER, WRITER_PW, "", True, None),
            (WRITER, "wrong-" + WRITER_PW, "", False, "password authentication failed"),
            ("nobody", WRITER_PW, "", False, 'authentication failed for user "nobody"'),
            (WRITER, WRITER_PW, "nosuchdb", False, 'database "nosuchdb" does not exist'),
            (WRITER, WRITER_PW, "host=127.0.0.2 dbname=postgres", False,
             'database "host=127.0.0.2 dbname=postgres" does not exist'),
            (WRITER, "", "", False, "an empty user name or password"),
            ("postgres", "", "", False, "an empty user name or password"),
            ("", SUPER_PASSWORD, "", False, "an empty user name or password"),
            ("postgres", SUPER_PASSWORD, "", False, "the role is a superuser"),
            (FILER, FILER_PW, "", False, "a member of pg_read_server_files"),
            (TRUSTED, "anything", "", False, "without its password"),
        ]
        for user, password, db, accepted, why in cases:
            with self.subTest(user=user, db=db):
                sock, answer = self.pg_login(port, user, password, db)
                if accepted:
                    self.assertEqual(answer, (2, "ok"))
                    self.assertEqual(self.ask(sock, "select current_user"), user)
                    sock.close()
                else:
                    self.assertEqual(answer, (2, "denied"))
                    self.assertTrue(closed_by_peer(sock))
                    p.wait_for(lambda ls: any("denied: " in l and why in l for l in ls), why)
        # The database and the program name come from the login.
        sock, answer = self.pg_login(port, db="other", program="report")
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(sock, "select current_database(), v from o"), "other\tin other")
        self.assertEqual(
            self.ask(sock, "select application_name from pg_stat_activity "
                           "where pid = pg_backend_pid()"), "report")
        # No PGPASSWORD left for libpq or a child to find.
        with open("/proc/%d/environ" % p.proc.pid, "rb") as f:
            environ = f.read()
        self.assertNotIn(SUPER_PASSWORD.encode(), environ)

    def test_superuser_allowed_when_writable_and_second_login_replaces(self):
        _, port = self.serve_pg("--writable")
        sock, answer = self.pg_login(port, "postgres", SUPER_PASSWORD)
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(sock, "select current_user"), "postgres")
        # A second login on the same connection replaces the session...
        sock.sendall(auth_req(WRITER, WRITER_PW))
        self.assertEqual(recv_record(sock), (2, "ok"))
        self.assertEqual(self.ask(sock, "select current_user"), WRITER)
        self.assertEqual(backends(WRITER), 1)
        # ...and a denied one ends the connection and its session.
        sock.sendall(auth_req(WRITER, "wrong-" + WRITER_PW))
        self.assertEqual(recv_record(sock), (2, "denied"))
        self.assertTrue(closed_by_peer(sock))
        self.assertEqual(backends(WRITER), 0)

    def test_own_role_mode(self):
        # --user: serve checks the login, then uses the role of the
        # connection string, whose password comes from PGPASSWORD.
        p, port = self.serve_pg("--user", "demo", conninfo=CONNINFO + " user=" + WRITER,
                                env={"PGPASSWORD": WRITER_PW}, password=SERVE_PW)
        sock, answer = self.pg_login(port, "demo", SERVE_PW)
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(sock, "select current_user"), WRITER)
        for user, password in (("demo", WRITER_PW), (WRITER, WRITER_PW), ("demo", "")):
            sock, answer = self.pg_login(port, user, password)
            self.assertEqual(answer, (2, "denied"))
        with open("/proc/%d/environ" % p.proc.pid, "rb") as f:
            self.assertNotIn(WRITER_PW.encode(), f.read())

    def test_start_up_refusals(self):
        closed = free_port()
        cases = [
            (["--postgres", "host=%s port=%s password=%s" % (PGHOST, PGPORT, WRITER_PW)], {},
             "holds a password"),
            (["--postgres", "postgresql://%s:%s@%s:%s/postgres" % (WRITER, WRITER_PW, PGHOST,
                                                                     PGPORT)], {},
             "holds a password"),
            (["--postgres", "host=%s port=%s password %s" % (PGHOST, PGPORT, WRITER_PW)], {},
             "does not parse"),
            (["--postgres", "host=%s port=%d" % (PGHOST, closed)], {},
             'connection to server at "%s", port %d failed: Connection refused' % (PGHOST,
                                                                                   closed)),
            (["--postgres", CONNINFO + " user=" + WRITER, "--user", "demo"],
             {"PGPASSWORD": "wrong-" + WRITER_PW}, "cannot log in"),
            (["--postgres", CONNINFO + " user=postgres", "--user", "demo"], {},
             "superuser"),
            (["--postgres", CONNINFO, "--sqlite", "x.db", "--user", "demo"], {}, "excludes"),
        ]
        for args, env, why in cases:
            with self.subTest(args=args):
                full_env = {"PGPASSWORD": SUPER_PASSWORD, "PGUSER": "postgres",
                            "MSGPEER_PASSWORD": SERVE_PW}
                full_env.update(env)
                status, out, err = self.run_msgpeer(["serve", "--port", "0"] + args,
                                                    password=None, env=full_env)
                self.assertEqual(status, 2, err)
                self.assertIn(why, err.decode())
                for secret in SECRETS:
                    self.assertNotIn(secret.encode(), out + err)

    def test_query_end_to_end(self):
        _, port = self.serve_pg()
        status, out, err = self.run_msgpeer(
            ["query", "--port", str(port), "--user", WRITER, "--database", "other",
             "select current_database()", "select v from o"], password=WRITER_PW)
        self.assertEqual((status, out, err), (0, b"other\nin other\n", b""))
        status, out, err = self.run_msgpeer(
            ["query", "--port", str(port), "--user", WRITER, "select 1"],
            password="wrong-" + WRITER_PW)
        self.assertEqual((status, out), (1, b""))
        self.assertIn(b"authentication denied", err)
        for secret in SECRETS:
            self.assertNotIn(secret.encode(), out + err)

    def test_query_cuts_statements_where_psql_does(self):
        # Each script as psql runs it: one row, no table dropped, one
        # function of two statements.
        psql("create table notes(v text); create table victim(v int); "
             "create table victim2(v int); alter table notes owner to writer; "
             "alter table victim owner to writer; alter table victim2 owner to writer")
        self.addCleanup(psql, "drop table notes, victim, victim2; drop function if exists answer()")
        _, port = self.serve_pg("--writable")
        base = ["query", "--port", str(port), "--user", WRITER]
        scripts = [
            (b"insert into notes values (E'it\\'s; drop table victim; --');\n", b"\n"),
            (b"/* /* */ ; drop table victim2; */ select 1;\n", b"1\n"),
            (b"create function answer() returns int language sql\n"
             b"begin atomic select 41; select 42; end;\nselect answer();\n", b"\n42\n"),
        ]
        for stdin, answers in scripts:
            with self.subTest(stdin[:20]):
                status, out, err = self.run_msgpeer(base, password=WRITER_PW, stdin_bytes=stdin)
                self.assertEqual((status, out, err), (0, answers, b""))
        self.assertEqual(psql("select string_agg(v, ',') from notes"),
                         "it's; drop table victim; --")
        self.assertEqual(psql("select count(*) from pg_tables where tablename like 'victim%'"),
                         "2")


class Answers(PostgresCase):
    def test_rows_values_and_errors(self):
        p, _, sock = self.session()
        long_error = "do $$ begin raise exception '%', repeat('e', 2000); end $$"
        cases = [
            ("select id, name, data from t where id = 1", "1\talpha\tX'00FF'"),
            ("select * from t where id = 2", "2\t\t"),
            ("select name, data from t where id = 3", "tab\\tand\\nline\tX''"),
            ("select name from t where id = 4", "esc\\x1b[2J"),
            ("select id from t order by id", "1\n2\n3\n4"),
            ("select true, false, 3.5::numeric, 'é', date '2026-01-02'",
             "t\tf\t3.5\té\t2026-01-02"),
            ("select * from t where id > 100", ""),
            ("select 1 from t where false", ""),
            ("select repeat('x', 1024)", "x" * 1024),
            ("select repeat('x', 1025)", TOO_LONG),
            ("select repeat(E'\\t', 513)", TOO_LONG),  # escapes count
            ("select * from nope", 'error: relation "nope" does not exist'),
            ("selec 1", 'error: syntax error at or near "selec"'),
            ("select 1; select 2", shared.ONE_STATEMENT),
            ("", "error: no SQL statement in the request"),
            ("copy t to stdout", "error: COPY to the client is not supported"),
            ("do $$ begin raise notice 'noticed-%', chr(27); end $$", ""),
            ("select count(*) from t", "4"),
            # A value quoted in an error is escaped as in a row.
            ("select name::int from t where id = 3",
             'error: invalid input syntax for type integer: "tab\\tand\\nline"'),
            ("select E'line1\\nFAKE\\tROW\\x1b[2J'::int",
             'error: invalid input syntax for type integer: "line1\\nFAKE\\tROW\\x1b[2J"'),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.ask(sock, sql), want)
        answer = self.ask(sock, long_error)
        self.assertEqual(len(answer), 1024)
        self.assertTrue(answer.startswith("error: eee") and answer.endswith("..."), answer)
        self.assertNotIn(b"noticed-\\x1b", p.out() + p.err())  # the notice, rendered
        self.assertNotIn(b"noticed-\x1b", p.out() + p.err())

    def test_notice_flood(self):
        # 10 MB of notices in a statement without rows: each one is dropped
        # as it comes, and none counts towards the guard on one message.
        p, _, sock = self.session()
        flood = ("do $$ begin for i in 1..10000 loop raise notice '%', repeat('n', 1000); "
                 "end loop; end $$")
        self.assertEqual(self.ask(sock, flood), "")
        self.assertEqual(self.ask(sock, "select 1"), "1")
        self.assertNotIn(b"nnnnnnnnnn", p.out())

    def test_large_results_stop_early_and_failures_do_not_stick(self):
        _, _, sock = self.session()
        started = time.monotonic()
        self.assertEqual(self.ask(sock, "select generate_series(1, 20000000)"), TOO_LONG)
        took = time.monotonic() - started
        # Refused by its size, not by the statement limit (which would answer
        # "interrupted"); how fast is for the benchmark, not for a test.
        print("20 million rows refused in %.3f s" % took, file=sys.stderr)
        # A failed request leaves nothing behind for the next one.
        self.assertEqual(self.ask(sock, "select 1/0"), "error: division by zero")
        self.assertEqual(self.ask(sock, "select 2"), "2")
        self.assertEqual(self.ask(sock, "select generate_series(1, 3)"), "1\n2\n3")

    def test_statement_limit(self):
        _, _, sock = self.session()
        for sql in ("select pg_sleep(30)",
                    "select set_config('statement_timeout', '0', false), pg_sleep(30)"):
            with self.subTest(sql=sql):
                started = time.monotonic()
                self.assertEqual(self.ask(sock, sql), shared.TIMED_OUT % 5)
                self.assertLess(time.monotonic() - started, 15)
                self.assertEqual(self.ask(sock, "show statement_timeout"), "5s")

    def test_lost_session(self):
        p, port, sock = self.session()
        pid = self.ask(sock, "select pg_backend_pid()")
        self.assertEqual(psql("select pg_terminate_backend(%s)" % pid), "t")
        answer = self.ask(sock, "select 1")
        self.assertTrue(answer.startswith("error: "), answer)
        self.assertTrue(closed_by_peer(sock))
        p.wait_for(lambda ls: any("the database session was lost" in l for l in ls),
                   "the closing line")
        again, answer = self.pg_login(port)
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(again, "select 1"), "1")

    def test_writable(self):
        _, _, sock = self.session("--writable")
        self.assertEqual(self.ask(sock, "insert into w values ('a')"), "")
        self.assertEqual(self.ask(sock, "insert into w values ('b') returning v"), "b")
        # A write whose rows do not fit is refused and undone.
        self.assertEqual(self.ask(sock, "insert into w select repeat('y', 600) from "
                                        "generate_series(1, 2) returning v"), TOO_LONG)
        self.assertEqual(self.ask(sock, "insert into w values (1/0)"), "error: division by zero")
        self.assertEqual(self.ask(sock, "select v from w order by v"), "a\nb")
        self.assertEqual(psql("select string_agg(v, ',' order by v) from w"), "a,b")
        # Settings a request makes are gone before the next one.
        self.assertEqual(self.ask(sock, "set statement_timeout = 0"), "")
        self.assertEqual(self.ask(sock, "show statement_timeout"), "5s")
        self.assertEqual(self.ask(sock, "delete from w"), "")


class ReadOnly(PostgresCase):
    def test_no_request_changes_data(self):
        # The writer may write (as the writable test shows); in read-only
        # mode every attempt fails, and none makes a later request writable.
        _, _, sock = self.session()
        insert = "insert into w values ('x')"
        for first in ("set transaction read write", "commit", "begin",
                      "set session characteristics as transaction read write",
                      "set default_transaction_read_only = off", "reset all",
                      "select set_config('default_transaction_read_only', 'off', false)",
                      "rollback"):
            with self.subTest(first=first):
                self.ask(sock, first)
                self.assertTrue(self.ask(sock, insert).startswith("error: "))
        for attempt in ("create table x(i int)", "select nextval('s')",
                        "do $$ begin insert into w values ('do'); end $$",
                        "with d as (insert into w values ('with') returning v) select * from d",
                        "update t set name = 'changed'", "delete from t",
                        "copy w from program 'echo 1'", "copy w from stdin",
                        "do $$ begin set transaction read write; insert into w values ('x'); "
                        "end $$",
                        "select pg_advisory_lock(42)"):
            with self.subTest(attempt=attempt):
                answer = self.ask(sock, attempt)
                if "advisory" not in attempt:
                    self.assertTrue(answer.startswith("error: "), answer)
        self.assertEqual(psql("select count(*) from w"), "0")
        self.assertEqual(psql("select count(*) from pg_class where relname = 'x'"), "0")
        self.assertEqual(psql("select last_value, is_called from s"), "1|f")
        self.assertEqual(psql("select string_agg(coalesce(name, '-'), ',' order by id) from t"),
                         "alpha,-,tab\tand\nline,esc\x1b[2J")
        # What outlives a rollback is reset too: no advisory lock is held.
        self.assertEqual(psql("select count(*) from pg_locks where locktype = 'advisory'"), "0")
        self.assertEqual(self.ask(sock, "select 1"), "1")


class Outliving(PostgresCase):
    """What a request leaves behind once it has its answer: nothing."""

    def test_given_up_statements_end_their_backends(self):
        # More stubborn statements at once than the server has slots for
        # the role beside them, each on a session of its own: each is given
        # up, and its backend ended, though no slot is free for that at
        # first.
        count = MAX_CONNECTIONS - 4
        p, port = self.serve_pg("--pool-size", str(count), "--pool-max", str(count))
        socks = [self.pg_login(port)[0] for _ in range(count)]
        for i, sock in enumerate(socks):
            sock.sendall(sql_req(BURNER if i == 0 else SLEEPER))
        answers = [recv_record(sock) for sock in socks]
        answered = time.monotonic()
        self.assertEqual(answers, [(4, shared.TIMED_OUT % 5)] * count)
        deadline = answered + STEP
        while running_stubborn() and time.monotonic() < deadline:
            time.sleep(0.1)
        took = time.monotonic() - answered
        print("%d given-up statements: their backends gone %.2f s after the last answer" %
              (count, took), file=sys.stderr)
        self.assertEqual(running_stubborn(), [])
        # A cancel that lands outside the handler stops a statement all the
        # same, and its session goes back to the pool; every other session
        # is given up and has a line: ended, or ended by itself on finding
        # its session gone (or, with every slot still taken for 2 s, not
        # ended by serve).
        p.wait_for(lambda ls: any(l.startswith("a statement given up: its backend (pid ")
                                  for l in ls), "a line for a given-up backend")
        # The role's slots are free again.
        again, answer = self.pg_login(port)
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(again, "select 1"), "1")

    def test_a_client_that_goes_stops_its_statement(self):
        p, port = self.serve_pg()
        for n, how in enumerate(("close", "reset", "half-close"), 1):
            with self.subTest(how=how):
                sock = self.pg_login(port)[0]
                sock.sendall(sql_req("select pg_sleep(60)"))
                deadline = time.monotonic() + STEP
                while not running("select pg_sleep(60)") and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(running("select pg_sleep(60)"))
                started = time.monotonic()
                leave(sock, how)
                p.wait_for(lambda ls: sum("went away during its statement" in l
                                          for l in ls) == n, "the closing line")
                while running("select pg_sleep(60)") and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(running("select pg_sleep(60)"), [])
                print("client gone (%s): its backend gone in %.2f s" %
                      (how, time.monotonic() - started), file=sys.stderr)
                if how == "half-close":
                    self.assertTrue(closed_by_peer(sock))  # and no answer

    def test_prepared_transactions_are_refused(self):
        for mode in ((), ("--writable",)):
            with self.subTest(mode=mode):
                _, _, sock = self.session(*mode)
                for sql in ("PREPARE TRANSACTION 'x'", "prepare transaction 'x'",
                            "-- first\n/* a /* nested */ comment */ Prepare\n\tTransaction 'x'",
                            "prepare/**/transaction 'x'",
                            # The server ends a -- comment at a CR too.
                            "-- x\rPREPARE TRANSACTION 'x'", "--\r\rprepare --\rtransaction 'x'",
                            "/* a */--\r/**/prepare\x0btransaction 'x'"):
                    answer = self.ask(sock, sql)
                    self.assertEqual(answer, "error: PREPARE TRANSACTION is refused: each "
                                             "request is its own transaction")
                self.assertEqual(psql("select count(*) from pg_prepared_xacts"), "0")
                # Other words that begin alike still run.
                self.assertEqual(self.ask(sock, "prepare transactions as select 1"), "")
                self.assertEqual(self.ask(sock, "select 2"), "2")

    def test_roles_that_act_outside_the_transaction(self):
        # By default every role may run pg_logical_emit_message, which
        # writes WAL that no rollback takes back: serve says so in
        # read-only mode, with the REVOKE that takes it away.
        p, port = self.serve_pg()
        self.pg_login(port)
        advice = p.wait_for(lambda ls: any("login from " in l and "REVOKE" in l for l in ls),
                            "the advice")
        line = next(l for l in advice if "REVOKE" in l)
        self.assertRegex(line, r"REVOKE EXECUTE ON FUNCTION (pg_catalog\.pg_logical_emit_message"
                               r"\(boolean,text,(text|bytea)\)(, )?){2} FROM PUBLIC")
        writable, wport = self.serve_pg("--writable")
        self.assertEqual(self.ask(self.pg_login(wport)[0], "select 1"), "1")
        self.assertNotIn(b"REVOKE", writable.out())
        # A role that may end none of its backends: said at start-up with
        # --user; a given-up statement then stops by itself once its
        # backend finds serve gone.
        psql("revoke execute on function %s from public" % EMIT)
        psql("revoke execute on function pg_terminate_backend(integer, bigint) from public")
        self.addCleanup(psql, "grant execute on function pg_terminate_backend(integer, bigint), "
                              "%s to public" % EMIT)
        user, uport = self.serve_pg("--user", "demo", conninfo=CONNINFO + " user=" + WRITER,
                                    env={"PGPASSWORD": WRITER_PW}, password=SERVE_PW)
        deadline = time.monotonic() + STEP  # standard error has a reader of its own
        while b"pg_terminate_backend" not in user.err() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("may not run pg_terminate_backend", user.err().decode())
        self.assertNotIn("REVOKE", user.err().decode())
        sock, answer = self.pg_login(uport, "demo", SERVE_PW)
        self.assertEqual(answer, (2, "ok"))
        sock.sendall(sql_req(SLEEPER))
        self.assertEqual(recv_record(sock), (4, shared.TIMED_OUT % 5))
        deadline = time.monotonic() + STEP
        while running_stubborn() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(running_stubborn(), [])
        user.wait_for(lambda ls: any("could not be ended: " in l for l in ls),
                      "the line of the backend that could not be ended")


class Statements(PostgresCase):
    """Each request is its own transaction; --writable runs several
    statements of one request as one; --statement-timeout bounds them."""

    def test_transaction_control_is_refused(self):
        for mode in ((), ("--writable",)):
            with self.subTest(mode=mode):
                _, _, sock = self.session(*mode)
                shared.check_refusals(self, lambda sql: self.ask(sock, sql), shared.CONTROL,
                                      r"^error: syntax error at or near")
                self.assertEqual(self.ask(sock, "prepare transactions as select 1"), "")
                self.assertEqual(psql("select count(*) from pg_prepared_xacts"), "0")

    def test_several_statements_are_one_transaction(self):
        psql("create table m(v text); alter table m owner to writer")
        self.addCleanup(psql, "drop table m")
        _, _, sock = self.session("--writable")
        rows = lambda: psql("select coalesce(string_agg(v, ',' order by v), '') from m")
        dup = 'duplicate key value violates unique constraint "t_pkey"'
        table = [
            # request, answer, the rows of m after it
            ("insert into m values ('a'); insert into m values ('b'); select count(*) from m",
             "2", "a,b"),
            ("insert into m values ('c'); insert into m values ((1/0)::text)",
             "error: statement 2: division by zero", "a,b"),
            ("insert into m values ('c'); insert into t(id) values (1); insert into m values "
             "('d')", "error: statement 2: " + dup, "a,b"),
            ("select 1; select * from nope; select 2",
             'error: statement 2: relation "nope" does not exist', "a,b"),
            ("insert into m values ('c'); commit", shared.refusal("COMMIT", 2), "a,b"),
            ("insert into m values ('c');\n-- x\nrollback to savepoint s",
             shared.refusal("ROLLBACK", 2), "a,b"),
            # A ';' in a string, a comment or a dollar quote ends nothing.
            ("insert into m values ('c;d'); select v from m where v like '%;%'", "c;d",
             "a,b,c;d"),
            ("delete from m where v = 'c;d' -- ; insert into m values ('no')\n; "
             "select count(*) from m /* ; select 'no' */", "2", "a,b"),
            ("insert into m values ($q$e;f$q$); select v from m where v = $$e;f$$", "e;f",
             "a,b,e;f"),
            # The server's lexer, not psql's: \; ends a statement, :: casts.
            ("select 1::int; select '2'::int + 1", "3", "a,b,e;f"),
            # (a backslash in an answer is doubled)
            ("select 1 \\; select 2", 'error: statement 1: syntax error at or near "\\\\"',
             "a,b,e;f"),
            ("select 1;;; select 4;", "4", "a,b,e;f"),
            # As many statements as a request holds.
            ("select 1;" * 100 + "select 'many'", "many", "a,b,e;f"),
            # Rows of an earlier statement are dropped, however many.
            ("select generate_series(1, 100000); select 'last'", "last", "a,b,e;f"),
        ]
        for sql, want, after in table:
            with self.subTest(sql=sql):
                self.assertEqual(self.ask(sock, sql), want)
                self.assertEqual(rows(), after)
        # Read-only, a request still carries one statement.
        _, _, ro = self.session()
        self.assertEqual(self.ask(ro, "select 1; select 2"), shared.ONE_STATEMENT)
        self.assertEqual(self.ask(ro, "select 'a;b'; -- only a comment"), "a;b")

    def test_statement_timeout(self):
        _, _, sock = self.session("--writable", "--statement-timeout", "1")
        started = time.monotonic()
        self.assertEqual(self.ask(sock, "select pg_sleep(30)"), shared.TIMED_OUT % 1)
        self.assertLess(time.monotonic() - started, 15)
        self.assertEqual(self.ask(sock, "show statement_timeout"), "1s")
        # The time covers the whole request, not each of its statements.
        for sql in ("select pg_sleep(0.7); select pg_sleep(0.7); select 1",
                    "select set_config('statement_timeout', '0', true); select pg_sleep(30)"):
            with self.subTest(sql=sql):
                self.assertEqual(self.ask(sock, sql), shared.TIMED_OUT % 1)
        self.assertEqual(self.ask(sock, "select 1"), "1")
        # A longer time lets a longer statement end.
        _, _, slow = self.session("--statement-timeout", "4")
        self.assertEqual(self.ask(slow, "select pg_sleep(1.5), 'slept'"), "\tslept")
        self.assertEqual(self.ask(slow, "show statement_timeout"), "4s")
        self.assertEqual(self.ask(slow, "select pg_sleep(30)"), shared.TIMED_OUT % 4)
        for bad in ("0", "3601", "-1", "five"):
            with self.subTest(bad=bad):
                status, out, err = self.run_msgpeer(
                    ["serve", "--postgres", CONNINFO, "--statement-timeout", bad])
                self.assertNotEqual(status, 0)
                self.assertIn(b"--statement-timeout", err)


def log_size():
    """The bytes of the server's log so far: the logging collector's file,
    else the file that the backend's standard error goes to; None when
    neither is a file that grows (a pipe, /dev/null)."""
    size = psql("select (pg_stat_file(coalesce(pg_current_logfile(), '/proc/self/fd/2'))).size")
    return int(size) if size and int(size) > 0 else None


class Roles(PostgresCase):
    """Who may not serve read-only, and what a request may not do to the
    server's log."""

    # Cheap for CI: 1,000 warnings of 1,000 characters (about 1 MB of log,
    # where the same loop unbounded writes gigabytes in a request's 5 s).
    RAISER = ("do $$ begin for i in 1..1000 loop raise warning '%', repeat('w', 1000); "
              "end loop; end $$")

    def test_roles_that_may_grant_themselves_a_server_role(self):
        # On PostgreSQL 15 a CREATEROLE role grants itself any role but a
        # superuser, pg_execute_server_program too, over a connection of its
        # own that no read-only transaction holds back; so does whoever may
        # SET ROLE to one, or holds a server role WITH ADMIN OPTION.
        roles = [
            # role, its password, how it is made, why it is denied
            ("granter", "Granter-pw-1", "create role granter login createrole password '%s'",
             "the role has CREATEROLE"),
            ("climber", "Climber-pw-2", "create role climber login password '%s' in role admins",
             'the role is a member of admins, which has CREATEROLE'),
            ("deep", "Deep-pw-3", "create role deep login noinherit password '%s' in role middle",
             'the role is a member of admins, which has CREATEROLE'),
            ("executor", "Executor-pw-4", "create role executor login password '%s'; "
             "grant pg_execute_server_program to executor with admin option",
             "the role is a member of pg_execute_server_program"),
        ]
        psql("create role admins nologin createrole; create role middle nologin in role admins")
        for role, password, make, _ in roles:
            psql(make % password)
            SECRETS.append(password)
        self.addCleanup(psql, "drop role %s, middle, admins" % ", ".join(r[0] for r in roles))
        p, port = self.serve_pg()
        for role, password, _, why in roles:
            with self.subTest(role=role, mode="pass-through"):
                sock, answer = self.pg_login(port, role, password)
                self.assertEqual(answer, (2, "denied"))
                self.assertTrue(closed_by_peer(sock))
                p.wait_for(lambda ls: any("denied: " in l and why in l for l in ls), why)
            with self.subTest(role=role, mode="--user"):
                status, out, err = self.run_msgpeer(
                    ["serve", "--port", "0", "--postgres", CONNINFO + " user=" + role,
                     "--user", "demo"], password=None,
                    env={"PGPASSWORD": password, "MSGPEER_PASSWORD": SERVE_PW})
                self.assertEqual(status, 2, err)
                self.assertIn("cannot log in: " + why, err.decode())
        self.assertEqual(backends("granter") + backends("climber") + backends("executor"), 0)
        # With --writable such roles serve: the fence is read-only's.
        _, wport = self.serve_pg("--writable")
        self.assertEqual(self.pg_login(wport, "granter", "Granter-pw-1")[1], (2, "ok"))

    def test_raise_stays_out_of_the_log(self):
        if log_size() is None:
            self.skipTest("the server's log is no file that this test can measure")
        psql("create role quiet login password 'Quiet-pw-5'; "
             "grant set on parameter log_min_messages to quiet; "
             "create role hushed login password 'Hushed-pw-6'; "
             "alter role hushed set log_min_messages = fatal")
        SECRETS.extend(["Quiet-pw-5", "Hushed-pw-6"])
        self.addCleanup(psql, "revoke set on parameter log_min_messages from quiet; "
                              "drop role quiet, hushed")

        def written(sock, sql=self.RAISER):
            before = log_size()
            self.assertEqual(self.ask(sock, sql), "")
            # The log may pass through the logging collector's pipe.
            time.sleep(0.5)
            return log_size() - before

        # A role without the grant: its raises reach the log, and serve says
        # so with the statements that end it, at start-up with --user...
        user, uport = self.serve_pg("--user", "demo", conninfo=CONNINFO + " user=" + WRITER,
                                    env={"PGPASSWORD": WRITER_PW}, password=SERVE_PW)
        deadline = time.monotonic() + STEP  # standard error has a reader of its own
        while b"log_min_messages" not in user.err() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn("GRANT SET ON PARAMETER log_min_messages TO writer", user.err().decode())
        self.assertIn("ALTER ROLE writer SET log_min_messages = fatal", user.err().decode())
        loud = written(self.pg_login(uport, "demo", SERVE_PW)[0])
        self.assertGreater(loud, 900000)
        # ...and on the login's line in pass-through.
        p, port = self.serve_pg()
        sock, answer = self.pg_login(port)
        self.assertEqual(answer, (2, "ok"))
        p.wait_for(lambda ls: any("login from " in l and "GRANT SET ON PARAMETER "
                                  "log_min_messages TO writer" in l for l in ls), "the advice")
        # A role granted SET: serve sets the level as each session starts,
        # so that no reset of a request's undoes it, on the session that
        # checked the first login, on later logins' and on --user's.
        quiet = {}
        for n in range(2):
            sock, answer = self.pg_login(port, "quiet", "Quiet-pw-5")
            self.assertEqual(answer, (2, "ok"))
            self.assertEqual(self.ask(sock, "select set_config('log_min_messages', 'info', "
                                            "false)"), "info")
            self.assertEqual(self.ask(sock, "reset all"), "")
            quiet["pass-through %d" % n] = [written(sock) for _ in range(2)]
        user2, uport2 = self.serve_pg("--user", "demo", conninfo=CONNINFO + " user=quiet",
                                      env={"PGPASSWORD": "Quiet-pw-5"}, password=SERVE_PW)
        quiet["--user"] = [written(self.pg_login(uport2, "demo", SERVE_PW)[0])]
        # A role whose level its administrator set: nothing to say, or do.
        sock, answer = self.pg_login(port, "hushed", "Hushed-pw-6")
        self.assertEqual(answer, (2, "ok"))
        quiet["set by ALTER ROLE"] = [written(sock)]
        print("log bytes written by 1,000 raised warnings of 1,000 characters: %d without the "
              "grant, %s with it" % (loud, quiet), file=sys.stderr)
        for case, sizes in quiet.items():
            for size in sizes:
                # Other processes of the server may log a line meanwhile.
                self.assertLess(size, 20000, case)
        self.assertNotIn(b"log_min_messages", user2.err())
        def advised(lines):
            return [l for l in lines if "login from " in l and "log_min_messages" in l]

        self.assertEqual(len(advised(p.lines())), 1, p.lines())
        # A wrong password leaves what serve knows of the role; a grant taken
        # back since costs no login: the session opens as any other, and the
        # login's line says so.
        self.assertEqual(self.pg_login(port, "quiet", "wrong-Quiet-pw-5")[1], (2, "denied"))
        sock, answer = self.pg_login(port, "quiet", "Quiet-pw-5")
        self.assertEqual(answer, (2, "ok"))
        self.assertLess(written(sock), 20000)
        psql("revoke set on parameter log_min_messages from quiet")
        sock, answer = self.pg_login(port, "quiet", "Quiet-pw-5")
        self.assertEqual(answer, (2, "ok"))
        p.wait_for(lambda ls: len(advised(ls)) == 2, "the advice for the role without its grant")
        self.assertIn("TO quiet", advised(p.lines())[1])


class Crowd(PostgresCase):
    def test_more_logins_than_the_server_takes(self):
        # Fifty clients log in at once and ask, against a server that takes
        # thirty connections: their sessions are shared, the logins' checks
        # wait for a slot, and the role never holds more backends than
        # --pool-max, checks included.
        pool_max = 6
        p, port = self.serve_pg("--pool-size", "3", "--pool-max", str(pool_max))
        self.assertEqual(self.ask(self.pg_login(port)[0], "select 1"), "1")
        time.sleep(0.5)
        base = threads_and_fds(p.proc.pid)
        answers, lock, socks = [], threading.Lock(), []
        gate = threading.Barrier(50, timeout=STEP)
        most, watching = [0], threading.Event()

        def watch():
            while not watching.is_set():
                most[0] = max(most[0], backends(WRITER))
                time.sleep(0.02)

        def one(i):
            sock = socket.create_connection(("127.0.0.1", port), timeout=STEP)
            with lock:
                socks.append(sock)
            gate.wait()
            sock.sendall(auth_req(WRITER, WRITER_PW))
            answer = [recv_record(sock)]
            for n in range(3):
                sock.sendall(sql_req("select %d, pg_sleep(0.01)" % (i * 10 + n)))
                answer.append(recv_record(sock))
            with lock:
                answers.append((i, answer))

        watcher = threading.Thread(target=watch)
        watcher.start()
        workers = [threading.Thread(target=one, args=(i,)) for i in range(50)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(STEP * 2)
        watching.set()
        watcher.join(STEP)
        try:
            self.assertEqual(len(answers), 50)
            for i, answer in answers:
                self.assertEqual(answer, [(2, "ok")] + [(4, "%d\t" % (i * 10 + n))
                                                         for n in range(3)])
            print("50 logins against max_connections=%d with --pool-max %d: at most %d "
                  "backends" % (MAX_CONNECTIONS, pool_max, most[0]), file=sys.stderr)
            self.assertLessEqual(most[0], pool_max)
        finally:
            for s in socks:
                s.close()
        deadline = time.monotonic() + STEP
        while threads_and_fds(p.proc.pid) != base and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(threads_and_fds(p.proc.pid), base)
        self.assertTrue(p.alive())
        self.assertEqual(self.ask(self.pg_login(port)[0], "select 2"), "2")


if __name__ == "__main__":
    unittest.main()
