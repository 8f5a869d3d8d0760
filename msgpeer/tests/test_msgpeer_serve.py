"""msgpeer serve without a database: authentication, the scripted answers,
whole records, peers that misbehave, and the start-up refusals."""

import os
import re
import resource
import shutil
import socket
import sqlite3
import struct
import sys
import tempfile
import time
import unittest

from serverproc import load_until_exit
from peer import (LOOPBACK, PASSWORD, POSTGRES, QUIET, SQLITE, STEP, UNDER_EMULATOR, PeerTestCase, Process, auth_req,
                  closed_by_peer, recv_record, sql_req, sql_res, auth_res, stays_open)

USER = "scott"


class Authentication(PeerTestCase):
    def test_accepted_denied_and_checked_again(self):
        p, port = self.serve("--user", USER, "--auth-reply", "welcome")
        good = self.connect(port)
        good.sendall(auth_req(USER, PASSWORD, "report", "sales"))
        self.assertEqual(recv_record(good), (2, "welcome"))

        # Wrong password, wrong user, a password that only begins right, the
        # right one with junk behind its zero (ignored), an empty one. All
        # are sent before any answer is read: a denial takes a second.
        cases = [
            (auth_req(USER, "wrong-" + PASSWORD), False),
            (auth_req("scot", PASSWORD), False),
            (auth_req(USER, PASSWORD[:-1]), False),
            (auth_req(USER, PASSWORD + "x"), False),
            (auth_req(USER, ""), False),
            (auth_req(USER.upper(), PASSWORD), False),
            (auth_req(USER, PASSWORD.encode() + b"\0junk"), True),
        ]
        socks = []
        for rec, _ in cases:
            sock = self.connect(port)
            sock.sendall(rec)
            socks.append(sock)
        for (rec, accepted), sock in zip(cases, socks):
            with self.subTest(rec=rec[:80]):
                if accepted:
                    self.assertEqual(recv_record(sock), (2, "welcome"))
                    self.assertTrue(stays_open(sock))
                else:
                    self.assertEqual(recv_record(sock), (2, "denied"))
                    self.assertTrue(closed_by_peer(sock), "connection left open after denial")

        # A later request on the same connection is checked like the first.
        good.sendall(auth_req(USER, "wrong-" + PASSWORD))
        self.assertEqual(recv_record(good), (2, "denied"))
        self.assertTrue(closed_by_peer(good))
        lines = p.wait_for(lambda ls: sum("authentication denied" in l for l in ls) >= 7,
                           "the denial lines")
        self.assertIn("req.password           ********", lines)

    def test_without_user_every_request_is_accepted(self):
        _, port = self.serve(password=None)
        for user, password in (("", ""), ("anyone", "anything")):
            sock = self.connect(port)
            sock.sendall(auth_req(user, password))
            self.assertEqual(recv_record(sock), (2, "ok"))

    def test_peer_text_is_rendered_on_the_console(self):
        p, port = self.serve("--sql-reply", "R")
        sock = self.connect(port)
        sock.sendall(auth_req("\x1b[2J\nconnection from 6.6.6.6:1", "pw", b"\x9b31m"))
        self.assertEqual(recv_record(sock), (2, "ok"))
        self.assertEqual(self.ask(sock, "select '\r\x07'"), "R")
        lines = p.wait_for(lambda ls: any(l.startswith("res.rtn_data") for l in ls), "the dump")
        self.assertIn("req.db_user            \\x1b[2J\\nconnection from 6.6.6.6:1", lines)
        self.assertIn("req.program_name       \\x9b31m", lines)
        self.assertIn("res.rtn_data              select '\\r\\x07'", lines)
        self.assertFalse(any(re.match(r"(#\d+ )?connection from 6\.6\.6\.6", l) for l in lines))
        self.assertNotIn(b"\x1b", p.out())

    def test_sql_before_authentication(self):
        p, port = self.serve("--user", USER, "--sql-reply", "scripted answer")
        # Answered, then closed: the client reads the answer and the end of
        # the connection, not a reset, even with more requests behind it.
        sock = self.connect(port)
        sock.sendall(sql_req("select 'before'") + sql_req("select 2") + auth_req(USER, PASSWORD))
        self.assertEqual(recv_record(sock), (4, "error: not authenticated"))
        self.assertEqual(sock.recv(4096), b"")
        line = p.wait_for(lambda ls: any("before the login" in l for l in ls), "the close line")
        peer_lines = [l for l in line if re.match(r"#\d+ connection from", l)]
        self.assertEqual(len(peer_lines), 2, line)
        self.assertTrue(peer_lines[1].endswith(" closed: an SQL request before the login"))
        # One line for it and no dump of the request.
        self.assertFalse(any("before'" in l or l.startswith(("SQLres", "ub "))
                             or re.match(r"#\d+ (answer to|request from)", l) for l in line), line)
        # A new connection logs in as usual.
        sock = self.login(port, USER)
        self.assertEqual(self.ask(sock, "select 1"), "scripted answer")
        self.assertEqual(self.ask(sock, "select 2"), "scripted answer")


