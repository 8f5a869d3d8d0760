"""msgpeer serve under hostile peers: a flood of silent connections that
reopen as soon as they are closed must not hold the door shut to a client
that logs in, nor must guessers that send wrong passwords and hold their
sockets, nor one address's logged-in connections; and connections that
loop statements to their deadline must not starve another address of the
SQLite workers. The attacker comes from 127.0.0.2 (guessers from .2 to .5),
the client from 127.0.0.1 or .6 (all loopback)."""

import collections
import os
import resource
import selectors
import socket
import sqlite3
import sys
import tempfile
import threading
import time
import unittest

from peer import (AUTH_RES, PASSWORD, SQLITE, STEP, UNDER_EMULATOR, PeerTestCase, auth_req,
                  closed_by_peer, recv_record, sql_req, text_of)

USER = "scott"
LINUX = sys.platform.startswith("linux") and not UNDER_EMULATOR
FLOOD = 300  # silent connections the attacker keeps open
FLOOD_SECONDS = 6.0
SLOW_SQL = ("with recursive c(x) as (select 1 union all select x + 1 from c) "
            "select count(*) from c")


class Pumped:
    """Connections pumped on a thread of their own (self.thread, through
    self.sel) until stop(), which closes them all."""

    def stop(self):
        self.done.set()
        self.thread.join(timeout=30)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


class Flood(Pumped):
    """FLOOD silent connections from src, each reopened as soon as the
    server closes it, on a thread of its own until stop()."""

    def __init__(self, port, src):
        self.port, self.src = port, src
        self.sel = selectors.DefaultSelector()
        self.opened = 0
        self.done = threading.Event()
        for _ in range(FLOOD):
            self.open()
        self.thread = threading.Thread(target=self.pump)
        self.thread.start()

    def open(self):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.bind((self.src, 0))
            s.connect(("127.0.0.1", self.port))
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            return
        self.sel.register(s, selectors.EVENT_READ)
        self.opened += 1

    def pump(self):
        while not self.done.is_set():
            for key, _ in self.sel.select(0.05):
                s = key.fileobj
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self.sel.unregister(s)
                    s.close()
                    self.open()


# Linux: a socket bound to an address takes its port only as it connects, so
# that thousands of short connections from one address do not run out of
# ports to bind while the earlier ones wait out their TIME_WAIT.
IP_BIND_ADDRESS_NO_PORT = getattr(socket, "IP_BIND_ADDRESS_NO_PORT", 24)


def bound_socket(src):
    s = socket.socket()
    if sys.platform.startswith("linux"):
        s.setsockopt(socket.IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, 1)
    s.bind((src, 0))
    return s


def log_in_once(port, src="127.0.0.1", record=None):
    """True when a login from src (record, or USER's) is answered "ok"
    within 5 s."""
    s = bound_socket(src)
    s.settimeout(5)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(record or auth_req(USER, PASSWORD))
        return recv_record(s) == (2, "ok")
    except (OSError, ConnectionError, AssertionError):
        return False
    finally:
        s.close()


@unittest.skipUnless(LINUX, "binds to 127.0.0.2, and needs connections taken faster than Wine "
                     "takes them")
class DoorFlood(PeerTestCase):
    def flooded_logins(self, port, attacker):
        flood = Flood(port, attacker)
        try:
            time.sleep(0.5)
            ok = tries = 0
            until = time.monotonic() + FLOOD_SECONDS
            while time.monotonic() < until:
                tries += 1
                ok += log_in_once(port)
            return ok, tries, flood.opened
        finally:
            flood.stop()

    def test_flood_from_another_address(self):
        # The attacker may hold every place for a login (no cap of its
        # address is what saves the client here): the oldest silent one
        # makes room for each newcomer, and a login outpaces the flood.
        p, port = self.serve("--user", USER, "--max-per-address", "1000")
        ok, tries, opened = self.flooded_logins(port, "127.0.0.2")
        self.assertGreater(opened, FLOOD * 2, "the flood never reopened")
        self.assertGreaterEqual(ok, tries * 0.9, "%d of %d logins" % (ok, tries))
        self.assertTrue(any(l.endswith(" closed: no login yet, its place given to a newer "
                                       "connection") for l in p.lines()))
        self.assertTrue(p.alive())

    def test_flood_from_the_same_address(self):
        # Both on one address, with the defaults: the client competes for
        # that address's places with the flood, and still gets in mostly.
        p, port = self.serve("--user", USER)
        ok, tries, opened = self.flooded_logins(port, "127.0.0.1")
        self.assertGreater(opened, FLOOD * 2, "the flood never reopened")
        self.assertGreaterEqual(ok, tries * 0.5, "%d of %d logins" % (ok, tries))
        self.assertTrue(p.alive())


