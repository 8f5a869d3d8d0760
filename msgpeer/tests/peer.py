"""Runs the real msgpeer binary and plays the other end of the protocol.

The records are built by tests/support/records.py from the protocol's
layout, not from the project's header, so that a fault in the header cannot
hide itself.

Environment:
  MSGPEER_CMD     the command that starts msgpeer, split as a shell would
                  ("build/msgpeer", "wine build-win/msgpeer.exe")
  MSGPEER_SQLITE  "1" when the build serves --sqlite, else "0"
  MSGPEER_POSTGRES  "1" when the build serves --postgres, else "0"

Every wait is bounded and every process is killed by its own pid.
"""

import os
import re
import shlex
import socket
import struct
import subprocess
import unittest

# The tests take the records' names from here too.
from records import (AUTH_REQ, AUTH_RES, AUTH_RES_MSG_TYPE, SIZES, SQL_REC, SQL_RES_ERROR,
                     SQL_RES_MSG_TYPE, SQL_RES_ROWS, auth_req, auth_res, b, decode_auth_res,
                     decode_sql, msg_type_of, sql_req, sql_res, text_of)  # noqa: F401
from serverproc import ConsoleProcess, nothing_arrives, recv_exact

LOOPBACK = "127.0.0.1"
STEP = 30.0  # one step: a line to appear, bytes to arrive, a process to end
QUIET = 0.5  # how long a peer listens for bytes that must not come

PASSWORD = "s3cret-Pass"  # the test's password; it must show up nowhere


def _cmd():
    cmd = os.environ.get("MSGPEER_CMD")
    if cmd:
        return [os.path.abspath(w) if "/" in w and os.path.exists(w) else w
                for w in shlex.split(cmd)]
    here = os.path.dirname(os.path.abspath(__file__))
    default = os.path.join(here, "..", "..", "build", "msgpeer")
    if os.path.exists(default):
        return [default]
    raise SystemExit("set MSGPEER_CMD to the command that starts msgpeer")


MSGPEER_CMD = _cmd()
UNDER_EMULATOR = len(MSGPEER_CMD) > 1 or MSGPEER_CMD[0].endswith(".exe")


def _sqlite():
    flag = os.environ.get("MSGPEER_SQLITE")
    if flag is not None:
        return flag == "1"
    probe = subprocess.run(MSGPEER_CMD + ["serve", "--user", "u", "--sqlite", "/nonexistent"],
                           env=dict(os.environ, MSGPEER_PASSWORD="p"), capture_output=True,
                           timeout=STEP)
    return b"not available" not in probe.stderr


SQLITE = _sqlite()


def _postgres():
    flag = os.environ.get("MSGPEER_POSTGRES")
    if flag is not None:
        return flag == "1"
    probe = subprocess.run(MSGPEER_CMD + ["serve", "--postgres", "port=1"], capture_output=True,
                           timeout=STEP)
    return b"not available" not in probe.stderr


POSTGRES = _postgres()

def recv_record(sock):
    """(type, text) of the next response record; (None, bytes) when the
    connection ends before a whole one arrives."""
    head = recv_exact(sock, 2)
    if len(head) < 2:
        return None, head
    mtype = msg_type_of(head)
    rest = recv_exact(sock, SIZES.get(mtype, 0) - 2)
    rec = head + rest
    if mtype not in SIZES or len(rec) < SIZES[mtype]:
        return None, rec
    if mtype == AUTH_RES_MSG_TYPE:
        _, length, text = decode_auth_res(rec)
    else:
        _, length, text, sql_type = decode_sql(rec)
    if mtype == SQL_RES_MSG_TYPE:
        # Every answer of these tests' servers says what it is: an error
        # comes as one, and no row here reads like one.
        want = SQL_RES_ERROR if text.startswith(b"error: ") else SQL_RES_ROWS
        assert sql_type == want, (sql_type, text)
    assert length == len(text), (length, text)
    return mtype, text.decode("utf-8", "surrogateescape")