class Console(PeerTestCase):
    def test_connection_numbers_and_quiet(self):
        # Every line of a connection begins with its number, and so does
        # the line before each dump: two clients' lines can be told apart.
        p, port = self.serve("--user", USER, "--sql-reply", "R")
        first, second = self.login(port, USER), self.login(port, USER)
        self.assertEqual(self.ask(second, "select 2"), "R")
        self.assertEqual(self.ask(first, "select 1"), "R")
        first.close()
        lines = p.wait_for(lambda ls: any(" closed: the peer closed" in l for l in ls),
                           "the close")
        own = [l for l in lines if re.match(r"#\d+ ", l)]
        numbers = {l.split()[0] for l in own}
        self.assertEqual(numbers, {"#1", "#2"}, own)
        for n in numbers:
            mine = [l.split(" ", 1)[1] for l in own if l.startswith(n + " ")]
            self.assertTrue(mine[0].startswith("connection from 127.0.0.1:"), mine)
            self.assertEqual(sum(l.startswith("request from ") for l in mine), 2, mine)
        before_dump = [lines[i - 1] for i, l in enumerate(lines) if l.startswith("ub      3")]
        self.assertEqual(len(before_dump), 2, lines)
        self.assertTrue(before_dump[0].startswith("#2 request from "), lines)
        self.assertTrue(before_dump[1].startswith("#1 request from "), lines)

        # --quiet: the start, and then refusals and errors alone.
        p, port = self.serve("--user", USER, "--sql-reply", "R", "--quiet")
        sock = self.login(port, USER)
        self.assertEqual(self.ask(sock, "select 1"), "R")
        sock.close()
        denied = self.connect(port)
        denied.sendall(auth_req(USER, "wrong-" + PASSWORD))
        self.assertEqual(recv_record(denied), (2, "denied"))
        silent = self.connect(port)
        silent.sendall(b"\x63\x00")  # no such record type
        lines = p.wait_for(lambda ls: sum(" closed: " in l for l in ls) >= 2, "the refusals")
        self.assertTrue(lines[-1].startswith("#"), lines)
        self.assertEqual(sorted(l.split(" ", 1)[1].split(" closed: ")[1] for l in lines
                                if " closed: " in l),
                         ["a record of no known type", "authentication denied"], lines)
        self.assertTrue(any(l.startswith("msgpeer listening on ") for l in lines), lines)
        self.assertFalse(any(l.startswith("ub ") or " answer to " in l
                             or l.endswith(" closed: the peer closed") for l in p.lines()), lines)


