#!/usr/bin/env python3
"""Checks of the load tool: usage: loadtool_test.py LOADTOOL SERVER

The tool must pass a sound server, and must name each way a server can go
wrong: scripted servers here misbehave one way each.
"""

import os
import re
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from serverproc import LOOPBACK as HOST, free_port, recv_exact, start_server, stop as stop_server  # noqa: E402

TIMEOUT = 60


def summary(out):
    line = out.strip().splitlines()
    if len(line) != 1:
        raise AssertionError("want one summary line, got %r" % out)
    fields = dict(f.split("=", 1) for f in line[0].split())
    for key in ("exchanges", "errors", "seconds", "exchanges_per_s", "p50_ms", "p99_ms"):
        if key not in fields:
            raise AssertionError("summary lacks %s: %r" % (key, out))
    return fields


def loadtool(tool, *args):
    p = subprocess.run([tool] + list(args), capture_output=True, text=True, timeout=TIMEOUT)
    return p.returncode, p.stdout, p.stderr


# Scripted servers: each takes one accepted connection and plays its part.
def sound_in_pieces(conn):
    for b in b"test":
        conn.sendall(bytes([b]))
        time.sleep(0.002)
    conn.recv(100)
    for i in range(0, 24, 5):
        conn.sendall((b"test" * 6)[i:i + 5])
        time.sleep(0.002)
    conn.recv(100)


def wrong_byte(conn):
    conn.sendall(b"tesT")
    conn.recv(100)


def too_early(conn):
    conn.sendall(b"test" * 7)  # all of it before the peer has spoken
    conn.recv(100)
    conn.recv(100)


def trailing_byte(conn):
    conn.sendall(b"test")
    conn.recv(100)
    conn.sendall(b"test" * 6)
    conn.recv(100)
    conn.sendall(b"x")


def closes_early(conn):
    conn.sendall(b"test")
    conn.recv(100)
    conn.sendall(b"test" * 2)


def resets(conn):
    conn.sendall(b"test")
    conn.recv(100)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def never_speaks(conn):
    conn.recv(100)  # until the tool gives up and closes


def protocol_peer(answer, login):
    """A scripted serving end of the message protocol: answers the login
    with `login` and every SQL request with `answer`."""
    def behaviour(conn):
        rec = recv_exact(conn, 164)
        if len(rec) < 164 or rec[:2] != b"\1\0":
            return
        conn.sendall(struct.pack("<Hh257s", 2, len(login), login.encode()))
        while True:
            rec = recv_exact(conn, 1033)
            if len(rec) < 1033:
                return
            conn.sendall(struct.pack("<Hi1025sH", 4, len(answer), answer.encode(), 123))
    return behaviour


CASES = [
    # behaviour, failure kind the tool must count (None: no failure)
    (sound_in_pieces, None),
    (wrong_byte, "wrong"),
    (too_early, "wrong"),
    (trailing_byte, "wrong"),
    (closes_early, "short"),
    (resets, "reset"),
    (never_speaks, "timeout"),
]


def scripted_server(behaviour):
    listener = socket.socket()
    listener.bind((HOST, 0))
    listener.listen(8)
    listener.settimeout(0.2)
    stop = threading.Event()

    def serve(conn):
        with conn:
            conn.settimeout(TIMEOUT)
            try:
                behaviour(conn)
            except OSError:
                pass

    def accept_loop():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()
        listener.close()

    t = threading.Thread(target=accept_loop, daemon=True)
    t.start()
    return listener.getsockname()[1], stop, t


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def check(cond, what, failures):
    if not cond:
        failures.append(what)


def main():
    tool, server = sys.argv[1], sys.argv[2]
    failures = []

    # The real server: every exchange clean, silent clients held and let go.
    proc, port = start_server(server, preexec_fn=raise_fd_limit)
    try:
        # more silent clients than the tool first makes room for, when the
        # server may have that many descriptors
        silent = "1200" if resource.getrlimit(resource.RLIMIT_NOFILE)[1] >= 1400 else "200"
        rc, out, err = loadtool(tool, "-p", str(port), "-n", "300", "-c", "8", "-k", silent)
        f = summary(out)
        check(rc == 0 and f["exchanges"] == "300" and f["errors"] == "0" and f["silent"] == silent,
              "real server: rc=%d %s %s" % (rc, out, err), failures)
        check(proc.poll() is None, "real server ended during the run", failures)
    finally:
        stop_server(proc)

    # Nobody listening: every connect refused.
    rc, out, err = loadtool(tool, "-p", str(free_port()), "-n", "5", "-c", "2")
    f = summary(out)
    check(rc == 1 and f["refused"] == "5" and f["errors"] == "5", "closed port: rc=%d %s" % (rc, out),
          failures)

    for behaviour, kind in CASES:
        port, stop, t = scripted_server(behaviour)
        try:
            rc, out, err = loadtool(tool, "-p", str(port), "-n", "3", "-c", "3", "-t", "2")
        finally:
            stop.set()
            t.join(TIMEOUT)
        f = summary(out)
        name = behaviour.__name__
        if kind is None:
            check(rc == 0 and f["errors"] == "0", "%s: rc=%d %s" % (name, rc, out), failures)
        else:
            check(rc == 1 and f["errors"] == "3" and f[kind] == "3",
                  "%s: want 3 %s, rc=%d %s" % (name, kind, rc, out), failures)

    # -P, the message protocol: a login, then requests whose answers are
    # checked; a wrong answer and a denied login are counted as wrong.
    for answer, login, kind in (("1", "ok", None), ("2", "ok", "wrong"), ("1", "denied", "wrong")):
        port, stop, t = scripted_server(protocol_peer(answer, login))
        try:
            rc, out, err = loadtool(tool, "-P", "-p", str(port), "-c", "3", "-r", "20", "-t", "5")
        finally:
            stop.set()
            t.join(TIMEOUT)
        f = dict(x.split("=", 1) for x in out.split())
        want = (0, "0", "60") if kind is None else (1, "3", "0")
        check((rc, f.get("errors"), f.get("requests")) == want and
              (kind is None or f.get(kind) == "3"),
              "-P answer %s login %s: rc=%d %s %s" % (answer, login, rc, out, err), failures)

    # Bad options: usage on stderr, status 2, no summary.
    for args in (["-n", "x"], ["-p", "0"], ["-c", "0"], ["extra"], ["-z"]):
        rc, out, err = loadtool(tool, *args)
        check(rc == 2 and out == "" and re.search(r"^usage: loadtool", err, re.M),
              "options %s: rc=%d out=%r" % (args, rc, out), failures)

    for msg in failures:
        print("FAIL: " + msg)
    print("loadtool checks: %s" % ("ok" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
