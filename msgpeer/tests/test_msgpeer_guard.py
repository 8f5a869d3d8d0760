"""msgpeer serve --postgres holds what libpq keeps of a session's input to
a bound, whatever a logged-in client asks for and however serve reaches
the server: six clients at once asking for rows of 100 MB, over TCP and
over a Unix socket, as a select and as a COPY to the client (which is
refused before it is sent, however it is spelt), leave serve's memory
within a bound; and where libpq cannot allocate what a message needs, the
request is answered with an error and serve goes on serving.

A heavy test: serve's memory is measured, and the server makes rows of
100 MB (the figures that showed the fault were six rows of 300 MB; a third
of that still shows it, in a third of the time and of the server's memory).

The cluster is started as test_msgpeer_postgres.py does (see there).
"""

import os
import random
import re
import resource
import subprocess
import sys
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import test_msgpeer_postgres as pg
from peer import recv_record, sql_req

if __name__ == "__main__" and os.environ.get(pg.INSIDE) != "1":
    pg.run_beside_a_cluster("msgpeer_guard")

GUARDED, GUARDED_PW = "guarded", "Guarded-pw-5824"
pg.SECRETS.append(GUARDED_PW)

ROW = 100 << 20
CLIENTS = 6
# What serve may hold at its peak while the six are answered: serve's own
# 20 MB or so, and for each session libpq's input held to one message of
# 4 MiB beyond what it has handed over (8 MiB at most), with room to spare.
# Without the bound each session holds a whole row, twice over for a COPY.
PEAK_MAX = 100 << 20
REFUSED = "error: COPY to the client is not supported"
TOO_LONG = pg.TOO_LONG
MARKER = "marker-7310"  # in every row that the random statements copy
SOCKET_DIR = ""


def setUpModule():
    global SOCKET_DIR
    pg.psql("create role %s login password '%s'" % (GUARDED, GUARDED_PW))
    pg.psql("create table g(v text); insert into g values ('a'); "
            "grant select, insert on g to %s" % GUARDED)
    # Tables for the server to copy from, two named by words of COPY.
    pg.psql("create schema s")
    for name in ("t", '"to"', '"from"'):
        pg.psql("create table s.%s(v text); insert into s.%s values ('%s')" % (name, name, MARKER))
    # The role logs in with its password over the Unix socket too.
    hba = pg.psql("show hba_file")
    with open(hba) as f:
        rules = f.read()
    with open(hba, "w") as f:
        f.write("local all %s scram-sha-256\n" % GUARDED + rules)
    pg.psql("select pg_reload_conf()")
    dirs = [d.strip() for d in pg.psql("show unix_socket_directories").split(",")]
    SOCKET_DIR = next((d for d in dirs if d.startswith("/")), "")


def memory(pid, field):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^%s:\s+(\d+) kB" % field, f.read(), re.M).group(1)) << 10


