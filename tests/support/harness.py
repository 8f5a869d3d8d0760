"""Runs the real server process and plays its clients over 127.0.0.1.

Environment:
  SERVER_CMD       the command that starts the server, split as a shell
                   would ("build/server", "wine build-win/server.exe")
  SERVER_PLATFORM  "posix" (default) or "windows": picks the error codes
                   that the server prints, which are the platform's own

Every wait is bounded and every server process is killed by its own pid.
Console output is compared line by line, each line without its line end
and without one trailing carriage return (Windows ends lines with CR LF).
"""

import os
import shlex
import socket
import struct
import time
import unittest

import serverproc
from serverproc import LOOPBACK, ConsoleProcess, free_port, listeners_of, recv_exact  # noqa: F401

PLATFORM = os.environ.get("SERVER_PLATFORM", "posix")
if PLATFORM not in ("posix", "windows"):
    raise SystemExit("SERVER_PLATFORM must be posix or windows, not %r" % PLATFORM)


def _server_cmd():
    cmd = os.environ.get("SERVER_CMD")
    if cmd:
        words = shlex.split(cmd)
        # A relative path still names the same file when a test changes the
        # server's working directory.
        return [os.path.abspath(w) if "/" in w and os.path.exists(w) else w for w in words]
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "build", "server")
    if os.path.exists(default):
        return [default]
    raise SystemExit("set SERVER_CMD to the command that starts the server")


SERVER_CMD = _server_cmd()



def sanitized():
    """True when the server binary carries a sanitizer's run-time."""
    try:
        with open(SERVER_CMD[0], "rb") as f:
            image = f.read()
    except OSError:
        return False
    return b"__asan_init" in image or b"__tsan_init" in image


ERR_ADDR_IN_USE = {"posix": 98, "windows": 10048}[PLATFORM]
ERR_ADDR_NOT_AVAILABLE = {"posix": 99, "windows": 10049}[PLATFORM]
ERR_TOO_MANY_FILES = 24  # EMFILE; only the POSIX build is driven into it

# Bounds are generous: two CPUs shared with other builds, sanitizer builds
# and Wine all slow the server down; a correct server never comes near them.
STEP = 30.0  # one step: a line to appear, bytes to arrive, a process to end
QUIET = 0.5  # how long a peer listens for bytes that must not come

USAGE = [
    "usage: server [-p:x] [-i:IP] [-o]",
    "",
    " -p:x Port number to listen on",
    " -i:str Interface to listen on",
    " -o Don't echo the data back",
    "",
]
USAGE_BYTES = b"".join(line.encode() + b"\n" for line in USAGE)

PAYLOAD = b"test"


def exchange_lines(first, second):
    """The twelve console lines of one exchange, given the two read texts."""
    return (["send()", "read()", first] + ["send()"] * 6 +
            ["read()", second, "closesocket()"])


def accepted_line(port):
    return "Accepted client: %s:%d" % (LOOPBACK, port)


def split_console(raw):
    """Complete lines of console bytes; a trailing piece without its line end
    is kept as a last line marked so that no comparison can pass over it."""
    pieces = raw.split(b"\n")
    lines = [p[:-1] if p.endswith(b"\r") else p for p in pieces[:-1]]
    lines = [p.decode("latin-1") for p in lines]
    if pieces[-1]:
        lines.append(pieces[-1].decode("latin-1") + "<no line end>")
    return lines


class BindLost(Exception):
    """The port picked for a server was taken before the server bound it."""


