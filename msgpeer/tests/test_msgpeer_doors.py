"""msgpeer serve against peers that have not logged in, or never will: the
cap on open connections and on those waiting for their login, the login
deadline, records sent a byte at a time, the delay of a denial, and the
password taken out of the process's environment."""

import resource
import select
import socket
import sys
import time
import unittest

from peer import (PASSWORD, QUIET, STEP, UNDER_EMULATOR, PeerTestCase, auth_req, closed_by_peer,
                  recv_record, sql_req)

USER = "scott"
LINUX = sys.platform.startswith("linux") and not UNDER_EMULATOR
WAITING_CAP = 256  # connections that may wait for their login at once


def threads_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


def ended(sock):
    """True when the peer has closed or reset the connection; false while it
    is open with nothing to read. Any byte is a failure."""
    sock.setblocking(False)
    try:
        data = sock.recv(4096)
    except BlockingIOError:
        return False
    except (ConnectionResetError, ConnectionAbortedError):
        return True
    finally:
        sock.setblocking(True)
        sock.settimeout(STEP)
    assert data == b"", data
    return True


def trickle(sock, data, every, limit=15.0):
    """Sends data a byte at a time, `every` seconds apart, until the peer
    ends the connection; returns the seconds that took, or None when it
    never did within `limit`."""
    started = time.monotonic()
    for i in range(len(data)):
        try:
            sock.sendall(data[i:i + 1])
        except (BrokenPipeError, ConnectionResetError, ConnectionAbortedError):
            return time.monotonic() - started
        readable, _, _ = select.select([sock], [], [], every)
        if readable and ended(sock):
            return time.monotonic() - started
        if time.monotonic() - started > limit:
            return None
    return None


def login_when_free(case, port, user):
    """Logs in once the server has counted freed connections out: it may
    still turn one away for a moment."""
    deadline = time.monotonic() + STEP
    while True:
        sock = case.connect(port)
        sock.sendall(auth_req(user, PASSWORD))
        try:
            if recv_record(sock) == (2, "ok"):
                return sock
        except (ConnectionResetError, ConnectionAbortedError):
            pass
        if time.monotonic() > deadline:
            raise AssertionError("no login within %ss" % STEP)
        time.sleep(0.1)


class Caps(PeerTestCase):
    def test_connection_cap(self):
        p, port = self.serve("--user", USER, "--max-connections", "5")
        held = [self.login(port, USER) for _ in range(5)]
        # Past the cap a connection is closed at once, unanswered, whatever
        # it sends; the console gets a line no more than once a second.
        started = time.monotonic()
        extra = []
        for _ in range(30):
            sock = self.connect(port)
            sock.sendall(auth_req(USER, PASSWORD))
            extra.append(sock)
        for sock in extra:
            self.assertTrue(closed_by_peer(sock, timeout=10))
        took = time.monotonic() - started
        lines = p.wait_for(lambda ls: any(" turned away: " in l for l in ls), "a turned-away line")
        turned = [l for l in lines if " turned away: " in l]
        self.assertLessEqual(len(turned), int(took) + 1, turned)
        self.assertIn("5 connections open, the most --max-connections allows", turned[0])
        if LINUX:
            self.assertLessEqual(threads_of(p.proc.pid), 5 + 3)
        # Those inside are served; once one leaves, a new one gets in.
        self.assertEqual(self.ask(held[0], "select 1"), "ok")
        held.pop().close()
        self.assertEqual(self.ask(login_when_free(self, port, USER), "select 1"), "ok")
        self.assertTrue(p.alive())

    def test_a_denied_connection_that_drains_makes_room(self):
        p, port = self.serve("--user", USER, "--max-connections", "5")
        held = [self.login(port, USER) for _ in range(4)]
        wrong = self.connect(port)
        wrong.sendall(auth_req(USER, "wrong-" + PASSWORD))
        # Its answer is out, and it drains what it was sent for 2 seconds:
        # a newcomer at the cap takes its place meanwhile.
        self.assertEqual(recv_record(wrong), (2, "denied"))
        sock = self.login(port, USER)
        self.assertEqual(self.ask(sock, "select 1"), "ok")
        self.assertTrue(closed_by_peer(wrong))
        lines = p.wait_for(lambda ls: any("its drain cut short" in l for l in ls), "the close")
        self.assertTrue(any(l.endswith(" closed: authentication denied, its drain cut short for a "
                                       "newer connection") for l in lines), lines)
        self.assertEqual(self.ask(held[0], "select 1"), "ok")

    @unittest.skipUnless(LINUX, "counts the server's threads in /proc, and needs a thousand "
                         "connections taken faster than Wine takes them")
    def test_waiting_cap_holds_no_thread_and_evicts_the_oldest(self):
        # One address may hold every place for a login here.
        p, port = self.serve("--user", USER, "--max-per-address", "1000")
        count = 1000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < count + 100:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 200), hard))
        silent = []
        try:
            for _ in range(count):
                silent.append(socket.create_connection(("127.0.0.1", port), timeout=STEP))
            # The server keeps as many as may wait for their login, the
            # newest, and closes every other; none holds a thread.
            deadline = time.monotonic() + STEP
            open_ones = list(silent)
            while len(open_ones) > WAITING_CAP and time.monotonic() < deadline:
                readable, _, _ = select.select(open_ones, [], [], 0.2)
                open_ones = [s for s in open_ones if s not in readable or not ended(s)]
            time.sleep(QUIET)
            open_ones = [s for s in open_ones if not ended(s)]
            self.assertEqual(len(open_ones), WAITING_CAP)
            self.assertEqual(open_ones, silent[-WAITING_CAP:])
            self.assertLessEqual(threads_of(p.proc.pid), 4)
            # A client that logs in while the places are taken gets in: the
            # connection that has waited longest without a login makes room.
            sock = self.login(port, USER)
            self.assertEqual(self.ask(sock, "select 1"), "ok")
            self.assertTrue(ended(silent[-WAITING_CAP]) or
                            closed_by_peer(silent[-WAITING_CAP], timeout=STEP))
            lines = p.lines()
            self.assertTrue(any(l.endswith(" closed: no login yet, its place given to a newer "
                                           "connection") for l in lines))
            self.assertFalse(any(" turned away: " in l for l in lines))
        finally:
            for sock in silent:
                sock.close()
        # Once they have gone, a login works as before, on as few threads.
        self.assertEqual(self.ask(login_when_free(self, port, USER), "select 1"), "ok")
        self.assertLessEqual(threads_of(p.proc.pid), 4)


