"""Clients served side by side, each on a thread of its own."""

import collections
import threading
import unittest

from harness import (PAYLOAD, STEP, ServerTestCase, accepted_line, exchange_lines,
                     nothing_arrives, recv_exact, recv_to_end)

CLIENTS = 40


class ConcurrencyTest(ServerTestCase):
    def test_idle_peer_does_not_delay_another_client(self):
        srv, port, idle = self.start_serving()
        idle_line = accepted_line(idle.getsockname()[1])
        self.assertEqual(recv_exact(idle, 4), PAYLOAD)
        srv.wait_for(lambda l: l == [str(port), idle_line, "send()"], "the idle peer's send()")

        busy = self.connect(srv, port)
        self.assertExchange(srv, busy, b"hello", b"world", [str(port), idle_line, "send()"])
        self.assertTrue(nothing_arrives(idle))

        # The idle peer's thread has waited all along and now goes on.
        before = srv.lines()
        idle.sendall(b"late")
        self.assertEqual(recv_exact(idle, 24), PAYLOAD * 6)
        idle.close()
        expected = before + ["read()", "late"] + ["send()"] * 6 + ["read()", "", "closesocket()"]
        srv.wait_for(lambda l: len(l) >= len(expected), "the idle peer's last lines")
        self.assertEqual(srv.lines(), expected)

    def test_dozens_of_clients_at_once(self):
        srv, port, first = self.start_serving()
        # All clients are connected and waiting at once, one server thread
        # each. They connect one after another: a burst beyond the backlog
        # of 8 would only show how slowly the kernel retries a handshake that
        # found the queue full.
        socks = [first] + [self.connect(srv, port) for _ in range(CLIENTS - 1)]
        ports = [s.getsockname()[1] for s in socks]
        start = threading.Barrier(CLIENTS)
        errors = []

        def client(i):
            sock = socks[i]
            try:
                before = recv_exact(sock, 4)
                start.wait(STEP)
                sock.sendall(b"client-%02d-first" % i)
                between = recv_exact(sock, 24)
                sock.sendall(b"client-%02d-second" % i)
                got = (before, between, recv_to_end(sock))
                if got != (PAYLOAD, PAYLOAD * 6, b""):
                    errors.append("client %d got %r" % (i, got))
            except Exception as e:  # reported below, with the server's output
                errors.append("client %d: %r" % (i, e))

        threads = [threading.Thread(target=client, args=(i,)) for i in range(CLIENTS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(4 * STEP)
        self.assertFalse(any(t.is_alive() for t in threads), "a client still runs")
        self.assertEqual(errors, [], srv.describe())
        srv.wait_for(lambda l: l.count("closesocket()") == CLIENTS, "every exchange's end")
        self.assertTrue(srv.alive())

        lines = srv.lines()
        # Lines of different clients interleave, but each arrives whole.
        expected = collections.Counter([str(port)])
        for i in range(CLIENTS):
            expected.update([accepted_line(ports[i])] +
                            exchange_lines("client-%02d-first" % i, "client-%02d-second" % i))
        self.assertEqual(collections.Counter(lines), expected)
        for i in range(CLIENTS):
            own = [accepted_line(ports[i]), "client-%02d-first" % i, "client-%02d-second" % i]
            self.assertEqual([l for l in lines if l in own], own)


if __name__ == "__main__":
    unittest.main(verbosity=2)