class Server(ConsoleProcess):
    """One server process; its output is collected while it runs."""

    NAME = "server"
    STEP = STEP

    def __init__(self, args, wrapper=(), cwd=None):
        super().__init__(list(wrapper) + SERVER_CMD + list(args), cwd=cwd)
        self._listening = False

    def split_lines(self, raw):
        return split_console(raw)

    def bind_failed(self):
        return any(line.startswith("bind() failed: ") for line in self.lines())

    def connect(self, port, timeout=STEP):
        """Connects a client and waits for the server's line that accepted it.

        Retries while nothing listens yet. Raises BindLost when the server
        could not bind (the port was taken in the meantime)."""
        deadline = time.monotonic() + timeout
        self._wait_listening(port, deadline)
        while True:
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sock.settimeout(STEP)
            try:
                sock.connect((LOOPBACK, port))
                break
            except (ConnectionRefusedError, socket.timeout):
                sock.close()
            if self.proc.poll() is not None:
                self.finish()
                if self.bind_failed():
                    raise BindLost()
                raise AssertionError("server ended before it listened\n" + self.describe())
            if time.monotonic() > deadline:
                raise AssertionError("nothing listens on port %d\n%s" % (port, self.describe()))
            time.sleep(0.05)
        line = accepted_line(sock.getsockname()[1])
        try:
            self.wait_for(lambda lines: line in lines, repr(line),
                            max(deadline - time.monotonic(), 1))
        except AssertionError:
            sock.close()
            if self.bind_failed():
                raise BindLost()  # another process answered on our port
            raise
        return sock

    def _wait_listening(self, port, deadline):
        """Where /proc shows the server's own sockets, waits until it listens
        on the port, so that a client never knocks on another process that
        took the port first (a test run beside this one)."""
        if PLATFORM != "posix" or not os.path.isdir("/proc/self/fd") or self._listening:
            return
        while self.proc.poll() is None and time.monotonic() < deadline:
            if port in [p for _, p in listeners_of(self.proc.pid)]:
                self._listening = True
                return
            time.sleep(0.02)


def port_is_free(addr, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((addr, port))
            return True
        except OSError:
            return False


def recv_to_end(sock):
    data = b""
    while True:
        chunk = sock.recv(4096)
        if not chunk:
            return data
        data += chunk


def nothing_arrives(sock):
    """True when the peer sends nothing for a while (and keeps the
    connection open)."""
    return serverproc.nothing_arrives(sock, QUIET, STEP)


def play_client(sock, first, second):
    """The peer's side of one exchange; returns what the server wrote before
    the first answer, between the answers, and after the second."""
    before = recv_exact(sock, 4)
    sock.sendall(first)
    between = recv_exact(sock, 24)
    sock.sendall(second)
    after = recv_to_end(sock)
    return before, between, after


def reset_close(sock):
    """Closes with a reset: no side of the connection lingers in TIME_WAIT,
    so a fixed port is free again at once."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class ServerTestCase(unittest.TestCase):
    maxDiff = None

    def spawn(self, args, **kw):
        srv = Server(args, **kw)
        if PLATFORM == "posix":  # Wine may have words of its own there
            self.addCleanup(self.assertNoStderr, srv)
        self.addCleanup(srv.stop)
        return srv

    def assertNoStderr(self, srv):
        self.assertEqual(srv.err(), b"", "the server wrote to standard error")

    def run_to_exit(self, args, **kw):
        """Runs a server that must end by itself; returns (status, lines)."""
        srv = self.spawn(args, **kw)
        status = srv.wait_exit()
        return status, srv.lines(), srv

    def start_serving(self, template=("-p:{port}", "-i:127.0.0.1"), attempts=8, **kw):
        """Starts a server on a free loopback port ("{port}" in the arguments)
        and connects a first client, whose acceptance shows that the server
        listens. Returns (server, port, client socket)."""
        for _ in range(attempts):
            port = free_port()
            srv = self.spawn([a.replace("{port}", str(port)) for a in template], **kw)
            try:
                sock = srv.connect(port)
            except BindLost:
                srv.stop()
                continue
            self.addCleanup(sock.close)
            return srv, port, sock
        self.fail("no free port could be bound in %d attempts" % attempts)

    def connect(self, srv, port):
        sock = srv.connect(port)
        self.addCleanup(sock.close)
        return sock

    def assertExchange(self, srv, sock, first, second, before_lines):
        """Plays one exchange on an accepted client and checks the bytes on
        the wire and every console line, which must appear while the server
        still runs."""
        cport = sock.getsockname()[1]
        before, between, after = play_client(sock, first, second)
        self.assertEqual((before, between, after), (PAYLOAD, PAYLOAD * 6, b""))
        expected = (list(before_lines) + [accepted_line(cport)] +
                    exchange_lines(first.split(b"\0")[0].decode("latin-1"),
                                   second.split(b"\0")[0].decode("latin-1")))
        srv.wait_for(lambda lines: len(lines) >= len(expected), "the exchange's lines")
        self.assertTrue(srv.alive(), srv.describe())
        self.assertEqual(srv.lines(), expected)