class Deadlines(PeerTestCase):
    def test_login_deadline_and_records_a_byte_at_a_time(self):
        _, port_default = self.serve("--user", USER)
        p, port = self.serve("--user", USER, "--idle-timeout", "2")
        silent = self.connect(port_default)
        silent_since = time.monotonic()

        # A login sent a byte at a time ends at the login deadline, the idle
        # time here, though bytes keep coming.
        took = trickle(self.connect(port), auth_req(USER, PASSWORD), 0.25)
        self.assertIsNotNone(took, "a trickled login kept the connection")
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 6)
        # After the login, a request must come whole within the idle time of
        # its first byte, and the idle time runs from the last whole request.
        sock = self.login(port, USER)
        time.sleep(1.2)
        self.assertEqual(self.ask(sock, "select 1"), "ok")
        time.sleep(1.2)
        took = trickle(sock, sql_req("select 2"), 0.25)
        self.assertIsNotNone(took, "a trickled request kept the connection")
        self.assertGreaterEqual(took, 1.5)
        self.assertLess(took, 6)
        lines = p.wait_for(lambda ls: any("of its first byte" in l for l in ls), "the close lines")
        self.assertTrue(any(l.endswith(" closed: no login within 2 seconds") for l in lines))
        self.assertTrue(any(l.endswith(" closed: a record not whole within 2 seconds of its "
                                       "first byte") for l in lines))

        # A connection that never logs in is closed after 10 seconds, though
        # the idle time is a minute.
        self.assertTrue(closed_by_peer(silent, timeout=STEP))
        self.assertGreaterEqual(time.monotonic() - silent_since, 9.5)


class Denials(PeerTestCase):
    def test_denial_is_delayed_and_read_whole(self):
        p, port = self.serve("--user", USER)
        wrong = self.connect(port)
        right = self.connect(port)
        sent = time.monotonic()
        wrong.sendall(auth_req(USER, "wrong-" + PASSWORD))
        right.sendall(auth_req(USER, PASSWORD))
        # The correct login is answered at once, the denial a second later.
        self.assertEqual(recv_record(right), (2, "ok"))
        self.assertEqual(select.select([wrong], [], [], 0)[0], [], "denied as fast as accepted")
        self.assertEqual(recv_record(wrong), (2, "denied"))
        self.assertGreaterEqual(time.monotonic() - sent, 0.95)

        # Requests sent right behind a wrong password, the right one among
        # them: the client reads its denial and then the end of the
        # connection, never a reset, and nothing behind the denial counts.
        behind = [sql_req("select 1"), sql_req("select 2") * 50, auth_req(USER, PASSWORD),
                  b"\x07" * 60000]
        socks = []
        for extra in behind:
            sock = self.connect(port)
            sock.sendall(auth_req(USER, "wrong-" + PASSWORD) + extra)
            socks.append(sock)
        for sock in socks:
            self.assertEqual(recv_record(sock), (2, "denied"))
            self.assertEqual(sock.recv(4096), b"")
        p.wait_for(lambda ls: sum(l.endswith("closed: authentication denied") for l in ls) >= 5,
                   "the denial lines")
        self.assertEqual(sum("authentication accepted" in l for l in p.lines()), 1)


class Secrets(PeerTestCase):
    @unittest.skipUnless(LINUX, "reads the server's environment in /proc")
    def test_password_leaves_the_environment(self):
        p, port = self.serve("--user", USER, env={"MSGPEER_TEST_SETTING": "kept"})
        try:
            with open("/proc/%d/environ" % p.proc.pid, "rb") as f:
                environ = f.read()
        except PermissionError:
            # The server is not dumpable: only root may read its environment.
            self.skipTest("reading the environment of a process that is not dumpable needs root")
        self.assertIn(b"MSGPEER_TEST_SETTING=kept", environ)
        self.assertNotIn(PASSWORD.encode(), environ)
        self.assertNotIn(b"MSGPEER_PASSWORD", environ)
        self.login(port, USER)


if __name__ == "__main__":
    unittest.main()