class Records(PeerTestCase):
    def test_pieces_and_segments(self):
        p, port = self.serve("--sql-reply", "R")
        sock = self.login(port)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rec = sql_req("select 1")
        for piece in (rec[:1], rec[1:600], rec[600:]):
            sock.sendall(piece)
            time.sleep(0.1)
        self.assertEqual(recv_record(sock), (4, "R"))
        # Two requests in one segment: two answers, each once.
        sock.sendall(sql_req("select 2") + sql_req("select 3"))
        self.assertEqual(recv_record(sock), (4, "R"))
        self.assertEqual(recv_record(sock), (4, "R"))
        self.assertTrue(stays_open(sock))
        lines = p.wait_for(lambda ls: sum(l.startswith("res.rtn_data") for l in ls) >= 3,
                           "three dumps")
        self.assertEqual([l for l in lines if l.startswith("res.rtn_data")],
                         ["res.rtn_data              select %d" % i for i in (1, 2, 3)])

    def test_what_closes_the_connection_without_an_answer(self):
        p, port = self.serve("--idle-timeout", "2")
        cases = [
            ("auth response", auth_res("ok")),
            ("sql response", sql_res("ok")),
            ("unknown type", b"\x05\x00" + b"x" * 200),
            ("big-endian type", b"\x00\x01" + b"x" * 200),
            ("type zero", b"\0" * 164),
        ]
        for name, rec in cases:
            with self.subTest(name):
                sock = self.login(port)
                sock.sendall(rec)
                self.assertTrue(closed_by_peer(sock), "still open after a " + name)

        # A record cut short by the peer's close: nothing is answered, and
        # the server goes on.
        sock = self.login(port)
        sock.sendall(sql_req("select 1")[:500])
        sock.shutdown(socket.SHUT_WR)
        self.assertEqual(sock.recv(4096), b"")
        # A silent peer is closed after the idle time, and no sooner.
        sock = self.login(port)
        started = time.monotonic()
        self.assertTrue(stays_open(sock))
        self.assertTrue(closed_by_peer(sock, timeout=STEP))
        self.assertGreaterEqual(time.monotonic() - started, 1.5)
        p.wait_for(lambda ls: any("silent for 2 seconds" in l for l in ls), "the idle line")
        p.wait_for(lambda ls: any("within a record" in l for l in ls), "the cut line")
        self.assertTrue(p.alive())
        self.assertEqual(self.ask(self.login(port), "select 1"), "ok")


