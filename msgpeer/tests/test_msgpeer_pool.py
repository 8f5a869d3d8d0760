"""msgpeer serve --postgres: no state of a PostgreSQL session outlives the
request that made it, whichever client asks next. Two clients of one role
take turns: one leaves behind what a session can hold (locks, prepared
statements, cursors, temporary tables, settings, a role, a channel, a
sequence's current value, a dblink connection), and both look for it.

While each client has a session of its own, this holds the reset after
each request to account for the client's own next requests; with a pool of
one backend (--pool-size 1, used as soon as serve has it), the two clients
share that backend and the other client's requests are held to it too.

The cluster is started as test_msgpeer_postgres.py does (see there).
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

import test_msgpeer_postgres as pg
from peer import MSGPEER_CMD, auth_req, recv_record, sql_req
from serverproc import nothing_arrives

if __name__ == "__main__" and os.environ.get(pg.INSIDE) != "1":
    pg.run_beside_a_cluster("msgpeer_pool")

SHARER, SHARER_PW = "sharer", "Sharer-pw-6620"
HELPER = "helper"  # a role the sharer may take with SET ROLE
LINKED, LINKED_PW = "linked", "Linked-pw-3187"  # dblink's own logins
LINK = "host=%s port=%s dbname=postgres user=%s password=%s" % (pg.PGHOST, pg.PGPORT, LINKED,
                                                                LINKED_PW)
pg.SECRETS.append(SHARER_PW)


def _pooled():
    """The arguments that make serve share one backend between clients,
    where serve pools its sessions."""
    usage = subprocess.run(MSGPEER_CMD + ["serve", "--help"], capture_output=True,
                           timeout=pg.STEP).stdout
    return ["--pool-size", "1"] if b"--pool-size" in usage else []


POOL_ARGS = _pooled()


def _login_cache():
    """Whether this build keeps proofs of logins (--login-cache)."""
    probe = subprocess.run(MSGPEER_CMD + ["serve", "--postgres", "host=127.0.0.1 port=1",
                                          "--login-cache", "1"], capture_output=True,
                           timeout=pg.STEP).stderr
    return b"not available in this build" not in probe


LOGIN_CACHE = _login_cache()
RETURNER, RETURNER_PW, RETURNER_PW2 = "returner", "Returner-pw-1187", "Returner-pw-2290"
pg.SECRETS.extend([RETURNER_PW, RETURNER_PW2])
DBLINK = False
WORK_MEM = ""


def setUpModule():
    global DBLINK, WORK_MEM
    pg.psql("create role %s nologin" % HELPER)
    pg.psql("create role %s login password '%s' in role %s" % (SHARER, SHARER_PW, HELPER))
    pg.psql("create sequence sq; grant usage, select on sequence sq to %s; "
            "grant create on schema public to %s" % (SHARER, SHARER))
    DBLINK = pg.psql("select count(*) from pg_available_extensions where name = 'dblink'") == "1"
    if DBLINK:
        pg.psql("create extension dblink")
        pg.psql("create role %s login password '%s'" % (LINKED, LINKED_PW))
    else:
        print("msgpeer_pool: no dblink extension here; its case is left out", file=sys.stderr)
    WORK_MEM = pg.psql("show work_mem")
    # What random() draws first after setseed(0.5): the next client must
    # not be able to tell.
    drawn = pg.psql("with s as materialized (select setseed(0.5)) select random()::text from s")
    CASES.append(("select setseed(0.5)", (RO, RW), "select random()::text = '%s'" % drawn, "f"))


# What a request leaves behind, and how to look for it: (request, modes in
# which it must succeed, so that there is something to find; the request
# that looks; the answer when nothing is left).
RO, RW = "read-only", "writable"
CASES = [
    ("select pg_advisory_lock(7)", (RO, RW), "select pg_try_advisory_lock(7)", "t"),
    ("select pg_advisory_lock_shared(9)", (RO, RW), "select pg_try_advisory_lock(9)", "t"),
    ("select pg_advisory_xact_lock(8)", (RO, RW), "select pg_try_advisory_lock(8)", "t"),
    ("prepare p as select 1", (RO, RW), "select count(*) from pg_prepared_statements", "0"),
    ("declare c cursor with hold for select 1", (RO, RW),
     "select count(*) from pg_cursors where name = 'c'", "0"),
    ("create temp table tt(i int)", (RW,), "select count(*) from pg_class where relname = 'tt'",
     "0"),
    ("set work_mem = '77MB'", (RO, RW), "show work_mem", None),  # None: the server's own
    ("select set_config('work_mem', '78MB', false)", (RO, RW), "show work_mem", None),
    ("select set_config('app.who', 'first', false)", (RO, RW),
     "select coalesce(current_setting('app.who', true), '')", ""),
    ("set search_path = pg_catalog", (RO, RW), "show search_path", '"$user", public'),
    ("listen ch", (RW,), "select count(*) from pg_listening_channels()", "0"),
    ("prepare transaction 'gx'", (), "select count(*) from pg_prepared_xacts", "0"),
    ("set role %s" % HELPER, (RO, RW), "select current_user", SHARER),
    ("select set_config('role', '%s', false)" % HELPER, (RO, RW), "select current_user",
     SHARER),
    ("select nextval('sq')", (RW,), "select currval('sq')",
     'error: currval of sequence "sq" is not yet defined in this session'),
    # A request that fails after it made its state: nothing of the
    # transaction may stay aborted, and the state goes all the same.
    ("do $$ begin execute 'prepare q as select 1'; perform pg_advisory_lock(10); "
     "perform 1/0; end $$", (), "select count(*) from pg_prepared_statements "
     "where name = 'q' union all select pg_try_advisory_lock(10)::int", "0\n1"),
]


class Sharing(pg.PostgresCase):
    def clients(self, mode, user=SHARER, password=SHARER_PW):
        """Two logged-in clients of one role, on a serve of that mode."""
        args = POOL_ARGS + (["--writable"] if mode == RW else [])
        _, port = self.serve_pg(*args)
        a, answer_a = self.pg_login(port, user, password, program="first")
        b, answer_b = self.pg_login(port, user, password, program="second")
        self.assertEqual((answer_a, answer_b), ((2, "ok"), (2, "ok")))
        if POOL_ARGS:
            # The point of the pool's run: the two share a backend.
            self.assertEqual(self.ask(a, "select pg_backend_pid()"),
                             self.ask(b, "select pg_backend_pid()"))
        return a, b

    def test_no_state_outlives_a_request(self):
        for mode in (RO, RW):
            a, b = self.clients(mode)
            for attempt, succeeds_in, check, want in CASES:
                want = WORK_MEM if want is None else want
                with self.subTest(mode=mode, attempt=attempt):
                    answer = self.ask(a, attempt)
                    if mode in succeeds_in:
                        self.assertFalse(answer.startswith("error: "), answer)
                    if attempt.startswith("listen"):
                        pg.psql("notify ch")
                    self.assertEqual(self.ask(b, check), want)
                    self.assertEqual(self.ask(a, check), want)
                    self.assertEqual(self.ask(b, "select 1"), "1")
            self.assertEqual(pg.psql("select count(*) from pg_locks where locktype = 'advisory'"),
                             "0")

    def test_each_client_names_its_program(self):
        a, b = self.clients(RO)
        look = "select application_name from pg_stat_activity where pid = pg_backend_pid()"
        self.assertEqual((self.ask(a, look), self.ask(b, look)), ("first", "second"))

    def test_session_authorization(self):
        # Only a superuser may change it, and only a writable serve lets
        # one in.
        a, b = self.clients(RW, "postgres", pg.SUPER_PASSWORD)
        self.assertEqual(self.ask(a, "set session authorization %s" % SHARER), "")
        for client in (b, a):
            self.assertEqual(self.ask(client, "select session_user, current_user"),
                             "postgres\tpostgres")

    def test_dblink_connections(self):
        # A connection dblink keeps lives in the backend beyond every reset
        # of PostgreSQL's own: the next client must not find it, named or
        # not.
        if not DBLINK:
            self.skipTest("no dblink extension here")
        a, b = self.clients(RO)
        self.assertEqual(self.ask(a, "select dblink_connect('kept', '%s')" % LINK), "OK")
        self.assertEqual(self.ask(a, "select dblink_connect('%s')" % LINK), "OK")
        self.assertEqual(self.ask(b, "select dblink_get_connections()"), "")
        self.assertTrue(self.ask(b, "select * from dblink('select 1') as t(i int)")
                        .startswith("error: "))


def backends(user=SHARER):
    return int(pg.psql("select count(*) from pg_stat_activity where usename = '%s'" % user))


def until(what, pred):
    """Waits, boundedly, until pred() holds."""
    deadline = time.monotonic() + pg.STEP
    while not pred():
        if time.monotonic() > deadline:
            raise AssertionError("not within %ss: %s" % (pg.STEP, what))
        time.sleep(0.1)


class Limits(pg.PostgresCase):
    def test_a_pooled_backend_that_dies(self):
        # Two clients bring two backends. The one ended answers an error to
        # the request that finds it, and the other carries both clients on;
        # once the last is gone too, no backend is left to share without a
        # password, and the connection that finds that ends.
        p, port = self.serve_pg("--pool-size", "2")
        a, _ = self.pg_login(port, SHARER, SHARER_PW)
        b, _ = self.pg_login(port, SHARER, SHARER_PW)
        until("two backends", lambda: backends() == 2)
        first = self.ask(a, "select pg_backend_pid()")
        self.assertEqual(pg.psql("select pg_terminate_backend(%s)" % first), "t")
        until("the backend's end", lambda: backends() == 1)
        self.assertTrue(self.ask(a, "select 1").startswith("error: "))
        second = self.ask(a, "select pg_backend_pid()")
        self.assertNotEqual(second, first)
        self.assertEqual(self.ask(b, "select pg_backend_pid()"), second)
        self.assertEqual(pg.psql("select pg_terminate_backend(%s)" % second), "t")
        until("the backend's end", lambda: backends() == 0)
        self.assertTrue(self.ask(b, "select 1").startswith("error: "))
        self.assertTrue(pg.closed_by_peer(b))
        p.wait_for(lambda ls: any("the database session was lost" in l for l in ls),
                   "the closing line")
        c, answer = self.pg_login(port, SHARER, SHARER_PW)
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(c, "select 1"), "1")

    def test_a_session_given_up_leaves_no_prepared_transaction(self):
        # A request prepares a transaction as its own role through dblink,
        # then runs on; its session is given up (its client gone, its
        # backend ended). What it prepared would outlive it, holding back
        # VACUUM and a slot of max_prepared_transactions: it is rolled back
        # once the backend is gone.
        if not DBLINK:
            self.skipTest("no dblink extension here")
        # A role of its own, whose password may show in serve's dump of the
        # request.
        pg.psql("create role preparer login password 'Preparer-pw-5521'")
        own = ("host=%s port=%s dbname=postgres user=preparer password=Preparer-pw-5521" %
               (pg.PGHOST, pg.PGPORT))
        prepared = "select count(*) from pg_prepared_xacts"
        for how in ("client gone", "terminated"):
            with self.subTest(how=how):
                p, port = self.serve_pg("--pool-size", "1")
                a, _ = self.pg_login(port, "preparer", "Preparer-pw-5521")
                a.sendall(pg.sql_req("select dblink_exec('%s', 'begin; prepare transaction "
                                     "''left'''), pg_sleep(60)" % own))
                until("the transaction prepared", lambda: pg.psql(prepared) == "1")
                if how == "terminated":
                    pid = pg.running("select dblink_exec")[0]
                    self.assertEqual(pg.psql("select pg_terminate_backend(%s)" % pid), "t")
                else:
                    a.close()
                try:
                    until("the prepared transaction rolled back",
                          lambda: pg.psql(prepared) == "0")
                    p.wait_for(lambda ls: any("a request prepared its transaction left: rolled "
                                              "back" in l for l in ls), "the console's line")
                finally:
                    if pg.psql(prepared) != "0":
                        pg.psql("rollback prepared 'left'")
                a.close()

    def test_idle_backends_close(self):
        # Pass-through keeps the last backend of a role with clients: it has
        # no password to open another. With --user the pool opens one again.
        _, port = self.serve_pg("--pool-size", "2", "--pool-idle", "1")
        a, _ = self.pg_login(port, SHARER, SHARER_PW)
        b, _ = self.pg_login(port, SHARER, SHARER_PW)
        until("one backend kept", lambda: backends() == 1)
        time.sleep(1.5)
        self.assertEqual(backends(), 1)
        self.assertEqual((self.ask(a, "select 1"), self.ask(b, "select 2")), ("1", "2"))
        a.close()
        b.close()
        until("no backend once its clients are gone", lambda: backends() == 0)
        _, port = self.serve_pg("--pool-idle", "1", "--user", "demo",
                                conninfo=pg.CONNINFO + " user=" + SHARER,
                                env={"PGPASSWORD": SHARER_PW}, password=pg.SERVE_PW)
        c, answer = self.pg_login(port, "demo", pg.SERVE_PW)
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(c, "select current_user"), SHARER)
        until("the idle backend closed", lambda: backends() == 0)
        self.assertEqual(self.ask(c, "select current_user"), SHARER)

    def test_pool_max_held_to_the_server(self):
        p, port = self.serve_pg("--pool-max", "1000")
        self.pg_login(port, SHARER, SHARER_PW)
        slots = int(pg.psql("select current_setting('max_connections')::int - "
                            "current_setting('superuser_reserved_connections')::int"))
        p.wait_for(lambda ls: any(("at most %d PostgreSQL sessions, not --pool-max 1000" % slots)
                                  in l for l in ls), "the line of the server's limit")

    def test_a_long_request_holds_no_one_else(self):
        # One client's statement runs to the limit on one backend of two;
        # four others ask at once, round after round, on the other. Each
        # round is answered well within the limit, and serve starts no
        # thread for any of it: requests run on its event loop.
        p, port = self.serve_pg("--pool-size", "2")
        slow, _ = self.pg_login(port, SHARER, SHARER_PW)
        quick = [self.pg_login(port, SHARER, SHARER_PW)[0] for _ in range(4)]
        until("two backends", lambda: backends() == 2)
        self.assertEqual(self.ask(quick[0], "select 1"), "1")
        threads = pg.threads_and_fds(p.proc.pid)[0]
        slow.sendall(pg.sql_req("select pg_sleep(60)"))
        until("the long statement running",
              lambda: pg.psql("select count(*) from pg_stat_activity where usename = '%s' "
                              "and query like 'select pg_sleep%%'" % SHARER) == "1")
        for n in range(10):
            began = time.monotonic()
            for i, s in enumerate(quick):
                s.sendall(pg.sql_req("select %d" % (n * 10 + i)))
            answers = [pg.recv_record(s) for s in quick]
            self.assertEqual(answers, [(4, str(n * 10 + i)) for i in range(4)])
            self.assertLess(time.monotonic() - began, 2.5)
            self.assertEqual(pg.threads_and_fds(p.proc.pid)[0], threads)
        self.assertEqual(pg.recv_record(slow), (4, "error: statement cancelled after 5 s (--statement-timeout)"))
        self.assertEqual(self.ask(slow, "select 2"), "2")


class InFlight(pg.PostgresCase):
    """Requests sent on a busy session behind those in flight there
    (read-only, --pool-depth): each is its own transaction and reset."""

    def serve_user(self, *args):
        """serve --user over the sharer's role: its pool opens sessions as
        they are needed, after losses too."""
        _, port = self.serve_pg("--user", "demo", *args, conninfo=pg.CONNINFO + " user=" + SHARER,
                                env={"PGPASSWORD": SHARER_PW}, password=pg.SERVE_PW)
        return port

    def clients(self, port, n):
        socks = []
        for _ in range(n):
            sock, answer = self.pg_login(port, "demo", pg.SERVE_PW)
            self.assertEqual(answer, (2, "ok"))
            socks.append(sock)
        return socks

    def test_neighbours_leave_nothing_to_each_other(self):
        # One session, every request sent at once: the second rides behind
        # the first. What the first leaves, and a failure of its
        # transaction, reach neither the one behind it nor the next.
        port = self.serve_user("--pool-size", "1", "--pool-depth", "4")
        a, b, c = self.clients(port, 3)
        cases = [case for case in CASES if RO in case[1] or not case[1]]
        cases.append(("select 1/0", (), "select 2", "2"))
        for attempt, succeeds_in, check, want in cases * 3:
            want = WORK_MEM if want is None else want
            with self.subTest(attempt=attempt):
                a.sendall(pg.sql_req(attempt))
                b.sendall(pg.sql_req(check))
                c.sendall(pg.sql_req("select 3"))
                first, second, third = (pg.recv_record(s) for s in (a, b, c))
                if succeeds_in:
                    self.assertFalse(first[1].startswith("error: "), first)
                self.assertEqual((second, third), ((4, want), (4, "3")))
        self.assertEqual(pg.psql("select count(*) from pg_locks where locktype = 'advisory'"), "0")

    def test_a_long_head_hands_back_those_behind_it(self):
        # Two sessions, both busy; a request that rides behind the long one
        # is taken back and answered once the short one is done, long
        # before the long one.
        port = self.serve_user("--pool-size", "2")
        slow, short, quick = self.clients(port, 3)
        slow.sendall(pg.sql_req("select 'slow' from pg_sleep(3)"))
        short.sendall(pg.sql_req("select 'short' from pg_sleep(0.3)"))
        quick.sendall(pg.sql_req("select 'quick'"))
        self.assertEqual(pg.recv_record(quick), (4, "quick"))
        self.assertTrue(nothing_arrives(slow, 1.0, pg.STEP), "the long one is answered first")
        self.assertEqual(pg.recv_record(short), (4, "short"))
        self.assertEqual(pg.recv_record(slow), (4, "slow"))

    def test_clients_that_loop_long_statements_hold_no_one_back(self):
        # Four clients keep both sessions busy with statements of half a
        # second, each sent again as soon as it is answered: another
        # client's requests, which ride behind them at times and are taken
        # back, wait their turn for a session and no more.
        port = self.serve_user("--pool-size", "2")
        busy = self.clients(port, 4)
        quick = self.clients(port, 1)[0]
        stop = threading.Event()

        def keep_busy(sock):
            while not stop.is_set():
                sock.sendall(pg.sql_req("select 'busy' from pg_sleep(0.5)"))
                if pg.recv_record(sock) != (4, "busy"):
                    return

        threads = [threading.Thread(target=keep_busy, args=(s,)) for s in busy]
        for t in threads:
            t.start()
        try:
            took = []
            for n in range(8):
                began = time.monotonic()
                self.assertEqual(self.ask(quick, "select %d" % n), str(n))
                took.append(time.monotonic() - began)
                time.sleep(0.1)
            # Behind the few of theirs that came first, on two sessions:
            # about a second or two; never passed over again and again.
            self.assertLess(max(took), 3.0, took)
        finally:
            stop.set()
            for t in threads:
                t.join(pg.STEP)

    def test_the_head_ended_sends_those_behind_it_elsewhere(self):
        # The request at the head of a session is stopped (its backend
        # ended, its client gone, serve's cancel of a result too long or of
        # a COPY to the client): that request alone pays, and the one sent
        # behind it is answered, on another session if need be.
        long_one = "select pg_sleep(60)"
        cases = [
            # (how, the head's request, its answer: None for none awaited)
            ("terminated", long_one, "error: "),  # libpq's words, which vary
            ("client gone", long_one, None),
            ("too long", "select repeat('x', 100) from generate_series(1, 20000000)",
             "error: result longer than 1024 characters"),
            ("copy out", "copy (select generate_series(1, 20000000)) to stdout",
             "error: COPY to the client is not supported"),
        ]
        for how, first, want in cases:
            with self.subTest(how=how):
                port = self.serve_user("--pool-size", "1")
                head, behind, later = self.clients(port, 3)
                head.sendall(pg.sql_req(first))
                behind.sendall(pg.sql_req("select 'behind'"))
                if first == long_one:
                    until("the long statement running", lambda: pg.running(long_one))
                if how == "terminated":
                    pid = pg.running(long_one)[0]
                    self.assertEqual(pg.psql("select pg_terminate_backend(%s)" % pid), "t")
                if how == "client gone":
                    head.close()
                else:
                    mtype, answer = pg.recv_record(head)
                    self.assertTrue(answer.startswith(want) and "interrupted" not in answer and
                                    "--statement-timeout" not in answer,
                                    answer)
                self.assertEqual(pg.recv_record(behind), (4, "behind"))
                self.assertEqual(self.ask(later, "select 'later'"), "later")
                until("the long statement gone", lambda: not pg.running(long_one))


class NeverTwice(pg.PostgresCase):
    """A request that was written to a backend is never sent again: it is
    answered from what it did there, or, where that cannot be known, with
    an error that says it may have run. Each request logs its run into a
    table through dblink, which no rollback undoes."""

    def setUp(self):
        super().setUp()
        if not DBLINK:
            self.skipTest("no dblink extension here")
        pg.psql("create table if not exists runs(tag text); grant insert on runs to %s; "
                "create table if not exists flip(); grant select on flip to %s" %
                (LINKED, SHARER))

    def test_no_request_runs_twice(self):
        # One session, up to four requests on it at once: a head that ends
        # badly and three logged requests sent behind it, round after
        # round. A statement that ran quickly before has those behind it
        # written at once; one that then turns long keeps them. (Rounds
        # scaled down from a hostile run of over a thousand requests, to
        # fit CI.)
        long_one = "select pg_sleep(60)"
        turns = "select pg_sleep(case when exists (select from flip) then 60 else 0 end)"
        heads = [
            # (how, the head's request, rounds, whether it turns long)
            ("too long", "select repeat('x', 100) from generate_series(1, 20000000)", 4, False),
            ("copy out", "copy (select generate_series(1, 20000000)) to stdout", 2, False),
            ("long", "select pg_sleep(0.3)", 3, False),
            ("short", "select pg_sleep(0.02)", 2, False),
            ("client gone", long_one, 2, False),
            ("terminated", long_one, 2, False),
            ("short", turns, 1, False),
            ("client gone", turns, 1, True),
            ("short", turns, 1, False),
            ("terminated", turns, 1, True),
            ("short", turns, 1, False),
        ]
        _, port = self.serve_pg("--user", "demo", "--pool-size", "1", "--pool-depth", "4",
                                conninfo=pg.CONNINFO + " user=" + SHARER,
                                env={"PGPASSWORD": SHARER_PW}, password=pg.SERVE_PW)
        answers = {}  # tag: the answer
        n = 0
        for how, first, rounds, long_now in heads:
            pg.psql("delete from flip" + ("; insert into flip default values" if long_now else ""))
            waits = first == long_one or long_now
            for _ in range(rounds):
                head = self.pg_login(port, "demo", pg.SERVE_PW)[0]
                behind = [self.pg_login(port, "demo", pg.SERVE_PW)[0] for _ in range(3)]
                head.sendall(pg.sql_req(first))
                tags = []
                for sock in behind:
                    n += 1
                    tags.append("r%d" % n)
                    sock.sendall(pg.sql_req("select dblink_exec('%s', 'insert into runs "
                                            "values (''r%d'')')" % (LINK, n)))
                if waits:
                    until("the long statement running", lambda: pg.running(first))
                if how == "terminated":
                    pid = pg.running(first)[0]
                    self.assertEqual(pg.psql("select pg_terminate_backend(%s)" % pid), "t")
                if how != "client gone":
                    answer = pg.recv_record(head)[1]
                    self.assertTrue(how in ("long", "short") or answer.startswith("error: "),
                                    answer)
                head.close()
                for tag, sock in zip(tags, behind):
                    answers[tag] = pg.recv_record(sock)[1]
                    sock.close()
                if waits:
                    until("the long statement gone", lambda: not pg.running(first))
        runs = {}
        for tag in pg.psql("select tag from runs").split():
            runs[tag] = runs.get(tag, 0) + 1
        wrong = []
        for tag, answer in sorted(answers.items()):
            ran = runs.get(tag, 0)
            if answer == "INSERT 0 1":
                ok = ran == 1
            elif answer.startswith("error: ") and answer.endswith("the request may have run"):
                ok = ran <= 1
            else:
                ok = ran == 0  # answered as not run
            if not ok:
                wrong.append((tag, answer, ran))
        unsure = sum(a.endswith("may have run") for a in answers.values())
        print("%d logged requests behind heads that end badly: %d answered that they may have "
              "run, %d ran more than once, %d answered wrongly" %
              (len(answers), unsure, sum(r > 1 for r in runs.values()), len(wrong)),
              file=sys.stderr)
        self.assertEqual(wrong, [])
        self.assertLessEqual(max(runs.values(), default=0), 1)


class BackendWatch:
    """The most client backends that pg_stat_activity shows, sampled from a
    thread over one psql that stays connected (left out of the count)."""

    def __init__(self):
        env = dict(os.environ, PGHOST=pg.PGHOST, PGPORT=pg.PGPORT, PGDATABASE="postgres")
        self.psql = subprocess.Popen([pg.PSQL, "-X", "-q", "-A", "-t"], env=env, text=True,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=1)
        self.most, self.samples = 0, 0
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        while not self.done.is_set():
            self.psql.stdin.write("select count(*) from pg_stat_activity where backend_type = "
                                  "'client backend' and pid <> pg_backend_pid();\n")
            self.psql.stdin.flush()
            self.most = max(self.most, int(self.psql.stdout.readline()))
            self.samples += 1
            time.sleep(0.01)

    def stop(self):
        self.done.set()
        self.thread.join(pg.STEP)
        self.psql.stdin.close()
        self.psql.wait(pg.STEP)
        self.psql.stdout.close()
        return self.most


def log_in(port, user, password):
    sock = socket.create_connection(("127.0.0.1", port), timeout=pg.STEP)
    sock.sendall(auth_req(user, password))
    return sock, recv_record(sock)


def ask(sock, text):
    sock.sendall(sql_req(text))
    return recv_record(sock)


class Storms(pg.PostgresCase):
    """Logins in numbers while the clients already in keep their sessions
    busy: every login is checked and let in, and PostgreSQL never holds
    more backends of serve's than --pool-max, the logins' checks
    included."""

    def setUp(self):
        super().setUp()
        # Backends that earlier tests left are gone first.
        until("no backend left by earlier tests", lambda: int(pg.psql(
            "select count(*) from pg_stat_activity where backend_type = 'client backend' "
            "and pid <> pg_backend_pid()")) == 0)

    def run_storm(self, port, user, password, logins, threads, requests):
        """logins clients, from threads threads, each logs in and runs its
        requests; returns the wrong answers, and the connections left open."""
        wrong, held, lock = [], [], threading.Lock()

        def one(first):
            for i in range(first, logins, threads):
                sock, answer = log_in(port, user, password)
                got = [answer] + [ask(sock, "select %d" % (i * 10 + n)) for n in range(requests)]
                want = [(2, "ok")] + [(4, "%d" % (i * 10 + n)) for n in range(requests)]
                with lock:
                    held.append(sock)
                    if got != want:
                        wrong.append((i, got))

        workers = [threading.Thread(target=one, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        for w in workers:
            w.join(pg.STEP * 4)
        self.addCleanup(lambda: [s.close() for s in held])
        return wrong, held

    def test_pass_through_logins_while_requests_keep_coming(self):
        # Clients already in keep asking, each request a little slow, so
        # that requests always wait for the pool's sessions; the newcomers' logins must still find a slot
        # in time, not be denied for want of one.
        pool_max = 4
        p, port = self.serve_pg("--pool-size", "2", "--pool-max", str(pool_max))
        busy = [log_in(port, SHARER, SHARER_PW) for _ in range(12)]
        self.addCleanup(lambda: [s.close() for s, _ in busy])
        self.assertEqual([answer for _, answer in busy], [(2, "ok")] * 12)
        watch = BackendWatch()
        stop, failures = threading.Event(), []

        def keep_asking(sock):
            while not stop.is_set():
                answer = ask(sock, "select 1 from pg_sleep(0.01)")
                if answer != (4, "1"):
                    failures.append(answer)
                    return

        hammers = [threading.Thread(target=keep_asking, args=(s,)) for s, _ in busy]
        for h in hammers:
            h.start()
        try:
            wrong, _ = self.run_storm(port, SHARER, SHARER_PW, 40, 8, 2)
        finally:
            stop.set()
            for h in hammers:
                h.join(pg.STEP)
            most = watch.stop()
        print("40 logins while 12 clients keep asking, --pool-max %d: at most %d backends in "
              "%d samples" % (pool_max, most, watch.samples), file=sys.stderr)
        self.assertEqual(wrong, [])
        self.assertEqual(failures, [])
        self.assertLessEqual(most, pool_max)
        self.assertFalse(any(" denied: " in l for l in p.lines()), "a login was denied")

    def test_a_thousand_clients_on_pool_max_backends(self):
        # --user: serve checks the logins, and the pool alone opens sessions.
        pool_max = 3
        _, port = self.serve_pg("--pool-size", "2", "--pool-max", str(pool_max), "--user", "demo",
                                conninfo=pg.CONNINFO + " user=" + SHARER,
                                env={"PGPASSWORD": SHARER_PW}, password=pg.SERVE_PW)
        watch = BackendWatch()
        try:
            wrong, held = self.run_storm(port, "demo", pg.SERVE_PW, 1000, 20, 1)
            # All of them logged in at once, and each asks again.
            again = [ask(s, "select 7") for s in held]
        finally:
            most = watch.stop()
        print("1000 clients with --pool-max %d: at most %d backends in %d samples" %
              (pool_max, most, watch.samples), file=sys.stderr)
        self.assertEqual(wrong, [])
        self.assertEqual(len(held), 1000)
        self.assertEqual(again, [(4, "7")] * 1000)
        self.assertLessEqual(most, pool_max)


class LoginCache(pg.PostgresCase):
    def test_a_login_returning_within_the_cache(self):
        if not LOGIN_CACHE:
            self.skipTest("this msgpeer is built without --login-cache (OpenSSL's libcrypto)")
        pg.psql("create role %s login password '%s'" % (RETURNER, RETURNER_PW))
        cache = 8
        p, port = self.serve_pg("--login-cache", str(cache), "--pool-size", "1")
        asked = time.monotonic()
        a, answer = self.pg_login(port, RETURNER, RETURNER_PW)
        checked = time.monotonic()  # the proof is kept between the two
        self.assertEqual(answer, (2, "ok"))
        # The trade-off: a password changed in PostgreSQL is honoured only
        # once the proof of the login that PostgreSQL accepted expires.
        pg.psql("alter role %s password '%s'" % (RETURNER, RETURNER_PW2))
        b, answer = self.pg_login(port, RETURNER, RETURNER_PW)
        self.assertLess(time.monotonic() - asked, cache, "too slow to test the cache here")
        self.assertEqual(answer, (2, "ok"))
        self.assertEqual(self.ask(b, "select current_user"), RETURNER)
        self.assertEqual(self.ask(b, "select pg_backend_pid()"),
                         self.ask(a, "select pg_backend_pid()"))
        time.sleep(max(0.0, cache + 0.5 - (time.monotonic() - checked)))
        self.assertEqual(self.pg_login(port, RETURNER, RETURNER_PW)[1], (2, "denied"))
        c, answer = self.pg_login(port, RETURNER, RETURNER_PW2)
        self.assertEqual(answer, (2, "ok"))
        # Another password of the role is checked by PostgreSQL, and drops
        # the role's proof.
        self.assertEqual(self.pg_login(port, RETURNER, "Not-the-pw-1")[1], (2, "denied"))
        pg.psql("alter role %s password '%s'" % (RETURNER, RETURNER_PW))
        self.assertEqual(self.pg_login(port, RETURNER, RETURNER_PW2)[1], (2, "denied"))
        self.assertEqual(self.ask(c, "select 1"), "1")
        # Off by default: a changed password is refused at once.
        _, port = self.serve_pg("--pool-size", "1")
        self.assertEqual(self.pg_login(port, RETURNER, RETURNER_PW)[1], (2, "ok"))
        pg.psql("alter role %s password '%s'" % (RETURNER, RETURNER_PW2))
        self.assertEqual(self.pg_login(port, RETURNER, RETURNER_PW)[1], (2, "denied"))


if __name__ == "__main__":
    unittest.main()
