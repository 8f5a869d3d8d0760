"""msgpeer serve --sqlite: answers from a real database, one statement per
request, and the fence that keeps a client to that one file and to its share
of the machine."""

import os
import re
import shutil
import socket
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

from peer import (PASSWORD, SQLITE, STEP, PeerTestCase, auth_req, closed_by_peer, leave,
                  recv_record, sql_req)

import statement_cases as shared

USER = "scott"

ONE_STATEMENT = shared.ONE_STATEMENT
TIMED_OUT = shared.TIMED_OUT % 5
# A single function call that runs for hours: the progress handler never
# gets a turn.
RUNAWAY = ("select instr(replace(hex(zeroblob(6000000)), '0', 'a'), "
           "replace(hex(zeroblob(30000)), '0', 'a') || 'b')")
TICK = os.sysconf("SC_CLK_TCK")


def proc_stat(pid):
    """(state, ppid, CPU seconds) of a process, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return fields[0], int(fields[1]), (int(fields[11]) + int(fields[12])) / TICK


def children_of(pid):
    kids = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            stat = proc_stat(int(name))
            if stat is not None and stat[1] == pid and stat[0] != "Z":
                kids.append(int(name))
    return kids


def running(pid):
    stat = proc_stat(pid)
    return stat is not None and stat[0] != "Z"


TOO_LONG = "error: result longer than 1024 characters"


def wait_until(pred, timeout=STEP):
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.05)
    return True


@unittest.skipUnless(SQLITE, "this msgpeer is built without SQLite")
class SqliteAnswers(PeerTestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="msgpeer-test-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.db = os.path.join(self.dir, "test.db")
        con = sqlite3.connect(self.db)
        con.executescript("""
            create table t(id integer primary key, name text, score real, data blob);
            insert into t values (1, 'alpha', 1.5, x'00ff');
            insert into t values (2, null, null, null);
            insert into t values (3, 'tab	and
line', -2, x'');
            insert into t values (4, 'back\\slash ' || char(27) || '[2J', 0, null);
            create table w(v text);
        """)
        con.commit()
        con.close()

    def session(self, *extra):
        p, port = self.serve("--user", USER, "--sqlite", self.db, *extra)
        sock = self.connect(port)
        sock.sendall(auth_req(USER, PASSWORD))
        self.assertEqual(recv_record(sock), (2, "ok"))
        return p, port, sock

    def test_rows_values_and_errors(self):
        _, _, sock = self.session()
        cases = [
            ("select id, name, score, data from t where id = 1", "1\talpha\t1.5\tX'00FF'"),
            ("select * from t where id = 2", "2\t\t\t"),
            ("select name, data from t where id = 3", "tab\\tand\\nline\tX''"),
            ("select name from t where id = 4", "back\\\\slash \\x1b[2J"),
            ("select id from t order by id", "1\n2\n3\n4"),
            ("select 'é', 'x' || char(133)", "é\tx\\xc2\\x85"),
            ("select * from t where id > 100", ""),
            ("pragma table_info(t)", "0\tid\tINTEGER\t0\t\t1\n1\tname\tTEXT\t0\t\t0\n"
                                     "2\tscore\tREAL\t0\t\t0\n3\tdata\tBLOB\t0\t\t0"),
            ("select name from pragma_table_info('t') where pk", "id"),
            ("pragma main.index_list(w)", ""),
            ("select * from pragma_user_version", "0"),
            ("pragma integrity_check", "ok"),
            ("select count(*) from json_each('[1,2]')", "2"),
            ("select * from nope", "error: no such table: nope"),
            ("selec 1", 'error: near "selec": syntax error'),
            ("select 1; select 2", ONE_STATEMENT),
            ("select 1; drop table t", ONE_STATEMENT),
            ("select 1;  -- a comment only", "1"),
            ("", "error: no SQL statement in the request"),
            ("select count(*) from t", "4"),  # the drop above ran nothing
            # A value quoted in an error is escaped as in a row.
            ("select json_extract('{}', name) from t where id = 3",
             "error: JSON path error near 'tab\\tand\\nline'"),
            ("select json_extract('{}', name) from t where id = 4",
             "error: JSON path error near 'back\\\\slash \\x1b[2J'"),
        ]
        for sql, want in cases:
            with self.subTest(sql=sql):
                self.assertEqual(self.ask(sock, sql), want)

    def test_results_that_do_not_fit(self):
        _, _, sock = self.session()
        self.assertEqual(self.ask(sock, "select printf('%.1024c', 'x')"), "x" * 1024)
        self.assertEqual(self.ask(sock, "select printf('%.1025c', 'x')"),
                         "error: result longer than 1024 characters")
        # 300 rows of 4 characters each; refused once it is known.
        self.assertEqual(
            self.ask(sock, "with recursive n(i) as (select 1000 union all select i + 1 from n "
                           "where i < 1299) select i from n"),
            "error: result longer than 1024 characters")
        # Escapes count: 300 tabs become 600 characters, 600 of them 1200.
        self.assertEqual(self.ask(sock, "select printf('%.300c', char(9))"), "\\t" * 300)
        self.assertEqual(self.ask(sock, "select printf('%.600c', char(9))"),
                         "error: result longer than 1024 characters")
        # NULL and empty values count as much as their separators, however
        # many rows there are: the answer is never cut, and stepping stops
        # once the limit is passed, even without an end.
        rows = "with recursive n(i) as (select 1 union all select i + 1 from n %s) select %s from n"
        for value, fit, row in (("null", 1025, ""), ("''", 1025, ""), ("null, ''", 512, "\t")):
            with self.subTest(value=value):
                self.assertEqual(self.ask(sock, rows % ("where i < %d" % fit, value)),
                                 "\n".join([row] * fit))
                for more in ("where i < %d" % (fit + 1), "where i < 100000", ""):
                    started = time.monotonic()
                    self.assertEqual(self.ask(sock, rows % (more, value)), TOO_LONG)
                    self.assertLess(time.monotonic() - started, 4.5)
        # An error message that does not fit is shortened and ends in "...".
        long_name = "n" * 1100
        answer = self.ask(sock, "select * from " + long_name[:1000])
        self.assertTrue(answer.startswith("error: no such table: nnn"), answer)
        self.assertLessEqual(len(answer), 1024)
        answer = self.ask(sock, "select " + "x" * 1010 + "(1)")
        self.assertTrue(answer.startswith("error: no such function: xxx"), answer)
        self.assertEqual(len(answer), 1024)
        self.assertTrue(answer.endswith("..."), answer)
        # Shortened after its escapes are made, and never inside one.
        for char, name in (("\t", "\\t"), ("\x1b", "\\x1b"), ("\\", "\\\\")):
            for pad in range(4):
                with self.subTest(char=char, pad=pad):
                    answer = self.ask(sock, 'select * from "%s"' % ("p" * pad + char * 550))
                    self.assertTrue(answer.endswith("..."), answer)
                    self.assertLessEqual(len(answer.encode()), 1024)
                    self.assertGreater(len(answer.encode()), 1024 - 3 - len(name.encode()))
                    self.assertRegex(answer[:-3],
                                     r"^error: no such table: p{%d}(%s)+$" % (pad, re.escape(name)))
        # Memory is bounded for every connection together.
        self.assertEqual(self.ask(sock, "select length(randomblob(500000000))"),
                         "error: out of memory")

    def test_read_only_unless_writable(self):
        _, _, sock = self.session()
        self.assertEqual(self.ask(sock, "insert into w values ('x')"),
                         "error: attempt to write a readonly database")
        _, _, sock = self.session("--writable")
        self.assertEqual(self.ask(sock, "insert into w values ('x')"), "")
        self.assertEqual(self.ask(sock, "select v from w"), "x")
        # A write whose returned rows do not fit is refused, but done.
        self.assertEqual(
            self.ask(sock, "insert into w select printf('%.600c', 'y') from t returning v"),
            "error: result longer than 1024 characters")
        self.assertEqual(self.ask(sock, "select count(*) from w"), "5")
        con = sqlite3.connect(self.db)
        self.assertEqual(con.execute("select count(*) from w").fetchone(), (5,))
        con.close()

    def test_fence(self):
        """Every statement that reaches past the one file, or leaves something
        behind for later requests, is refused; none of it takes effect."""
        # One worker runs every statement, so that whatever one of them
        # changed in it would show in the next.
        _, port, sock = self.session("--writable", "--workers", "1")
        other = self.connect(port)
        other.sendall(auth_req(USER, PASSWORD))
        self.assertEqual(recv_record(other), (2, "ok"))
        refused = [
            # PRAGMAs that change the process, the connection or the file.
            "pragma hard_heap_limit=1000",
            "pragma soft_heap_limit=1000",
            "select * from pragma_hard_heap_limit",
            "pragma temp_store_directory='%s'" % self.dir,
            "pragma temp_store_directory",
            "pragma temp_store=file",
            "pragma journal_mode=memory",
            "pragma synchronous=off",
            "pragma trusted_schema=1",
            "pragma writable_schema=1",
            "pragma busy_timeout=100000",
            "pragma locking_mode=exclusive",
            "pragma threads=8",
            "pragma cache_size=-1000000",
            "pragma user_version=7",
            "pragma temp.table_info(t)",
            "pragma database_list",
            # Temporary objects.
            "create temp table e(x)",
            "create table temp.e(x)",
            "create temp view v as select 1",
            "create temp trigger tr after insert on w begin select 1; end",
            "create virtual table temp.f using fts5(x)",
            # Transactions and savepoints.
            "begin", "begin immediate", "begin exclusive", "commit", "rollback", "end",
            "savepoint s", "release s", "rollback to s",
            # Other files, and the library itself.
            "attach '%s' as o" % os.path.join(self.dir, "other.db"),
            "detach main",
            "vacuum",
            "vacuum into '%s'" % os.path.join(self.dir, "copy.db"),
            "select fts3_tokenizer('simple')",
            "select fts3_tokenizer('simple', x'0000000000000000')",
            "select load_extension('/nonexistent/ext')",
            # What earlier statements on a worker's connection did: other
            # clients' work.
            "select changes()",
            "select total_changes()",
        ]
        for sql in refused:
            with self.subTest(sql=sql):
                self.assertTrue(self.ask(sock, sql).startswith("error: "))
                # Another connection is untouched: memory, locks, settings.
                self.assertEqual(self.ask(other, "select length(randomblob(100000)), count(*) "
                                                 "from t"), "100000\t4")
                self.assertEqual(self.ask(other, "insert into w values ('x')"), "")
        self.assertEqual(self.ask(sock, "select last_insert_rowid()"), "0")
        # A refused statement after the first one (--writable: one
        # transaction) has not run while it was checked either.
        self.assertEqual(self.ask(sock, "select 1; pragma hard_heap_limit=1000"),
                         "error: statement 2: not authorized")
        self.assertEqual(self.ask(other, "select length(randomblob(100000))"), "100000")
        self.assertEqual(self.ask(sock, "select 1; pragma user_version=7"),
                         "error: statement 2: not authorized")
        self.assertEqual(self.ask(other, "pragma user_version"), "0")
        self.assertEqual(self.ask(sock, "select * from sqlite_temp_master"),
                         "error: access to temp.sqlite_temp_master.type is prohibited")
        self.assertEqual(sorted(os.listdir(self.dir)), ["test.db"])
        con = sqlite3.connect(self.db)
        self.assertEqual(con.execute("pragma journal_mode").fetchone(), ("delete",))
        self.assertEqual(con.execute("select count(*) from w").fetchone(), (len(refused),))
        con.close()
        # A runaway statement is interrupted after its five seconds.
        started = time.monotonic()
        self.assertEqual(
            self.ask(sock, "with recursive r(i) as (select 1 union all select i + 1 from r) "
                           "select count(*) from r"),
            TIMED_OUT)
        self.assertLess(time.monotonic() - started, 20)
        self.assertEqual(self.ask(sock, "select 1"), "1")

    def test_runaway_is_stopped(self):
        """A single call past its five seconds is stopped for good: the answer
        comes, and no CPU goes on being spent on it."""
        p, port, sock = self.session("--workers", "2")
        pid = p.proc.pid
        self.assertTrue(wait_until(lambda: len(children_of(pid)) == 2))
        started = time.monotonic()
        self.assertEqual(self.ask(sock, RUNAWAY), TIMED_OUT)
        took = time.monotonic() - started
        self.assertGreater(took, 4.5)
        self.assertLess(took, 6.5)
        # The killed worker is replaced; then serve and its workers are idle.
        self.assertTrue(wait_until(lambda: len(children_of(pid)) == 2))
        time.sleep(0.5)
        procs = [pid] + children_of(pid)
        before = [proc_stat(q)[2] for q in procs]
        time.sleep(1.0)
        spent = sum(proc_stat(q)[2] - b for q, b in zip(procs, before))
        self.assertLess(spent, 0.2)
        self.assertEqual(self.ask(sock, "select count(*) from t"), "4")

    def test_a_client_that_goes_stops_its_statement(self):
        """A client that closes, resets or half-closes its connection while
        its statement runs has it stopped at once, worker and all, instead
        of at its deadline."""
        p, port, _ = self.session("--workers", "2")
        pid = p.proc.pid
        self.assertTrue(wait_until(lambda: len(children_of(pid)) == 2))
        for n, how in enumerate(("close", "reset", "half-close"), 1):
            with self.subTest(how=how):
                sock = self.connect(port)
                sock.sendall(auth_req(USER, PASSWORD))
                self.assertEqual(recv_record(sock), (2, "ok"))
                before = set(children_of(pid))
                spent = {w: proc_stat(w)[2] for w in before}
                sock.sendall(sql_req(RUNAWAY))
                # The statement has reached a worker once one spends CPU.
                self.assertTrue(wait_until(lambda: any(proc_stat(w) and
                                                       proc_stat(w)[2] - spent[w] > 0.1
                                                       for w in before)))
                started = time.monotonic()
                leave(sock, how)
                p.wait_for(lambda ls: sum("went away during its statement" in l
                                          for l in ls) == n, "the closing line")
                print("client gone (%s): statement stopped in %.2f s" %
                      (how, time.monotonic() - started), file=sys.stderr)
                if how == "half-close":
                    self.assertTrue(closed_by_peer(sock))  # and no answer
                # The worker that ran it was killed, and replaced.
                self.assertTrue(wait_until(lambda: len(children_of(pid)) == 2 and
                                           set(children_of(pid)) != before))

    def test_held_transaction_blocks_no_one(self):
        """A client that tries to keep a transaction open while it stays
        connected holds no lock: the file's owner and other clients write."""
        for mode in ((), ("--writable",)):
            with self.subTest(mode=mode):
                _, port, sock = self.session(*mode)
                for sql in ("begin", "begin immediate", "begin exclusive"):
                    self.assertTrue(self.ask(sock, sql).startswith("error: "))
                self.assertEqual(self.ask(sock, "select count(*) from t"), "4")
                if mode:
                    self.assertEqual(self.ask(sock, "insert into w values ('client')"), "")
                    other = self.connect(port)
                    other.sendall(auth_req(USER, PASSWORD))
                    self.assertEqual(recv_record(other), (2, "ok"))
                    self.assertEqual(self.ask(other, "insert into w values ('other')"), "")
                con = sqlite3.connect(self.db, timeout=0)
                con.execute("insert into w values ('owner')")
                con.commit()
                con.close()

    def test_killed_during_a_write(self):
        """A write stopped by its deadline, and one whose serve is killed,
        leave the file whole with every committed row; and serve killed with
        SIGKILL leaves no worker running."""
        # 40,000 rows of 2,000 bytes: far more than the page cache, so pages
        # are in the file and the journal when the last row's call is cut.
        long_write = ("insert into w with recursive r(i) as (select 1 union all select i + 1 "
                      "from r where i < 40001) select case when i <= 40000 then "
                      "hex(randomblob(1000)) else (%s) end from r" % RUNAWAY[len("select "):])
        for kill_serve in (False, True):
            with self.subTest(kill_serve=kill_serve):
                p, port, sock = self.session("--writable", "--workers", "2")
                self.assertEqual(self.ask(sock, "insert into w values ('committed')"), "")
                workers = children_of(p.proc.pid)
                self.assertEqual(len(workers), 2)
                for w in workers:
                    # Each worker holds its own end of a socket pair, and
                    # the file once it has opened it: nothing of serve's;
                    # and no password.
                    fds = {fd: os.readlink("/proc/%d/fd/%s" % (w, fd))
                           for fd in os.listdir("/proc/%d/fd" % w)}
                    self.assertTrue(fds.pop("0").startswith("socket:"), fds)
                    self.assertLessEqual(set(fds.values()), {"/dev/null", self.db}, fds)
                    with open("/proc/%d/environ" % w, "rb") as f:
                        self.assertNotIn(b"MSGPEER_PASSWORD", f.read())
                sock.sendall(sql_req(long_write))
                if kill_serve:
                    time.sleep(2.5)
                    p.stop()
                    self.assertTrue(wait_until(lambda: not any(running(w) for w in workers)),
                                    "a worker outlived serve")
                else:
                    self.assertEqual(recv_record(sock), (4, TIMED_OUT))
                    self.assertEqual(self.ask(sock, "select count(*) from w"), "1")
                    p.stop()
                con = sqlite3.connect(self.db)
                self.assertEqual(con.execute("pragma integrity_check").fetchall(), [("ok",)])
                self.assertEqual(con.execute("select v from w").fetchall(), [("committed",)])
                con.execute("delete from w")
                con.commit()
                con.close()

    def test_two_writers_wait_for_each_other(self):
        _, port, first = self.session("--writable")
        second = self.connect(port)
        second.sendall(auth_req(USER, PASSWORD))
        self.assertEqual(recv_record(second), (2, "ok"))
        con = sqlite3.connect(self.db, timeout=STEP, isolation_level=None,
                              check_same_thread=False)
        con.execute("begin immediate")
        con.execute("insert into w values ('held')")
        # The lock is let go after a second; the writer waits instead of failing.
        timer = threading.Timer(1.0, lambda: con.execute("commit"))
        timer.start()
        try:
            self.assertEqual(self.ask(first, "insert into w values ('after')"), "")
        finally:
            timer.join()
            con.close()
        self.assertEqual(self.ask(second, "select v from w order by rowid"), "held\nafter")

    def test_transaction_control_is_refused(self):
        for mode in ((), ("--writable",)):
            with self.subTest(mode=mode):
                _, _, sock = self.session(*mode)
                shared.check_refusals(self, lambda sql: self.ask(sock, sql),
                                      shared.CONTROL + shared.SQLITE_CONTROL,
                                      r"^error: (near .*: syntax error|unrecognized token)")

    def test_several_statements_are_one_transaction(self):
        _, _, sock = self.session("--writable")
        con = sqlite3.connect(self.db)
        self.addCleanup(con.close)
        rows = lambda: ",".join(v for (v,) in con.execute("select v from w order by v"))
        table = [
            # request, answer, the rows of w after it
            ("insert into w values ('a'); insert into w values ('b'); select count(*) from w",
             "2", "a,b"),
            ("insert into w values ('c'); insert into t(id) values (1); insert into w values "
             "('d')", "error: statement 2: UNIQUE constraint failed: t.id", "a,b"),
            ("select 1; select * from nope; select 2", "error: statement 2: no such table: nope",
             "a,b"),
            ("insert into w values ('c'); commit", shared.refusal("COMMIT", 2), "a,b"),
            ("insert into w values ('c');\n-- x\nbegin immediate", shared.refusal("BEGIN", 2),
             "a,b"),
            ("insert into w values ('c'); pragma user_version = 3",
             "error: statement 2: not authorized", "a,b"),
            # A ';' in a string, a quoted name or a comment ends nothing.
            ("insert into w values ('c;d'); select v from w where v like '%;%'", "c;d",
             "a,b,c;d"),
            ('delete from w where v = \'c;d\' -- ; insert into w values (\'no\')\n; '
             'select count(*) as "x;y" from w /* ; select \'no\' */', "2", "a,b"),
            ("select 1;;; select 4;", "4", "a,b"),
            # A trigger's body is one statement with its own ';'.
            ("create trigger g after insert on w begin insert into t(name) values ('x'); end; "
             "insert into w values ('e'); select count(*) from t", "5", "a,b,e"),
            # As many statements as a request holds.
            ("select 1;" * 100 + "select 'many'", "many", "a,b,e"),
            # Rows of an earlier statement are dropped, however many.
            ("with recursive r(i) as (select 1 union all select i + 1 from r where i < 100000) "
             "select i from r; select 'last'", "last", "a,b,e"),
        ]
        for sql, want, after in table:
            with self.subTest(sql=sql):
                self.assertEqual(self.ask(sock, sql), want)
                self.assertEqual(rows(), after)
        self.assertEqual(con.execute("pragma user_version").fetchone(), (0,))
        # Read-only, a request still carries one statement.
        _, _, ro = self.session()
        self.assertEqual(self.ask(ro, "select 1; select 2"), shared.ONE_STATEMENT)

    def test_statement_timeout(self):
        _, _, sock = self.session("--writable", "--statement-timeout", "1")
        started = time.monotonic()
        self.assertEqual(self.ask(sock, RUNAWAY), shared.TIMED_OUT % 1)
        self.assertLess(time.monotonic() - started, 10)
        # The time covers the whole request: and what it wrote is undone.
        self.assertEqual(self.ask(sock, "insert into w values ('undone'); " + RUNAWAY),
                         shared.TIMED_OUT % 1)
        self.assertEqual(self.ask(sock, "select count(*) from w"), "0")
        for bad in ("0", "3601", "-1", "five"):
            with self.subTest(bad=bad):
                status, out, err = self.run_msgpeer(
                    ["serve", "--user", USER, "--sqlite", self.db, "--statement-timeout", bad])
                self.assertNotEqual(status, 0)
                self.assertIn(b"--statement-timeout", err)
        _, _, longer = self.session("--statement-timeout", "3600")
        self.assertEqual(self.ask(longer, "select count(*) from t"), "4")

    @unittest.skipUnless(os.environ.get("MSGPEER_SQLITE_REFUSES"),
                         "no build of the SQLite library that refuses a setting")
    def test_refused_fence_setting_stops_serve(self):
        # A library that does not know a setting of the fence (an older one)
        # serves nothing, where it would have served the file unfenced.
        for setting, words in [("attached", "the limit of attached files"),
                               ("extensions", "disabling extensions"),
                               ("defensive", "defensive mode"),
                               ("trusted_schema", "untrusted schema")]:
            with self.subTest(setting=setting):
                env = {"LD_PRELOAD": os.environ["MSGPEER_SQLITE_REFUSES"],
                       "MSGPEER_REFUSE": setting,
                       "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") +
                       ":verify_asan_link_order=0"}
                status, out, err = self.run_msgpeer(
                    ["serve", "--port", "0", "--user", USER, "--sqlite", self.db], env=env)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, b"")
                self.assertIn("cannot serve " +
                              self.db + ": this SQLite library refuses a setting of the "
                              "fence: " + words + "\n", err.decode())


if __name__ == "__main__":
    unittest.main()
