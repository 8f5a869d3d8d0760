"""msgpeer serve under hostile peers: a flood of silent connections that
reopen as soon as they are closed must not hold the door shut to a client
that logs in, and connections that loop statements to their deadline must
not starve another address of the SQLite workers. The attacker comes from
127.0.0.2, the client from 127.0.0.1 (both loopback)."""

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

from peer import PASSWORD, SQLITE, UNDER_EMULATOR, PeerTestCase, auth_req, recv_record, sql_req

USER = "scott"
LINUX = sys.platform.startswith("linux") and not UNDER_EMULATOR
FLOOD = 300  # silent connections the attacker keeps open
FLOOD_SECONDS = 6.0
SLOW_SQL = ("with recursive c(x) as (select 1 union all select x + 1 from c) "
            "select count(*) from c")


class Flood:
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

    def stop(self):
        self.done.set()
        self.thread.join(timeout=30)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def log_in_once(port, src="127.0.0.1"):
    """True when a login from src is answered "ok" within 5 s."""
    s = socket.socket()
    s.settimeout(5)
    try:
        s.bind((src, 0))
        s.connect(("127.0.0.1", port))
        s.sendall(auth_req(USER, PASSWORD))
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
        p, port = self.serve("--user", USER)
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