GUESSERS = ["127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"]
GUESSES_EACH = 64  # connections that each guessing address keeps open
CLIENT = "127.0.0.6"
DENIALS_PER_ADDRESS = 8  # the most denials one address gets in a second


class Guessers(Pumped):
    """GUESSES_EACH connections from each address of GUESSERS, each sending
    `first` (a login) as it connects; with `then`, that follows once the
    first answer came (a guess on a logged-in connection). A connection is
    held once denied, or closed at once with close_on_denial, and each one
    that ends is opened again at once, on a thread of its own until stop().
    The time of every denial is kept by address."""

    def __init__(self, port, first, then=None, close_on_denial=False):
        self.port, self.first, self.then = port, first, then
        self.close_on_denial = close_on_denial
        self.sel = selectors.DefaultSelector()
        self.denials = {src: [] for src in GUESSERS}
        self.opened = 0
        self.done = threading.Event()
        for src in GUESSERS:
            for _ in range(GUESSES_EACH):
                self.open(src)
        self.thread = threading.Thread(target=self.pump)
        self.thread.start()

    def open(self, src):
        s = bound_socket(src)
        s.settimeout(2)
        try:
            s.connect(("127.0.0.1", self.port))
            s.sendall(self.first)
        except OSError:
            s.close()
            return
        s.setblocking(False)
        # Its address, what it has read of a record, and whether it guessed.
        self.sel.register(s, selectors.EVENT_READ, [src, b"", self.then is None])
        self.opened += 1

    def pump(self):
        while not self.done.is_set():
            for key, _ in self.sel.select(0.05):
                s, state = key.fileobj, key.data
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                ended = not data
                state[1] += data
                while len(state[1]) >= AUTH_RES.size:
                    rec, state[1] = state[1][:AUTH_RES.size], state[1][AUTH_RES.size:]
                    if text_of(AUTH_RES.unpack(rec)[2]) == b"denied":
                        self.denials[state[0]].append(time.monotonic())
                        ended = ended or self.close_on_denial
                    elif not state[2]:
                        state[2] = True
                        try:
                            s.send(self.then)
                        except OSError:
                            ended = True
                if ended:
                    self.sel.unregister(s)
                    s.close()
                    self.open(state[0])



def most_in_a_second(times):
    most, j = 0, 0
    for i in range(len(times)):
        while times[i] - times[j] >= 1.0:
            j += 1
        most = max(most, i - j + 1)
    return most


def logins_among_guessers(port, right, first, then=None, close_on_denial=False):
    """A client on CLIENT logs in (right) again and again for FLOOD_SECONDS
    while Guessers send `first` (and `then`); returns (logins that got in,
    tries, the guessers, the seconds they ran)."""
    guessers = Guessers(port, first, then, close_on_denial)
    started = time.monotonic()
    try:
        time.sleep(1.0)  # every guess is in
        ok = tries = 0
        until = time.monotonic() + FLOOD_SECONDS
        while time.monotonic() < until:
            tries += 1
            ok += log_in_once(port, CLIENT, right)
            time.sleep(0.01)  # a client's pace, not a flood of its own
        return ok, tries, guessers, time.monotonic() - started
    finally:
        guessers.stop()


def assert_guesses_bounded(case, guessers, seconds):
    """Each guessing address got denials, and no more than its bound: in
    all, and in any second (each second's denials go out together, a second
    after the last: the client may see two or three such batches within a
    second of its own clock on a loaded machine)."""
    for src, times in guessers.denials.items():
        case.assertGreater(len(times), 0, "%s was never answered" % src)
        case.assertLessEqual(most_in_a_second(times), 3 * DENIALS_PER_ADDRESS, (src, len(times)))
        case.assertLessEqual(len(times), DENIALS_PER_ADDRESS * (seconds + 2), src)