def leave(sock, how):
    """Goes away as a client does: "close", "reset" (a close that sends an
    RST) or "half-close" (no more to send, still reading)."""
    if how == "reset":
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    if how == "half-close":
        sock.shutdown(socket.SHUT_WR)
    else:
        sock.close()


def closed_by_peer(sock, timeout=STEP):
    """True when the peer ends the connection (no byte comes first)."""
    sock.settimeout(timeout)
    try:
        return sock.recv(4096) == b""
    except (ConnectionResetError, ConnectionAbortedError):
        return True
    except socket.timeout:
        return False
    finally:
        sock.settimeout(STEP)


def stays_open(sock):
    return nothing_arrives(sock, QUIET, STEP)


class Process(ConsoleProcess):
    """One msgpeer process; its output is collected while it runs. It sees
    no MSGPEER_PASSWORD but the one that env gives it."""

    NAME = "msgpeer"
    STEP = STEP

    def __init__(self, args, env=None, stdin=subprocess.DEVNULL, cwd=None, wrapper=()):
        full_env = dict(os.environ)
        full_env.pop("MSGPEER_PASSWORD", None)
        full_env.update(env or {})
        super().__init__(list(wrapper) + MSGPEER_CMD + list(args), env=full_env, stdin=stdin,
                         cwd=cwd)


LISTENING = re.compile(r"^msgpeer listening on (?:127\.0\.0\.1|\[::1\]):(\d+)$")


def ipv6_loopback():
    """True when this machine can listen on ::1."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class PeerTestCase(unittest.TestCase):
    maxDiff = None

    def serve(self, *args, password=PASSWORD, env=None, wrapper=()):
        """Starts msgpeer serve on a port of the system's choice and returns
        (process, port) once it listens."""
        full_env = dict(env or {})
        if password is not None:
            full_env["MSGPEER_PASSWORD"] = password
        p = Process(["serve", "--port", "0"] + list(args), env=full_env, wrapper=wrapper)
        self.addCleanup(self.assertNoSecret, p)
        self.addCleanup(p.stop)
        lines = p.wait_for(lambda ls: any(LISTENING.match(l) for l in ls), "its listening line")
        port = int(next(LISTENING.match(l).group(1) for l in lines if LISTENING.match(l)))
        return p, port

    def run_msgpeer(self, args, password=PASSWORD, stdin_bytes=None, env=None, timeout=STEP):
        """Runs msgpeer to its end; returns (status, stdout, stderr)."""
        full_env = dict(env or {})
        if password is not None:
            full_env["MSGPEER_PASSWORD"] = password
        stdin = subprocess.PIPE if stdin_bytes is not None else subprocess.DEVNULL
        p = Process(args, env=full_env, stdin=stdin)
        self.addCleanup(p.stop)
        if stdin_bytes is not None:
            try:
                p.proc.stdin.write(stdin_bytes)
                p.proc.stdin.close()
            except BrokenPipeError:
                pass
        status = p.wait_exit(timeout)
        self.assertNoSecret(p)
        # A Windows console ends lines with CR LF; the answers hold no raw CR.
        return status, p.out().replace(b"\r\n", b"\n"), p.err().replace(b"\r\n", b"\n")

    def assertNoSecret(self, p):
        for stream in (p.out(), p.err()):
            self.assertNotIn(PASSWORD.encode(), stream)
            self.assertNotIn(b"wrong-" + PASSWORD.encode(), stream)

    def connect(self, port):
        sock = socket.create_connection((LOOPBACK, port), timeout=STEP)
        self.addCleanup(sock.close)
        return sock

    def login(self, port, user="", password=PASSWORD):
        """A connection whose authentication was accepted."""
        sock = self.connect(port)
        sock.sendall(auth_req(user, password))
        self.assertEqual(recv_record(sock), (2, "ok"))
        return sock

    def ask(self, sock, text):
        sock.sendall(sql_req(text))
        mtype, answer = recv_record(sock)
        self.assertEqual(mtype, 4, answer)
        return answer
