"""msgpeer against a real PostgreSQL, for what its console and its shell
show: Ctrl-C in the shell stops the statement on the server, a role's
warning is said once rather than at every login, and the pool-size line
counts the CPUs that serve may run on.

The cluster is started as test_msgpeer_postgres.py does (see there).
"""

import os
import shutil
import sys
import time
import unittest

import test_msgpeer_postgres as pg

if __name__ == "__main__" and os.environ.get(pg.INSIDE) != "1":
    pg.run_beside_a_cluster("msgpeer_console")

from peer import QUIET, STEP  # noqa: E402
from test_msgpeer_query import ShellDriver  # noqa: E402

setUpModule = pg.setUpModule

SLEEP = "select pg_sleep(60)"


class ShellCancel(ShellDriver, pg.PostgresCase):
    def test_ctrl_c_stops_the_statement_and_the_shell_goes_on(self):
        p, port = self.serve_pg()
        proc, master = self.shell(port, user=pg.WRITER, password=pg.WRITER_PW)
        self.until(master, b"msgpeer=> ")
        for _ in range(2):  # and once more over the new login
            self.type_at_prompt(master, SLEEP.encode() + b";\r")
            deadline = time.monotonic() + STEP
            while not pg.running(SLEEP):
                self.assertLess(time.monotonic(), deadline, "the statement never ran")
                time.sleep(0.05)
            os.write(master, b"\x03")
            cancelled = time.monotonic()
            shown = self.until(master, b"msgpeer=> ")
            self.assertEqual(shown.count(b"cancelled"), 1, shown)
            # The promise of the docs: gone from the server within 3 s.
            while pg.running(SLEEP) and time.monotonic() < cancelled + 3:
                time.sleep(0.05)
            self.assertEqual(pg.running(SLEEP), [], "still running 3 s after Ctrl-C")
            # The next statement logs in again and works.
            self.type_at_prompt(master, b"select 40 + 2;\r")
            self.assertIn(b"42", self.until(master, b"msgpeer=> "))
        # NULL and an empty text look alike; the docs' way to tell them apart.
        self.type_at_prompt(master, b"select null, '', coalesce(null, 'NULL'), null is null, "
                                    b"'' is null;\r")
        self.assertIn(b"\r\n\t\tNULL\tt\tf\r\n", self.until(master, b"msgpeer=> "))
        self.type_at_prompt(master, b"\\q\r")
        self.assertEqual(self.ended(proc, master), 1)


class RoleWarning(pg.PostgresCase):
    def test_said_once_not_at_every_login(self):
        # Every role may run pg_logical_emit_message by default: each
        # login would repeat the advice, with --quiet too. It is said at
        # the first login and then held (at most once a minute).
        for args in ((), ("--quiet",)):
            with self.subTest(args=args):
                p, port = self.serve_pg(*args)
                for _ in range(30):
                    sock, answer = self.pg_login(port)
                    self.assertEqual(answer, (2, "ok"))
                    sock.close()
                p.wait_for(lambda ls: sum("login from " in l for l in ls) >= 1, "the advice")
                time.sleep(QUIET)
                said = [l for l in p.lines() if "REVOKE EXECUTE ON FUNCTION" in l]
                self.assertEqual(len(said), 1, said[:2])
                self.assertIn("pg_logical_emit_message", said[0])


class PoolSize(pg.PostgresCase):
    def test_counts_the_cpus_serve_may_run_on(self):
        if not shutil.which("taskset"):
            self.skipTest("taskset is not installed (util-linux)")
        if not hasattr(os, "sched_getaffinity") or len(os.sched_getaffinity(0)) < 2:
            self.skipTest("fewer than 2 CPUs to run on: no affinity that counts fewer")
        cpus = sorted(os.sched_getaffinity(0))
        allowed = cpus[:max(1, len(cpus) // 2)]
        env = {"PGPASSWORD": pg.SUPER_PASSWORD, "PGUSER": "postgres"}
        p, _ = self.serve("--postgres", pg.CONNINFO, env=env,
                          wrapper=("taskset", "-c", ",".join(str(c) for c in allowed)))
        line = next(l for l in p.lines() if "shares PostgreSQL sessions" in l)
        self.assertIn("at most %d for each" % (4 * len(allowed)), line)


if __name__ == "__main__":
    unittest.main()