class Resilience(PeerTestCase):
    def test_resets_garbage_and_many_connections(self):
        # Wine takes tens of milliseconds for each thread: fewer connections,
        # and time enough to open them all before the first falls silent.
        count = 100 if UNDER_EMULATOR else 1000
        idle = 60 if UNDER_EMULATOR else 20
        # One more than one address may hold by default, all held at once.
        p, port = self.serve("--idle-timeout", str(idle), "--max-open-per-address",
                             str(count + 10))
        # Resets before, during and after a record.
        for cut in (0, 1, 100, 164):
            sock = socket.create_connection(("127.0.0.1", port), timeout=STEP)
            sock.sendall(auth_req()[:cut])
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.close()
        # Many clients that connect and log in at once, far more than may
        # wait for their login together: every one gets in, and all are held
        # open while one more is served.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 200), hard))
        held = []
        try:
            for _ in range(count):
                sock = socket.create_connection(("127.0.0.1", port), timeout=STEP)
                held.append(sock)
                sock.sendall(auth_req())
            for sock in held:
                self.assertEqual(recv_record(sock), (2, "ok"))
            extra = self.login(port)
            self.assertEqual(self.ask(extra, "select 1"), "ok")
            held.append(extra)
        finally:
            for sock in held:
                sock.close()
        # Every connection that was opened is closed (a peer that reset
        # before it was accepted may never have been opened).
        def all_closed(lines):
            closed = sum(" closed: " in l for l in lines)
            opened = sum(bool(re.match(r"#\d+ connection from ", l)) for l in lines) - closed
            return closed == opened >= count + 1

        p.wait_for(all_closed, "every connection closed", timeout=idle + STEP)
        self.assertFalse(any(" turned away: " in l for l in p.lines()))
        self.assertTrue(p.alive())
        self.assertEqual(self.ask(self.login(port), "select 1"), "ok")
        self.assertEqual(p.err(), b"")

    @unittest.skipIf(UNDER_EMULATOR or not sys.platform.startswith("linux"),
                     "descriptor limits are set with a Linux shell's ulimit")
    def test_out_of_descriptors_pauses(self):
        p, port = self.serve(wrapper=["sh", "-c", 'ulimit -n 40 && exec "$@"', "sh"])
        held = []
        try:
            for _ in range(80):
                held.append(socket.create_connection(("127.0.0.1", port), timeout=STEP))
            time.sleep(1)
            self.assertTrue(p.alive(), p.describe())
            # Turned-away clients see their connection end; none hangs.
            self.assertTrue(any(closed_by_peer(s, timeout=5) for s in held[-10:]))
        finally:
            for sock in held:
                sock.close()
        deadline = time.monotonic() + 10
        while True:
            try:
                self.assertEqual(self.ask(self.login(port), "select 1"), "ok")
                break
            except (AssertionError, OSError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        self.assertLess(sum("accept() failed" in l for l in p.lines()), 20)


class StartupRefusals(PeerTestCase):
    def test_refusals(self):
        long_user = "u" * 33
        cases = [
            (["--user", long_user], PASSWORD, "--user is longer than 32 characters"),
            (["--user", "", "--sqlite", "x.db"], PASSWORD, "must not be empty"),
            (["--user", USER], None, "--user needs the password in MSGPEER_PASSWORD"),
            (["--user", USER], "", "--user needs the password in MSGPEER_PASSWORD"),
            (["--user", USER], "p" * 33, "MSGPEER_PASSWORD is longer than 32 characters"),
            (["--auth-reply", "a" * 257], None, "--auth-reply is longer than 256 characters"),
            (["--auth-reply", "denied"], None, "--auth-reply cannot be \"denied\""),
            (["--sql-reply", "s" * 1025], None, "--sql-reply is longer than 1024 characters"),
            (["--address", "999.1.1.1"], None, "--address 999.1.1.1 is no IPv4 or IPv6 address"),
            (["--address", "127.0.0.1 junk"], None, "is no IPv4 or IPv6 address, nor localhost"),
            (["--address", "127.1"], None, "is no IPv4 or IPv6 address"),
            (["--address", "::1]"], None, "is no IPv4 or IPv6 address"),
            (["--address", "example.com"], None, "is no IPv4 or IPv6 address"),
            (["--port", "70000"], None, "--port"),
            (["--idle-timeout", "0"], None, "--idle-timeout"),
            (["--bogus"], None, "--bogus"),
            (["--writable"], None, "--writable needs --sqlite or --postgres"),
            (["--workers", "2"], None, "--workers requires --sqlite"),
            (["--user", USER, "--sqlite", "x.db", "--workers", "0"], PASSWORD, "--workers"),
            (["--user", USER, "--sqlite", "x.db", "--workers", "65"], PASSWORD, "--workers"),
        ]
        if not POSTGRES:
            cases += [(["--postgres", "host=127.0.0.1"], None,
                       "--postgres is not available in this build")]
        if SQLITE:
            cases += [
                (["--sqlite", "x.db"], None, "--sqlite needs --user"),
                (["--user", USER, "--sqlite", "does-not-exist.db"], PASSWORD,
                 "cannot serve does-not-exist.db"),
                (["--user", USER, "--sqlite", "."], PASSWORD,
                 "cannot serve .: it is a folder, not an SQLite database file"),
            ]
        else:
            cases += [(["--user", USER, "--sqlite", "x.db"], PASSWORD,
                       "--sqlite is not available in this build")]
        for args, password, message in cases:
            with self.subTest(args=args[:3]):
                status, out, err = self.run_msgpeer(["serve", "--port", "0"] + args,
                                                    password=password)
                self.assertEqual(status, 2, err)
                self.assertEqual(out, b"")
                self.assertIn(message, err.decode("latin-1"))
        # A port that another listener holds: the cause in words.
        held = socket.socket()
        self.addCleanup(held.close)
        held.bind((LOOPBACK, 0))
        held.listen(1)
        port = held.getsockname()[1]
        status, out, err = self.run_msgpeer(["serve", "--port", str(port)], password=None)
        self.assertEqual((status, out), (2, b""))
        self.assertIn("cannot listen on 127.0.0.1:%d: address already in use" % port,
                      err.decode())
        # The fitting limits are taken.
        p, port = self.serve("--user", "u" * 32, "--auth-reply", "a" * 256, "--sql-reply",
                             "s" * 1024, password="p" * 32)
        sock = self.connect(port)
        sock.sendall(auth_req("u" * 32, "p" * 32))
        self.assertEqual(recv_record(sock), (2, "a" * 256))
        self.assertEqual(self.ask(sock, "x"), "s" * 1024)


class ClosedStandardStreams(PeerTestCase):
    """Started with standard streams closed (`msgpeer serve >&-`), serve
    puts /dev/null in their place before it makes its listener, which would
    otherwise take descriptor 1 and get the console lines."""

    def test_serves_with_closed_streams(self):
        if UNDER_EMULATOR or not os.path.isdir("/proc/self/fd"):
            self.skipTest("msgpeer's descriptors are looked at in /proc")
        for closed in ([1], [0, 1, 2]):
            with self.subTest(closed=closed):
                with socket.socket() as probe:
                    probe.bind((LOOPBACK, 0))
                    port = probe.getsockname()[1]
                redirect = " ".join("%d>&-" % fd for fd in closed)
                p = Process(["serve", "--port", str(port), "--sql-reply", "R"],
                            wrapper=("sh", "-c", 'exec "$@" ' + redirect, "sh"))
                self.addCleanup(p.stop)
                deadline = time.monotonic() + STEP
                while True:
                    try:
                        sock = socket.create_connection((LOOPBACK, port), timeout=STEP)
                        break
                    except ConnectionRefusedError:
                        self.assertTrue(p.alive() and time.monotonic() < deadline, p.describe())
                        time.sleep(0.05)
                for _ in range(2):
                    with sock:
                        sock.sendall(auth_req("anyone", "anything"))
                        self.assertEqual(recv_record(sock), (2, "ok"))
                        self.assertEqual(self.ask(sock, "select 1"), "R")
                    sock = socket.create_connection((LOOPBACK, port), timeout=STEP)
                sock.close()
                self.assertTrue(p.alive(), p.describe())
                for fd in closed:
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (p.proc.pid, fd)),
                                     "/dev/null")
                p.stop()

