"""The fixed exchange with one client: bytes on the wire, console lines."""

import string
import unittest

from harness import (PAYLOAD, ServerTestCase, accepted_line, exchange_lines, nothing_arrives,
                     recv_exact, recv_to_end)

# What the peer answers, and the text lines the server must print for it,
# as bytes. A peer's bytes are shown so that none of them can drive the
# terminal or start a line: controls, backslash and bad UTF-8 as escapes,
# well-formed UTF-8 text as it is.
ANSWERS = [
    (b"hello", b"world", b"hello", b"world"),
    (b"ab\0cd", b"\0xyz", b"ab", b""),  # a text ends at its first zero byte
    (b"abcdefgh", b"xy", b"abcdefgh", b"xy"),  # nothing left over from the first read
    (b"x" * 100, b"y", b"x" * 100, b"y"),  # a full read
    (b"q", b"r" * 100, b"q", b"r" * 100),
    (b"%s%n%d", b"%%", b"%s%n%d", b"%%"),  # printed as text, never as a format
    # A new title and a cleared screen; a forged line for a client that
    # never existed.
    (b"\x1b]0;owned\x07\x1b[2J", b"x\r\nAccepted client: 10.9.9.9:4444",
     rb"\x1b]0;owned\x07\x1b[2J", rb"x\r\nAccepted client: 10.9.9.9:4444"),
    (b"back\\slash\t", b"\\", rb"back\\slash\t", rb"\\"),
    (b"\x9b" b"2J", b"\xc2\x9b" b"2J", rb"\x9b2J", rb"\xc2\x9b2J"),  # C1, raw and encoded
    (b"\xc0\xaf", b"\xed\xa0\x80", rb"\xc0\xaf", rb"\xed\xa0\x80"),  # overlong, surrogate
    (b"\xf0\x9f\x98\x80 caf\xc3\xa9", b"\xff", b"\xf0\x9f\x98\x80 caf\xc3\xa9", rb"\xff"),
    (b"\xe9t\xe9 \x01\x7f", b" ", rb"\xe9t\xe9 \x01\x7f", b" "),  # Latin-1 is no UTF-8
    # The line separator, and a right-to-left override that would reorder
    # the line.
    (b"a\xe2\x80\xa8" b"b", b"\xe2\x80\xae" b"evil", rb"a\xe2\x80\xa8b", rb"\xe2\x80\xaeevil"),
    (b"bye", None, b"bye", b""),  # the peer closes instead of its second answer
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
        srv.wait_for(lambda l: len(l) >= len(expected), "the exchange's lines")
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
                lines += [accepted_line(cport)] + exchange_lines(text1.decode("latin-1"),
                                                                  text2.decode("latin-1"))
                srv.wait_for(lambda l: len(l) >= len(lines), "the exchange's lines")
                self.assertEqual(srv.lines(), lines)

    def test_150_bytes_at_once(self):
        srv, port, sock = self.start_serving()
        cport = sock.getsockname()[1]
        sent = (string.ascii_letters * 3).encode()[:150]
        sock.sendall(sent)  # before the server's first bytes are read
        self.assertEqual(recv_to_end(sock), PAYLOAD * 7)
        srv.wait_for(lambda l: "closesocket()" in l, "the exchange's end")
        lines = srv.lines()
        self.assertEqual(len(lines), 14, lines)
        first, second = lines[4], lines[12]
        self.assertLessEqual(len(first), 100)
        # Both reads together took all 150 bytes, in order, each its own.
        self.assertEqual((first + second).encode(), sent)
        self.assertEqual(lines, [str(port), accepted_line(cport)] + exchange_lines(first, second))

    def test_utf8_sequence_cut_by_the_read(self):
        # The first read takes 100 bytes and ends inside the euro sign: each
        # read shows its own piece of it as escapes.
        srv, port, sock = self.start_serving()
        cport = sock.getsockname()[1]
        sock.sendall(b"a" * 99 + b"\xe2\x82\xac")  # before the server's first bytes are read
        self.assertEqual(recv_to_end(sock), PAYLOAD * 7)
        expected = [str(port), accepted_line(cport)] + exchange_lines("a" * 99 + r"\xe2",
                                                                      r"\x82\xac")
        srv.wait_for(lambda l: len(l) >= len(expected), "the exchange's lines")
        self.assertEqual(srv.lines(), expected)

    def test_peer_that_closes_at_once(self):
        srv, port, sock = self.start_serving()
        cport = sock.getsockname()[1]
        sock.close()
        expected = [str(port), accepted_line(cport)] + exchange_lines("", "")
        srv.wait_for(lambda l: len(l) >= len(expected), "the exchange's lines")
        self.assertEqual(srv.lines(), expected)
        # The server lives on and serves the next client in full.
        sock = self.connect(srv, port)
        self.assertExchange(srv, sock, b"again", b"fine", expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
