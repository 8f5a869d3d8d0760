"""The server's command line: option lines, usage text, the port and address
it ends up listening on."""

import collections
import os
import socket
import tempfile
import time
import unittest

from harness import (LOOPBACK, PAYLOAD, PLATFORM, STEP, USAGE, USAGE_BYTES, BindLost,
                     ServerTestCase, accepted_line, exchange_lines, free_port, listeners_of,
                     play_client, port_is_free, recv_exact, reset_close)

LONG_127 = "1" * 127  # fits the address text, but is no address
LONG_128 = "1" * 128  # does not fit

# Refused while the command line is read: the lines of the options before
# the refused one, then the usage text; nothing behind it is read.
REFUSED_BY_PARSER = [
    (["-x"], []),
    (["-h"], []),
    (["-?"], []),
    (["-"], []),
    (["/"], []),
    (["--p:80"], []),
    (["-p"], []),  # no value text at all
    (["/P"], []),
    (["-x", "-p:80"], []),
    (["-p:80", "-x", "-p:90"], ["80"]),
    (["-o", "abc", "-p:1", "/h"], ["1"]),
    (["-i:" + LONG_128, "-p:7"], []),
    (["-p:7", "-i:" + LONG_128], ["7"]),
]

# Refused at start-up, once the whole command line has been read and the
# listening socket exists: every -p line, then the usage text.
REFUSED_AT_STARTUP = [
    (["-i"], []),
    (["-i:"], []),
    (["-i:255.255.255.255"], []),
    (["-i:999.1.1.1"], []),
    (["-i:abc"], []),
    (["-i", "-p:7"], ["7"]),
    (["-i:" + LONG_127, "-p:7"], ["7"]),
    (["-i:127.0.0.1", "-i:999.1.1.1"], []),  # the last address counts
]

# Options placed before "-p:<port> -i:127.0.0.1", and the lines they print.
ACCEPTED_OPTIONS = [
    ([], []),
    (["-p:80", "-p:81"], ["80", "81"]),
    (["/P:80"], ["80"]),
    (["-p8080"], ["80"]),  # the value text starts at the fourth character
    (["-p80"], ["0"]),
    (["-port:80"], ["0"]),
    (["-p:"], ["0"]),
    (["-p:x"], ["0"]),
    (["-p:80x"], ["80"]),
    (["-p: +42"], ["42"]),
    (["-p:-1"], ["-1"]),
    (["-p:65536"], ["65536"]),
    (["-p:2147483647"], ["2147483647"]),
    (["-p:2147483648"], ["2147483647"]),
    (["-p:99999999999"], ["2147483647"]),
    (["-p:" + "9" * 40], ["2147483647"]),
    (["-p:-2147483648"], ["-2147483648"]),
    (["-p:-99999999999"], ["-2147483648"]),
    (["-o"], []),
    (["-O"], []),
    (["/o"], []),
    (["-oxyz"], []),
    (["8080", "abc", ""], []),
    (["-i:999.1.1.1"], []),  # a later -i replaces the address
]

# Full argument lists and the address the listener must hold.
INTERFACES = [
    (["-p:{port}", "-i:127.0.0.1"], "127.0.0.1"),
    (["-p:{port}", "-I:127.0.0.1"], "127.0.0.1"),
    (["-p:{port}", "/i=127.0.0.1"], "127.0.0.1"),  # the third character is not looked at
    (["-p:{port}", "-i:127.0.0.1", "-i"], "127.0.0.1"),
    (["-p:{port}", "-i:127.0.0.1", "-i:"], "127.0.0.1"),
    (["-p:{port}", "-i:0.0.0.0"], "0.0.0.0"),
    (["-p:{port}"], "0.0.0.0"),
]

# Port numbers whose low 16 bits are 0: the system picks the port.
SYSTEM_CHOSEN = [("-p:0", "0"), ("-p:65536", "65536"), ("-p:-2147483648", "-2147483648")]

# Port numbers whose low 16 bits are 65535.
HIGHEST_PORT = [("-p:-1", "-1"), ("-p:131071", "131071"), ("-p:99999999999", "2147483647")]


