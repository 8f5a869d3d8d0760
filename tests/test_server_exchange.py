"""The fixed exchange with one client: bytes on the wire, console lines."""

import string
import unittest

from harness import (PAYLOAD, ServerTestCase, accepted_line, exchange_lines, nothing_arrives,
                     recv_exact, recv_to_end)

# What the peer answers, and the text lines the server must print for it.
ANSWERS = [
    (b"hello", b"world", "hello", "world"),
    (b"ab\0cd", b"\0xyz", "ab", ""),  # a text ends at its first zero byte
    (b"abcdefgh", b"xy", "abcdefgh", "xy"),  # nothing left over from the first read
    (b"x" * 100, b"y", "x" * 100, "y"),  # a full read
    (b"q", b"r" * 100, "q", "r" * 100),
    (b"\xe9t\xe9 \x01\x7f", b" ", "\xe9t\xe9 \x01\x7f", " "),  # bytes pass as they are
    (b"%s%n%d", b"%%", "%s%n%d", "%%"),  # printed as text, never as a format
    (b"bye", None, "bye", ""),  # the peer closes instead of its second answer
]


class ExchangeTest(ServerTestCase):
    def test_bytes_on_the_wire_and_console_lines(self):
        srv, port, sock = self.start_serving()
        cport = sock.getsockname()[1]
        self.assertEqual(recv_exact(sock, 4), PAYLOAD)
        self.assertTrue(nothing_arrives(sock), "more than 4 bytes before the first read")
        sock.sendall(b"hello")
        self.assertEqual(recv_exact(sock, 24), PAYLOAD * 6)
        self.assertTrue(nothing_arrives(sock), "more than 24 bytes between the reads")
        sock.sendall(b"world")
        self.assertEqual(recv_to_end(sock), b"")
        expected = [str(port), accepted_line(cport)] + exchange_lines("hello", "world")
        # Each line must have reached the pipe while the server still runs.
        srv.wait_lines(lambda l: len(l) >= len(expected), "the exchange's lines")
        self.assertEqual(srv.lines(), expected)

    def test_read_texts(self):
        srv, port, sock = self.start_serving()
        lines = [str(port)]
        for first, second, text1, text2 in ANSWERS:
            with self.subTest(first=first, second=second):
                if sock is None:
                    sock = self.connect(srv, port)
                cport = sock.getsockname()[1]
                self.assertEqual(recv_exact(sock, 4), PAYLOAD)
                sock.sendall(first)
                self.assertEqual(recv_exact(sock, 24), PAYLOAD * 6)
                if second is not None:
                    sock.sendall(second)
                    self.assertEqual(recv_to_end(sock), b"")
                sock.close()
                sock = None
                lines += [accepted_line(cport)] + exchange_lines(text1, text2)
                srv.wait_lines(lambda l: len(l) >= len(lines), "the exchange's lines")
                self.assertEqual(srv.lines(), lines)

    def test_150_bytes_at_once(self):
        srv, port, sock = self.start_serving()
        cport = sock.getsockname()[1]
        sent = (string.ascii_letters * 3).encode()[:150]
        sock.sendall(sent)  # before the server's first bytes are read
        self.assertEqual(recv_to_end(sock), PAYLOAD * 7)
        srv.wait_lines(lambda l: "closesocket()" in l, "the exchange's end")
        lines = srv.lines()
        self.assertEqual(len(lines), 14, lines)
        first, second = lines[4], lines[12]
        self.assertLessEqual(len(first), 100)
        # Both reads together took all 150 bytes, in order, each its own.
        self.assertEqual((first + second).encode(), sent)
        self.assertEqual(lines, [str(port), accepted_line(cport)] + exchange_lines(first, second))

    def test_peer_that_closes_at_once(self):
        srv, port, sock = self.start_serving()
        cport = sock.getsockname()[1]
        sock.close()
        expected = [str(port), accepted_line(cport)] + exchange_lines("", "")
        srv.wait_lines(lambda l: len(l) >= len(expected), "the exchange's lines")
        self.assertEqual(srv.lines(), expected)
        # The server lives on and serves the next client in full.
        sock = self.connect(srv, port)
        self.assertExchange(srv, sock, b"again", b"fine", expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