@unittest.skipUnless(LINUX, "binds to 127.0.0.2 to .6")
class GuessFlood(PeerTestCase):
    def test_wrong_passwords_held_open_leave_the_door_open(self):
        # Four addresses keep 64 connections each that sent a wrong password
        # and hold their sockets; a client on a fifth address still gets in
        # (at least 95% of its logins, each within 5 s), and each guessing
        # address is held to its denials a second.
        p, port = self.serve("--user", USER, "--quiet")
        ok, tries, guessers, seconds = logins_among_guessers(
            port, auth_req(USER, PASSWORD), auth_req(USER, "wrong-" + PASSWORD))
        self.assertGreaterEqual(tries, 10)
        self.assertGreaterEqual(ok, tries * 0.95, "%d of %d logins" % (ok, tries))
        assert_guesses_bounded(self, guessers, seconds)
        self.assertTrue(p.alive())

    def test_held_logins_wait_in_a_bounded_queue_and_leave_with_their_clients(self):
        p, port = self.serve("--user", USER, "--login-queue-per-address", "2")

        def send_from(record):
            s = socket.socket()
            self.addCleanup(s.close)
            s.settimeout(30)
            s.bind(("127.0.0.2", 0))
            s.connect(("127.0.0.1", port))
            s.sendall(record)
            return s

        # Eight wrong passwords, checked at once: their address's next logins
        # wait for a second.
        wrong = [send_from(auth_req(USER, "wrong-" + PASSWORD)) for _ in range(8)]
        held_since = time.monotonic()  # the second begins no earlier
        time.sleep(0.3)
        # The queue of that address has room for two: the third is closed
        # unchecked, without an answer; the first, whose client goes, leaves
        # the queue unchecked; the second is let in once the second is over.
        first, second = (send_from(auth_req(USER, PASSWORD)) for _ in range(2))
        third = send_from(auth_req(USER, PASSWORD))
        self.assertTrue(closed_by_peer(third))
        first.close()
        if time.monotonic() - held_since > 0.8:
            self.skipTest("the machine took too long to act within the second")
        self.assertEqual(recv_record(second), (2, "ok"))
        self.assertGreaterEqual(time.monotonic() - held_since, 0.5)
        for sock in wrong:
            self.assertEqual(recv_record(sock), (2, "denied"))
        lines = p.wait_for(lambda ls: (any(" not checked: " in l for l in ls) and
                                       any("authentication accepted" in l for l in ls) and
                                       any(l.endswith(" closed: the peer closed") for l in ls)),
                           "the refusal, the first's close and the second's login")
        self.assertTrue(any(l.endswith(" not checked: 2 logins from its address wait for their "
                                       "check, the most --login-queue-per-address allows")
                            for l in lines), lines)
        self.assertEqual(sum("authentication accepted" in l for l in lines), 1)

    def test_one_address_holds_at_most_its_open_cap(self):
        # Scaled down from the default 1,000 of 10,000: one address's
        # logged-in connections, however many, leave room for others.
        p, port = self.serve("--user", USER, "--quiet", "--max-open-per-address", "50",
                             "--max-connections", "200")
        held, ins = [], 0
        try:
            for _ in range(200):
                s = socket.socket()
                held.append(s)
                s.settimeout(10)
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(auth_req(USER, PASSWORD))
            for s in held:
                try:
                    answer = recv_record(s)
                except ConnectionResetError:  # turned away before its login was read
                    answer = (None, b"")
                ins += answer == (2, "ok")
                self.assertIn(answer, [(2, "ok"), (None, b"")])
            self.assertEqual(ins, 50)
            sock = self.login(port, USER)
            self.assertEqual(self.ask(sock, "select 1"), "ok")
            lines = p.wait_for(lambda ls: any("--max-open-per-address" in l for l in ls),
                               "the turned-away line")
            self.assertTrue(any(l.endswith(" turned away: 50 connections open from its address, "
                                           "the most --max-open-per-address allows") or
                                "the most --max-open-per-address allows (and " in l
                                for l in lines), lines)
            # One of the address's own leaves: one more of it comes in.
            next(s for s in held if not closed_by_peer(s, timeout=0.01)).close()
            self.assertTrue(log_in_once(port, "127.0.0.2"))
        finally:
            for s in held:
                s.close()
        self.assertTrue(p.alive())

    def test_a_connection_answered_before_its_login_is_closed_for_a_newcomer(self):
        # The peer sends an SQL request on its oldest connection, holds it
        # open, and opens another, as fast as it can: the one whose refusal
        # is being sent is the one the door closes for the newcomer, and it
        # must close then, not stay open for its drain uncounted, past
        # every cap (before: some 1,800 descriptors held beyond the caps of
        # 6 and 8 within 6 seconds).
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        p, port = self.serve("--user", USER, "--quiet", "--max-per-address", "4",
                             "--max-open-per-address", "6", "--max-connections", "8")
        base = threads_and_descriptors(p.proc.pid)[1]

        def connect():
            s = bound_socket("127.0.0.2")
            s.settimeout(STEP)
            s.connect(("127.0.0.1", port))
            return s

        line = collections.deque(connect() for _ in range(4))
        held, peak, rounds = collections.deque(), 0, 0
        try:
            until = time.monotonic() + 4
            while time.monotonic() < until and len(held) < hard // 2 - 100:
                old = line.popleft()
                try:
                    old.sendall(sql_req("select 1"))
                except OSError:
                    pass
                held.append(old)  # held open: its drain would last 2 s
                try:
                    line.append(connect())
                except OSError:
                    pass
                rounds += 1
                if rounds % 20 == 0:
                    peak = max(peak, threads_and_descriptors(p.proc.pid)[1] - base)
        finally:
            for s in list(held) + list(line):
                s.close()
        self.assertGreater(rounds, 200)
        # The caps, the connections accepted and not yet seen by the loop,
        # and a margin for a loaded machine.
        self.assertLess(peak, 400, "%d descriptors beyond the idle count, %d rounds"
                        % (peak, rounds))
        self.assertTrue(p.alive())


