"""The server's client threads: one that has served its client parks and
takes the next one; at most 256 stay parked, none longer than 5 s idle.

Native Linux only: threads are counted and told apart in /proc/PID/task."""

import os
import socket
import sys
import threading
import time
import unittest

from harness import (LOOPBACK, PAYLOAD, PLATFORM, SERVER_CMD, STEP, ServerTestCase, play_client,
                     recv_exact)

NATIVE_LINUX = PLATFORM == "posix" and sys.platform.startswith("linux")

MAX_PARKED = 256
BACK_TO_ONE = 8.0  # seconds after the last client by which only the accept loop is left (5 s idle)


def thread_ids(pid):
    return set(os.listdir("/proc/%d/task" % pid))


def helper_threads():
    """Threads of a sanitizer's run-time at most: ThreadSanitizer starts one
    of its own with the first client thread, and it stays."""
    try:
        with open(SERVER_CMD[0], "rb") as f:
            return 1 if b"__tsan_init" in f.read() else 0
    except OSError:
        return 0


class ThreadCounter(threading.Thread):
    """Samples a process's thread count until stopped; keeps the highest."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.highest = 0
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            try:
                self.highest = max(self.highest, len(thread_ids(self.pid)))
            except OSError:
                return
            self.done.wait(0.002)

    def finish(self):
        self.done.set()
        self.join(STEP)
        return self.highest


def hold(port, count):
    """count clients, each served (its first 4 bytes read) and then silent,
    all at once."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(STEP)
        s.connect((LOOPBACK, port))
        socks.append(s)
    for s in socks:
        assert recv_exact(s, 4) == PAYLOAD
    return socks


def release(socks):
    """Plays the rest of every held client's exchange, all together."""
    for s in socks:
        s.sendall(b"first")
    for s in socks:
        assert recv_exact(s, 24) == PAYLOAD * 6
    for s in socks:
        s.sendall(b"second")
    for s in socks:
        assert recv_exact(s, 1) == b""
        s.close()


@unittest.skipUnless(NATIVE_LINUX, "native Linux only")
class ParkedThreadsTest(ServerTestCase):
    def wait_threads(self, srv, pred, within, what):
        deadline = time.monotonic() + within
        while True:
            n = len(thread_ids(srv.proc.pid))
            if pred(n):
                return n
            if time.monotonic() > deadline:
                self.fail("%s: still %d threads after %.1f s" % (what, n, within))
            time.sleep(0.02)

    def test_many_exchanges_bound_the_threads_and_leave_one(self):
        srv, port, first = self.start_serving()
        self.assertEqual(play_client(first, b"a", b"b"), (PAYLOAD, PAYLOAD * 6, b""))
        total, in_flight = 3000, 64
        counter = ThreadCounter(srv.proc.pid)
        counter.start()
        left = [total]
        lock = threading.Lock()
        errors = []

        def client():
            while True:
                with lock:
                    if left[0] == 0:
                        return
                    left[0] -= 1
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.settimeout(STEP)
                try:
                    s.connect((LOOPBACK, port))
                    got = play_client(s, b"hello", b"bye")
                    if got != (PAYLOAD, PAYLOAD * 6, b""):
                        errors.append(got)
                except OSError as e:
                    errors.append(repr(e))
                finally:
                    s.close()

        clients = [threading.Thread(target=client) for _ in range(in_flight)]
        for t in clients:
            t.start()
        for t in clients:
            t.join(20 * STEP)
        last = time.monotonic()
        highest = counter.finish()
        self.assertFalse(any(t.is_alive() for t in clients), "a client still runs")
        self.assertEqual(errors[:5], [], srv.describe())
        self.assertLessEqual(highest, in_flight + MAX_PARKED + 1 + helper_threads())

        alone = 1 + helper_threads()
        self.wait_threads(srv, lambda n: n <= alone, BACK_TO_ONE - (time.monotonic() - last),
                          "back to the accept loop alone")
        srv.wait_for(lambda l: l.count("closesocket()") == total + 1, "every exchange's end")
        self.assertTrue(srv.alive())

    def test_waves_of_held_clients_reuse_the_parked_threads(self):
        srv, port, first = self.start_serving()
        self.assertEqual(recv_exact(first, 4), PAYLOAD)
        # 300 clients served at once, then released at once: 301 threads
        # finish together, and at most 256 of them stay.
        wave = [first] + hold(port, 299)
        release(wave)
        srv.wait_for(lambda l: l.count("closesocket()") == 300, "the first wave's ends")
        base = 1 + helper_threads()
        parked = self.wait_threads(srv, lambda n: n <= base + MAX_PARKED, STEP,
                                   "the threads beyond the cache's bound end") - base
        self.assertGreater(parked, 0, "no thread parked")

        # A smaller second wave, well within the parked threads' idle time,
        # is served entirely by them: no new thread id appears.
        before = thread_ids(srv.proc.pid)
        second = hold(port, min(100, parked))
        during = thread_ids(srv.proc.pid)
        self.assertLessEqual(during, before, "threads created for the second wave")
        release(second)
        srv.wait_for(lambda l: l.count("closesocket()") == 300 + len(second),
                     "the second wave's ends")
        self.assertLessEqual(len(thread_ids(srv.proc.pid)), base + MAX_PARKED)
        self.assertTrue(srv.alive())


if __name__ == "__main__":
    unittest.main(verbosity=2)