class BrokenListener(PeerTestCase):
    @unittest.skipUnless(os.environ.get("ACCEPT_FAILS_LIB"),
                         "no library to preload that breaks the listener (built on Linux alone)")
    def test_a_listener_that_breaks_under_load_ends_serve(self):
        # accept fails for good from its 40th call on, while clients are
        # logged in, statements run (SQLite's, in their workers, where the
        # build has them) and more clients keep coming: serve says so and
        # ends with status 2, every line whole, and nothing else on standard
        # error (where a sanitizer reports).
        after = 40
        env = {"LD_PRELOAD": os.environ["ACCEPT_FAILS_LIB"], "ACCEPT_FAILS_AFTER": str(after),
               "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"}
        modes = [("scripted", [], "")]
        if SQLITE:
            folder = tempfile.mkdtemp(prefix="msgpeer-test-")
            self.addCleanup(shutil.rmtree, folder, True)
            db = os.path.join(folder, "test.db")
            sqlite3.connect(db).close()
            modes.append(("sqlite", ["--user", USER, "--sqlite", db, "--workers", "4"], USER))
        slow = ("with recursive c(x) as (select 1 union all select x + 1 from c "
                "where x < 100000) select count(*) from c")
        for mode, args, user in modes:
            with self.subTest(mode=mode):
                p, port = self.serve(*args, env=env)
                held = []
                for _ in range(8):
                    sock = self.login(port, user)
                    sock.sendall(sql_req(slow))
                    held.append(sock)

                def client(sql):
                    def play(sock):
                        sock.sendall(auth_req(user, PASSWORD))
                        recv_record(sock)
                        sock.sendall(sql_req(sql))
                        recv_record(sock)
                    return play

                try:
                    status = load_until_exit(p, port, [client(sql) for sql in
                                                       (slow, "select 1", "select 2", "select 3")])
                finally:
                    for sock in held:
                        sock.close()
                self.assertEqual(status, 2, p.describe())
                self.assertIn("accept() failed: 22", p.lines())
                self.assertTrue(p.out().endswith(b"\n"), p.describe())
                self.assertEqual(p.err(), b"msgpeer: the listener failed; no more connections "
                                 b"can be accepted\n")


if __name__ == "__main__":
    unittest.main()
