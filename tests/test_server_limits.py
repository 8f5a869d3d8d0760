"""The server at the limits of its host: out of descriptors, out of threads,
a burst of connects, and a restart on the port it has just left.

Native Linux only: the limits are set with a POSIX shell's ulimit, and the
listen queue under Wine is Linux's and says nothing about Windows."""

import os
import selectors
import socket
import sys
import threading
import time
import unittest

from harness import (ERR_ADDR_IN_USE, BindLost, ERR_TOO_MANY_FILES, LOOPBACK, PAYLOAD, PLATFORM, STEP,
                     ServerTestCase, accepted_line, play_client, recv_exact, sanitized)

NATIVE_LINUX = PLATFORM == "posix" and sys.platform.startswith("linux")


def limited(*ulimits):
    """A wrapper that starts the server under the given ulimit settings."""
    script = " && ".join("ulimit %s" % u for u in ulimits) + ' && exec "$@"'
    return ["sh", "-c", script, "sh"]


def cpu_seconds(pid):
    """User and system CPU time that process pid has used so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def connect_silent(port, count):
    """count clients that connect and then say nothing."""
    socks = []
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(STEP)
        s.connect((LOOPBACK, port))
        socks.append(s)
    return socks


def outcomes(socks, timeout):
    """What each client has seen when the timeout ends: "served" (the
    server's first four bytes), "closed" (an end of stream or a reset before
    any byte) or "waiting" (nothing yet)."""
    result = {s: "waiting" for s in socks}
    sel = selectors.DefaultSelector()
    for s in socks:
        sel.register(s, selectors.EVENT_READ)
    deadline = time.monotonic() + timeout
    try:
        while sel.get_map() and time.monotonic() < deadline:
            for key, _ in sel.select(max(deadline - time.monotonic(), 0)):
                s = key.fileobj
                try:
                    got = s.recv(4, socket.MSG_PEEK)
                except ConnectionError:
                    got = b""
                if got and len(got) < 4:
                    continue  # the rest of the four bytes is on its way
                result[s] = "served" if got == PAYLOAD else ("closed" if not got else repr(got))
                sel.unregister(s)
    finally:
        sel.close()
    return result


@unittest.skipUnless(NATIVE_LINUX, "native Linux only")
class LimitsTest(ServerTestCase):
    def close_all(self, socks):
        for s in socks:
            s.close()

    def assertServesAgain(self, srv, port, within):
        """Once the held clients have gone, a new client is served in full."""
        start = time.monotonic()
        client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(client.close)
        client.settimeout(within)
        client.connect((LOOPBACK, port))
        self.assertEqual(play_client(client, b"again", b"bye"), (PAYLOAD, PAYLOAD * 6, b""),
                         srv.describe())
        self.assertLess(time.monotonic() - start, within)
        self.assertTrue(srv.alive(), srv.describe())

    def test_out_of_descriptors_pauses_the_server(self):
        # 40 descriptors, soft and hard: the server cannot raise it.
        srv, port, first = self.start_serving(wrapper=limited("-n 40"))
        start = time.monotonic()
        clients = connect_silent(port, 80)
        seen = outcomes(clients, STEP)
        self.assertNotIn("waiting", seen.values(), srv.describe())
        counts = {k: list(seen.values()).count(k) for k in ("served", "closed")}
        self.assertEqual(sum(counts.values()), 80, seen.values())
        self.assertGreater(counts["served"], 20, srv.describe())
        self.assertGreater(counts["closed"], 20, srv.describe())

        # Waiting out the shortage costs next to no CPU.
        before = cpu_seconds(srv.proc.pid)
        time.sleep(2)
        self.assertLess(cpu_seconds(srv.proc.pid) - before, 0.2)

        failure = "accept() failed: %d" % ERR_TOO_MANY_FILES
        lines = srv.lines()
        self.assertEqual(set(l for l in lines if l.startswith("accept()")), {failure})
        # When the shortage began, then about once a second.
        self.assertLessEqual(lines.count(failure), 2 + time.monotonic() - start, lines)

        # Until the held clients' threads have closed their connections, a
        # new client could still find no descriptor and be turned away.
        self.close_all(clients + [first])
        srv.wait_for(lambda l: l.count("closesocket()") > counts["served"], "the held ends")
        self.assertServesAgain(srv, port, 10.0 if sanitized() else 2.0)

    def test_out_of_threads_pauses_the_server(self):
        if sanitized():
            self.skipTest("a sanitized server cannot run under an address-space limit")
        # 8 MiB of stack for each thread, and room for about 30 of them.
        srv, port, first = self.start_serving(wrapper=limited("-s 8192", "-v 250000"))
        clients = connect_silent(port, 60)
        failure = "CreateThread() failed: 11"
        lines = srv.wait_for(lambda l: l.count(failure) >= 3, "three thread failures")
        # The accept loop alone prints these lines, each connection's
        # acceptance followed at once by its failure, if it has one.
        turned_away = set()
        for i, line in enumerate(lines):
            if line == failure:
                accepted = [l for l in lines[:i] if l.startswith("Accepted client: ")][-1]
                turned_away.add(accepted)
        by_line = {accepted_line(s.getsockname()[1]): s for s in clients}
        refused = [by_line[l] for l in turned_away]
        self.assertEqual(len(refused), len(turned_away))
        seen = outcomes(refused, STEP)
        self.assertEqual(set(seen.values()), {"closed"}, srv.describe())
        self.assertTrue(srv.alive(), srv.describe())

        self.close_all(clients + [first])
        self.assertServesAgain(srv, port, STEP)

    def test_a_burst_of_simultaneous_connects_is_served(self):
        srv, port, first = self.start_serving()
        count = 128
        results = [None] * count
        go = threading.Barrier(count)

        def client(i):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(10)
            try:
                go.wait(STEP)
                s.connect((LOOPBACK, port))
                results[i] = play_client(s, b"hello", b"bye")
            except Exception as e:  # reported below with the others
                results[i] = repr(e)
            finally:
                s.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(STEP)
        bad = [r for r in results if r != (PAYLOAD, PAYLOAD * 6, b"")]
        self.assertEqual(bad, [], "%d of %d clients not served" % (len(bad), count))
        self.assertTrue(srv.alive())

    def test_restart_right_after_a_kill_binds_at_once(self):
        srv, port, sock = self.start_serving()
        # The server closes first, so its side of the connection stays in
        # TIME_WAIT on the port.
        self.assertEqual(play_client(sock, b"hello", b"bye"), (PAYLOAD, PAYLOAD * 6, b""))
        sock.close()
        deadline = time.monotonic() + STEP
        while not in_time_wait(port) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(in_time_wait(port), "no connection in TIME_WAIT on the port")
        srv.stop()
        again = self.spawn(["-p:%d" % port, "-i:127.0.0.1"])
        try:
            client = again.connect(port)
        except BindLost:
            self.fail("the restarted server could not bind\n" + again.describe())
        self.addCleanup(client.close)
        self.assertEqual(play_client(client, b"hello", b"bye"), (PAYLOAD, PAYLOAD * 6, b""))
        self.assertFalse(again.bind_failed(), again.describe())

    def test_a_port_with_a_live_listener_is_still_refused(self):
        srv, port, sock = self.start_serving(template=("-p:{port}",))
        for address in (LOOPBACK, "0.0.0.0"):
            with self.subTest(address=address):
                status, lines, other = self.run_to_exit(["-p:%d" % port, "-i:" + address])
                self.assertEqual((status, lines),
                                 (1, [str(port), "bind() failed: %d" % ERR_ADDR_IN_USE]),
                                 other.describe())
        self.assertEqual(recv_exact(sock, 4), PAYLOAD)
        self.assertTrue(srv.alive())


def in_time_wait(port):
    """True when a TCP connection with local port port is in TIME_WAIT."""
    with open("/proc/net/tcp") as f:
        for row in f.read().splitlines()[1:]:
            fields = row.split()
            if fields[3] == "06" and int(fields[1].split(":")[1], 16) == port:
                return True
    return False


if __name__ == "__main__":
    unittest.main(verbosity=2)
