"""The listener: bind failures, accept failures, peers that reset early."""

import collections
import os
import socket
import unittest

from harness import (ERR_ADDR_IN_USE, ERR_ADDR_NOT_AVAILABLE, LOOPBACK,
                     PAYLOAD, PLATFORM, STEP, ServerTestCase, accepted_line, exchange_lines,
                     free_port, play_client, recv_exact, reset_close)
from serverproc import load_until_exit

# An address of TEST-NET-1, which no host owns; it is only ever a bind target.
FOREIGN_ADDRESS = "192.0.2.1"

# A library that, preloaded, makes accept fail with EINVAL after a number of
# calls (Linux builds).
ACCEPT_FAILS_LIB = os.environ.get("ACCEPT_FAILS_LIB")


class ListenerTest(ServerTestCase):
    def test_bind_fails_when_the_port_is_held(self):
        for address in (LOOPBACK, "0.0.0.0"):
            with self.subTest(address=address):
                holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                self.addCleanup(holder.close)
                holder.bind((address, 0))
                holder.listen(1)
                port = holder.getsockname()[1]
                status, lines, srv = self.run_to_exit(["-p:%d" % port, "-i:" + address])
                failure = "bind() failed: %d" % ERR_ADDR_IN_USE
                self.assertEqual((status, lines), (1, [str(port), failure]), srv.describe())
                holder.close()

    def test_bind_fails_for_an_address_the_host_does_not_own(self):
        port = free_port()
        status, lines, srv = self.run_to_exit(["-p:%d" % port, "-i:" + FOREIGN_ADDRESS])
        failure = "bind() failed: %d" % ERR_ADDR_NOT_AVAILABLE
        self.assertEqual((status, lines), (1, [str(port), failure]), srv.describe())

    def test_a_low_soft_descriptor_limit_does_not_cap_the_clients(self):
        if PLATFORM != "posix":
            self.skipTest("the descriptor limit is set through a POSIX shell")
        held = 40
        # Only the soft limit is lowered: the server takes what the hard one allows.
        limit = ["sh", "-c", 'ulimit -Sn 16 && exec "$@"', "sh"]
        srv, port, sock = self.start_serving(wrapper=limit)
        with open("/proc/%d/limits" % srv.proc.pid) as f:
            hard = int(f.read().split("Max open files")[1].split()[1])
        if hard < held + 16:
            self.skipTest("the hard descriptor limit is too low")
        silent = []
        for _ in range(held):
            peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            peer.settimeout(STEP)
            self.addCleanup(peer.close)
            peer.connect((LOOPBACK, port))
            silent.append(accepted_line(peer.getsockname()[1]))
            srv.wait_for(lambda l, a=silent[-1]: a in l, "the silent client's line")
        self.assertEqual(play_client(sock, b"hello", b"world"), (PAYLOAD, PAYLOAD * 6, b""))
        self.assertTrue(srv.alive())
        self.assertFalse([l for l in srv.lines() if l.startswith("accept() failed")])

    def test_peers_that_reset_before_they_are_served(self):
        srv, port, sock = self.start_serving()
        early = []
        for _ in range(10):
            peer = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            peer.settimeout(STEP)
            peer.connect((LOOPBACK, port))
            early.append(accepted_line(peer.getsockname()[1]))
            reset_close(peer)
        # The server lives on and serves a client in full.
        self.assertEqual(play_client(sock, b"hello", b"world"), (PAYLOAD, PAYLOAD * 6, b""))
        # The early peers connected after this client, so the listener may
        # still take one of them later: judge the console as it stood when
        # every connection accepted so far had ended.
        lines = srv.wait_for(
            lambda l: l.count("closesocket()") == sum(x.startswith("Accepted") for x in l),
            "every accepted connection's end")
        self.assertTrue(srv.alive())
        client = accepted_line(sock.getsockname()[1])
        served = [str(port), client] + exchange_lines("hello", "world")
        # An early peer that was accepted after all got the whole exchange
        # with two empty texts; one that the listener passed over left no line.
        taken = [l for l in lines if l in early]
        self.assertEqual(len(set(taken)), len(taken))
        expected = collections.Counter(served)
        for line in taken:
            expected.update([line] + exchange_lines("", ""))
        self.assertEqual(collections.Counter(lines), expected)
        self.assertEqual([l for l in lines if l in (client, "hello", "world")],
                         [client, "hello", "world"])

    @unittest.skipUnless(ACCEPT_FAILS_LIB, "no library to preload that breaks the listener "
                         "(built on Linux alone)")
    def test_a_listener_that_breaks_under_load_ends_the_server(self):
        # accept fails for good from its 40th call on, while clients are in
        # the middle of their exchange and more keep coming: the server says
        # so and ends with status 0, every line whole, and nothing on
        # standard error (where a sanitizer reports).
        after = 40
        wrapper = ["env", "LD_PRELOAD=" + ACCEPT_FAILS_LIB, "ACCEPT_FAILS_AFTER=%d" % after,
                   "ASAN_OPTIONS=%s:verify_asan_link_order=0" % os.environ.get("ASAN_OPTIONS", "")]
        srv, port, first = self.start_serving(wrapper=wrapper)
        self.assertEqual(recv_exact(first, 4), PAYLOAD)
        held = []
        for _ in range(10):
            sock = socket.create_connection((LOOPBACK, port), timeout=STEP)
            self.addCleanup(sock.close)
            self.assertEqual(recv_exact(sock, 4), PAYLOAD)
            held.append(sock)
        # Four more clients at a time, until the server ends under them.
        status = load_until_exit(srv, port,
                                 [lambda sock: play_client(sock, b"hello", b"world")] * 4)
        lines = srv.lines()
        self.assertEqual(status, 0, srv.describe())
        self.assertIn("accept() failed: 22", lines)
        self.assertEqual(sum(l.startswith("Accepted client: ") for l in lines), after)
        self.assertFalse([l for l in lines if l.endswith("<no line end>")], srv.describe())


if __name__ == "__main__":
    unittest.main(verbosity=2)