class Guard(pg.PostgresCase):
    def login(self, port):
        sock, answer = self.pg_login(port, GUARDED, GUARDED_PW)
        self.assertEqual(answer, (2, "ok"))
        return sock

    def crowd(self, port, sql, count=CLIENTS):
        """Sends sql from count clients at once; returns their answers."""
        socks = [self.login(port) for _ in range(count)]
        answers = [None] * count

        def one(i):
            try:
                answers[i] = self.ask(socks[i], sql)
            except (OSError, AssertionError) as e:
                answers[i] = "no answer: %r" % e

        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(pg.STEP * 2)
        return answers

    def transports(self):
        yield "TCP", pg.CONNINFO
        if SOCKET_DIR:
            yield "a Unix socket", "host=%s port=%s dbname=postgres" % (SOCKET_DIR, pg.PGPORT)
        else:
            print("msgpeer_guard: the cluster has no Unix socket; only TCP is tried",
                  file=sys.stderr)

    def test_six_rows_too_long_at_once_on_every_transport(self):
        cases = [
            ("select repeat('x', %d)" % ROW, TOO_LONG),
            ("copy (select repeat('x', %d)) to stdout" % ROW, REFUSED),
        ]
        for transport, conninfo in self.transports():
            for sql, want in cases:
                with self.subTest(transport=transport, sql=sql):
                    p, port = self.serve_pg(conninfo=conninfo)
                    answers = self.crowd(port, sql)
                    peak = memory(p.proc.pid, "VmHWM")
                    print("%s, %d clients, %s: serve's peak %d MB" %
                          (transport, CLIENTS, sql.split()[0], peak >> 20), file=sys.stderr)
                    self.assertEqual(answers, [want] * CLIENTS)
                    self.assertLess(peak, PEAK_MAX)
                    # The sessions that were given up are replaced.
                    self.assertEqual(self.ask(self.login(port), "select 1"), "1")

    def test_copy_to_the_client_is_refused_however_spelt(self):
        refused = [
            "copy g to stdout",
            "COPY (select 1) TO STDOUT",
            "  Copy\t(select 1)\nTo\n\tStdOut",
            "copy g to stdin",  # the server reads STDIN after TO as the client too
            "copy binary g to stdout",
            "copy public.g (v) to stdout with (format csv)",
            "copy/**/g/**/to/**/stdout",
            "/* a /* nested */ comment */ copy g -- to '/f'\n to stdout",
            "copy (select ')' || $$ ) $$ || $a$ $$ ) to 'x' $a$) to stdout",
            'copy (select 1 as ")") to stdout',
            "copy (select (1)) to program stdout",
            "copy g(v)to stdout",
            # A word after a dot is a name, even a reserved one.
            "copy public.from to stdout",
            "copy public . to to stdout",
            # Whichever way the server reads a backslash in a string
            # (standard_conforming_strings), it is a COPY to the client.
            "copy (select 'a\\') to stdout --') to '/nonexistent/f'",
            "copy (select 'a\\') to '/nonexistent/f' --') to stdout",
            "copy (select e'\\') to stdout') to stdout",
            # A -- comment ends at a carriage return too, as the server reads it.
            "copy g to -- x\rstdout",
        ]
        # Sent, and refused by the server or run: what looks like the words
        # is in a string, a quoted name, a comment, or a dotted name.
        sent = [
            ("select 'copy (select 1) to stdout'", "copy (select 1) to stdout"),
            ("copy (select ') to stdout') to '/nonexistent/f'", None),
            ("copy (select $$) to stdout$$) to '/nonexistent/f'", None),
            ('copy (select 1 as ") to stdout") to \'/nonexistent/f\'', None),
            ("copy (select 1) to /* stdout */ '/nonexistent/f'", None),
            ("copy (select 1) to -- stdout\n '/nonexistent/f'", None),
            ("copy (select 1) to -- stdout\r '/nonexistent/f'", None),
            ("copy public.to from stdin", None),
            ("copy g from stdin", None),
            ("copy g to program 'true'", None),
            ("copyg to stdout", None),
        ]
        last_run = ("select max(state_change) from pg_stat_activity where usename = '%s'" %
                    GUARDED)
        for mode in ((), ("--writable",)):
            _, _, sock = self.session(*mode, user=GUARDED, password=GUARDED_PW)
            self.assertEqual(self.ask(sock, "select 1"), "1")
            before = pg.psql(last_run)
            for sql in refused:
                with self.subTest(mode=mode, sql=sql):
                    self.assertEqual(self.ask(sock, sql), REFUSED)
            # Refused before it was sent: no backend of the role ran anything.
            self.assertEqual(pg.psql(last_run), before)
            for sql, want in sent:
                with self.subTest(mode=mode, sql=sql):
                    answer = self.ask(sock, sql)
                    self.assertNotEqual(answer, REFUSED)
                    if want is not None:
                        self.assertEqual(answer, want)
                    else:
                        self.assertTrue(answer.startswith("error: "), answer)
            self.assertEqual(self.ask(sock, "select v from g"), "a")

    def test_refused_exactly_where_the_server_copies_to_the_client(self):
        # Random statements of COPY's words, names, strings, dollar quotes,
        # quoted names and comments, each run by the server itself (as the
        # superuser, through psql, with standard_conforming_strings on and
        # off): every one that copies to the client is refused, and every
        # one refused is one the server would copy to the client or fail.
        # No ";": psql would send two statements as one, which serve's
        # requests cannot be.
        pieces = ["copy", "COPY", "to", "TO", "from", "stdout", "STDOUT", "stdin", "program",
                  "binary", "s.t", "s.to", 's."to"', "s . from", "(", ")",
                  "(select '%s')" % MARKER, "(values ('%s'))" % MARKER, "'x'", "'a\\'",
                  "'\\''", "e'\\''", "E'x\\'", "$$", "$a$", "$$ ) to stdout $$", '"to"',
                  '"x""y"', "--", "-- c\n", "-- c\r", "/*", "*/", "/* c */", "\n", ",", "with",
                  "(format csv)", "csv", "'/nonexistent/f'", "$1", "1.5", "x$y", "U&'d'", "b'1'",
                  "'", '"', "-", "\\", "select", "as", "(v)"]
        sources = ["s.t", "s.to", "s.from", 's . "to"', "(select ')' || '%s')",
                   "(select $$)$$ || '%s')", "(select 'a\\' || '%s')", "(select e'\\'' || '%s')",
                   "(select '%s' as \")\")", "(select '%s' /* ) */)", "(select '%s' -- )\n)"]
        rng = random.Random(34)
        statements = []
        for _ in range(300):
            words = [rng.choice(pieces) for _ in range(rng.randint(1, 9))]
            statements.append(rng.choice([" ", "", "\n", "/**/"]).join(
                [rng.choice(["copy", "COPY", "/* x */ copy", "-- y\ncopy"])] + words))
            source = rng.choice(sources).replace("%s", MARKER)
            statements.append(rng.choice([" ", "/**/", "\n", " -- c\n "]).join(
                ["copy", source, rng.choice(["to", "TO", "from"]),
                 rng.choice(["stdout", "stdin", "'/nonexistent/f'", "program stdout"])]) +
                rng.choice(["", " with (format csv)", " -- ) to stdout", " /* */"]))
        env = dict(os.environ, PGHOST=pg.PGHOST, PGPORT=pg.PGPORT, PGDATABASE="postgres",
                   PGPASSWORD=pg.SUPER_PASSWORD, PGUSER="postgres")

        def server(sql):
            """(copied to the client, ran without error) in either reading."""
            copied = ran = False
            for first in ([], ["-c", "set standard_conforming_strings = off"]):
                p = subprocess.run([pg.PSQL, "-X", "-v", "ON_ERROR_STOP=1"] + first + ["-c", sql],
                                   env=env, capture_output=True, stdin=subprocess.DEVNULL,
                                   timeout=pg.STEP)
                # A copied row comes raw; psql's own table puts a blank first.
                copied = copied or any(MARKER.encode() in line and not line.startswith(b" ")
                                       for line in p.stdout.splitlines())
                ran = ran or p.returncode == 0
            return copied, ran

        with ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(server, statements))
        _, _, sock = self.session(user=GUARDED, password=GUARDED_PW)
        copying = 0
        for sql, (copied, ran) in zip(statements, outcomes):
            refused = self.ask(sock, sql) == REFUSED
            copying += copied
            with self.subTest(sql=sql):
                if copied:
                    self.assertTrue(refused)
                elif refused:
                    self.assertFalse(ran)
        print("%d random statements, %d of them copying to the client" %
              (len(statements), copying), file=sys.stderr)
        self.assertGreater(copying, len(statements) // 10)

    def test_out_of_memory_ends_the_request_alone(self):
        # serve may grow by 1.5 rows of address space: libpq's buffer for a
        # row fits, a second copy of it does not, and a message twice as
        # long finds no room even for the buffer.
        p, port = self.serve_pg()
        victim, other = self.login(port), self.login(port)
        self.assertEqual(self.ask(victim, "select 1"), "1")
        self.assertEqual(self.ask(other, "select 2"), "2")
        size = memory(p.proc.pid, "VmSize")
        limit = size + ROW * 3 // 2
        resource.prlimit(p.proc.pid, resource.RLIMIT_AS, (limit, limit))
        print("serve's address space held to %d MB (its own %d MB and 1.5 rows)" %
              (limit >> 20, size >> 20), file=sys.stderr)
        cases = [
            "copy (select repeat('x', %d)) to stdout" % ROW,
            "select repeat('x', %d)" % ROW,
            "select repeat('x', %d)" % (2 * ROW),
        ]
        for sql in cases:
            with self.subTest(sql=sql):
                started = time.monotonic()
                victim.sendall(sql_req(sql))
                # Meanwhile another client is served.
                self.assertEqual(self.ask(other, "select 3"), "3")
                mtype, answer = recv_record(victim)
                print("%s: %r in %.2f s" % (sql.split()[0], answer, time.monotonic() - started),
                      file=sys.stderr)
                self.assertEqual(mtype, 4, answer)
                self.assertTrue(answer.startswith("error: "), answer)
                self.assertIsNone(p.proc.poll())
                # A session given up is replaced, under the same limit.
                victim = self.login(port)
                self.assertEqual(self.ask(victim, "select 4"), "4")


if __name__ == "__main__":
    unittest.main()