class CommandLineTest(ServerTestCase):
    def assertUsage(self, args, lines_before):
        status, lines, srv = self.run_to_exit(args)
        self.assertEqual((status, lines), (1, lines_before + USAGE), srv.describe())
        if PLATFORM == "posix":
            expected = b"".join(l.encode() + b"\n" for l in lines_before) + USAGE_BYTES
            self.assertEqual(srv.out(), expected)

    def test_refused_by_the_parser(self):
        for args, lines_before in REFUSED_BY_PARSER:
            with self.subTest(args=args):
                self.assertUsage(args, lines_before)

    def test_refused_at_startup(self):
        for args, lines_before in REFUSED_AT_STARTUP:
            with self.subTest(args=args):
                self.assertUsage(args, lines_before)

    def test_accepted_options_print_their_lines_and_serve(self):
        for args, lines in ACCEPTED_OPTIONS:
            with self.subTest(args=args):
                srv, port, sock = self.start_serving(args + ["-p:{port}", "-i:127.0.0.1"])
                self.assertExchange(srv, sock, b"hello", b"world", lines + [str(port)])
                srv.stop()

    def test_interface_options(self):
        for template, address in INTERFACES:
            with self.subTest(args=template):
                srv, port, sock = self.start_serving(template)
                held = listeners_of(srv.proc.pid)
                if held or PLATFORM == "posix":
                    self.assertEqual(held, [(address, port)])
                self.assertExchange(srv, sock, b"hello", b"world", [str(port)])
                srv.stop()

    def test_wildcards_are_passed_on_as_typed(self):
        # Expanded, "*" would become the file name "-x" and be refused.
        with tempfile.TemporaryDirectory() as cwd:
            open(os.path.join(cwd, "-x"), "w").close()
            srv, port, sock = self.start_serving(["*", "-p:{port}", "-i:127.0.0.1"], cwd=cwd)
            self.assertExchange(srv, sock, b"hello", b"world", [str(port)])
            srv.stop()

    def test_port_chosen_by_the_system(self):
        if PLATFORM != "posix":
            self.skipTest("the port is found through the server's own descriptors")
        for option, line in SYSTEM_CHOSEN:
            with self.subTest(option=option):
                srv = self.spawn([option, "-i:127.0.0.1"])
                deadline = time.monotonic() + STEP
                held = []
                while not held and srv.alive() and time.monotonic() < deadline:
                    time.sleep(0.05)
                    held = listeners_of(srv.proc.pid)
                self.assertEqual(len(held), 1, srv.describe())
                address, port = held[0]
                self.assertEqual(address, LOOPBACK)
                self.assertNotEqual(port, 0)
                sock = self.connect(srv, port)
                self.assertExchange(srv, sock, b"hello", b"world", [line])
                srv.stop()

    def serve_fixed_port(self, args, address, port):
        """Starts a server that binds a fixed port; skips when another process
        holds that port the whole time."""
        for _ in range(5):
            if port_is_free(address, port):
                srv = self.spawn(args)
                try:
                    return srv, srv.connect(port)
                except BindLost:
                    srv.stop()
            time.sleep(2)
        self.skipTest("port %d stays taken by another process" % port)

    def assertServesFixedPort(self, args, address, port, lines_before):
        srv, sock = self.serve_fixed_port(args, address, port)
        held = listeners_of(srv.proc.pid)
        if held or PLATFORM == "posix":
            self.assertEqual(held, [(address, port)])
        mine = accepted_line(sock.getsockname()[1])
        self.assertEqual(recv_exact(sock, 4), b"test")
        reset_close(sock)  # leaves nothing in TIME_WAIT on the fixed port
        # A test run beside this one may knock on the same fixed port and
        # leave at once: every client that was accepted gets the exchange
        # with two empty texts, and the lines of clients may interleave.
        count = lambda l: sum(x.startswith("Accepted client: ") for x in l)
        lines = srv.wait_for(lambda l: mine in l and l.count("closesocket()") == count(l),
                               "the end of every exchange")
        self.assertEqual(lines[:len(lines_before)], lines_before)
        expected = collections.Counter(lines_before)
        for _ in range(count(lines)):
            expected.update(exchange_lines("", ""))
        others = [l for l in lines if not l.startswith("Accepted client: ")]
        self.assertEqual(collections.Counter(others), expected)
        srv.stop()

    def test_port_from_the_low_16_bits(self):
        for option, line in HIGHEST_PORT:
            with self.subTest(option=option):
                self.assertServesFixedPort([option, "-i:127.0.0.1"], LOOPBACK, 65535, [line])

    def test_defaults_every_address_port_5150(self):
        self.assertServesFixedPort([], "0.0.0.0", 5150, [])


class ClosedStandardStreams(ServerTestCase):
    """Started with standard streams closed (`server >&-`), the server puts
    /dev/null in their place before it makes its listener, which would
    otherwise take descriptor 1 and get the console lines: the first
    client's line killed the server with SIGPIPE."""

    def test_serves_with_closed_streams(self):
        if PLATFORM != "posix" or not os.path.isdir("/proc/self/fd"):
            self.skipTest("the server's descriptors are looked at in /proc")
        for closed in ([1], [0, 1, 2]):
            with self.subTest(closed=closed):
                redirect = " ".join("%d>&-" % fd for fd in closed)
                port = free_port()
                srv = self.spawn(["-p:%d" % port, "-i:127.0.0.1"],
                                 wrapper=("sh", "-c", 'exec "$@" ' + redirect, "sh"))
                srv._wait_listening(port, time.monotonic() + STEP)
                self.assertEqual(listeners_of(srv.proc.pid), [(LOOPBACK, port)], srv.describe())
                for _ in range(2):
                    with socket.create_connection((LOOPBACK, port), timeout=STEP) as sock:
                        self.assertEqual(play_client(sock, b"hello", b"world"),
                                         (PAYLOAD, PAYLOAD * 6, b""))
                self.assertTrue(srv.alive(), srv.describe())
                for fd in closed:
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (srv.proc.pid, fd)),
                                     "/dev/null")
                srv.stop()

if __name__ == "__main__":
    unittest.main(verbosity=2)