def threads_and_descriptors(pid):
    with open("/proc/%d/status" % pid) as f:
        threads = next(int(l.split()[1]) for l in f if l.startswith("Threads:"))
    return threads, len(os.listdir("/proc/%d/fd" % pid))


@unittest.skipUnless(LINUX, "counts the server's threads and descriptors in /proc")
class Held(PeerTestCase):
    def test_thousands_of_idle_clients_hold_no_thread(self):
        count = 3000
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < count + 200:
            self.skipTest("a descriptor limit of %d" % hard)
        if soft < count + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (count + 200, hard))
        # All from one address: more than one address may hold by default.
        p, port = self.serve("--user", USER, "--max-open-per-address", str(count + 10))
        # Without a backend: the loop's thread and the accepting one, and a
        # sanitizer's own thread when there is one.
        most_threads = 3
        self.login(port, USER).close()
        p.wait_for(lambda ls: any(" closed: " in l for l in ls), "the first close")
        before = threads_and_descriptors(p.proc.pid)[1]
        held = []
        try:
            for _ in range(count):
                held.append(self.login(port, USER))
            threads, descriptors = threads_and_descriptors(p.proc.pid)
            self.assertLessEqual(threads, most_threads)
            self.assertGreaterEqual(descriptors, before + count)
            self.assertEqual(self.ask(held[-1], "select 1"), "ok")
            self.assertEqual(self.ask(held[0], "select 1"), "ok")
        finally:
            for sock in held:
                sock.close()
        # Every descriptor comes back once the clients have gone.
        deadline = time.monotonic() + 30
        while threads_and_descriptors(p.proc.pid)[1] > before and time.monotonic() < deadline:
            time.sleep(0.1)
        threads, descriptors = threads_and_descriptors(p.proc.pid)
        self.assertLessEqual(threads, most_threads)
        self.assertEqual(descriptors, before)
        self.assertTrue(p.alive())


@unittest.skipUnless(LINUX and SQLITE, "binds to 127.0.0.2, and needs --sqlite")
class WorkerShares(PeerTestCase):
    def test_an_address_that_loops_slow_statements_starves_no_other(self):
        folder = tempfile.mkdtemp()
        db = os.path.join(folder, "t.db")
        sqlite3.connect(db).close()
        p, port = self.serve("--user", USER, "--sqlite", db, "--workers", "2")
        done = threading.Event()

        def loop_slow():
            s = socket.socket()
            s.settimeout(30)
            try:
                s.bind(("127.0.0.2", 0))
                s.connect(("127.0.0.1", port))
                s.sendall(auth_req(USER, PASSWORD))
                recv_record(s)
                while not done.is_set():
                    s.sendall(sql_req(SLOW_SQL))
                    recv_record(s)
            except (OSError, ConnectionError, AssertionError):
                pass
            finally:
                s.close()

        hogs = [threading.Thread(target=loop_slow) for _ in range(10)]
        for t in hogs:
            t.start()
        try:
            time.sleep(1.5)
            sock = self.login(port, USER)
            sock.settimeout(30)
            times = []
            for _ in range(10):
                started = time.monotonic()
                sock.sendall(sql_req("select 1"))
                answer = recv_record(sock)
                took = time.monotonic() - started
                times.append((answer, round(took, 1)))
            good = [a for a, took in times if a == (4, "1") and took <= 6]
            self.assertGreaterEqual(len(good), 9, times)
        finally:
            done.set()
            p.stop()
            for t in hogs:
                t.join(timeout=30)
            for name in os.listdir(folder):
                os.unlink(os.path.join(folder, name))
            os.rmdir(folder)


if __name__ == "__main__":
    unittest.main()
