#!/usr/bin/env python3
"""Checks of the load tool: usage: loadtool_test.py LOADTOOL SERVER

The tool must pass a sound server, and must name each way a server can go
wrong: scripted servers here misbehave one way each.
"""

import os
import pty
import re
import resource
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

# Run by hand as well as by CTest: the test helpers are found from here.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from records import (AUTH_REQ_MSG_SIZE, AUTH_REQ_MSG_TYPE, SQL_REQ_LONG_ANSWER, SQL_REQ_MSG_SIZE,
                     SQL_RES_ERROR, SQL_RES_MORE, SQL_RES_ROWS, auth_res, decode_sql, long_answer,
                     msg_type_of, sql_record, sql_res)  # noqa: E402
from serverproc import (LOOPBACK as HOST, free_port, recv_exact, start_server,  # noqa: E402
                        stop as stop_server)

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


def protocol_peer(answer, login, delay=0.0):
    """A scripted serving end of the message protocol: answers the login
    with `login` and every SQL request with `answer`, each after `delay`
    seconds."""
    def behaviour(conn):
        rec = recv_exact(conn, AUTH_REQ_MSG_SIZE)
        if len(rec) < AUTH_REQ_MSG_SIZE or msg_type_of(rec) != AUTH_REQ_MSG_TYPE:
            return
        conn.sendall(auth_res(login))
        while True:
            rec = recv_exact(conn, SQL_REQ_MSG_SIZE)
            if len(rec) < SQL_REQ_MSG_SIZE:
                return
            time.sleep(delay)
            conn.sendall(sql_res(answer, SQL_RES_ROWS))
    return behaviour


CASES = [
    # behaviour, failure kind the tool must count (None: no failure), and
    # for a wrong answer the first one as the tool shows it
    (sound_in_pieces, None, None),
    (wrong_byte, "wrong", 'got "tesT" where "test" was due'),
    (too_early, "wrong", 'got "' + "test" * 6 + '" where nothing before the first text was due'),
    (trailing_byte, "wrong", 'got "x" where the end of the connection was due'),
    (closes_early, "short", None),
    (resets, "reset", None),
    (never_speaks, "timeout", None),
]

FIRST_WRONG = "loadtool: first wrong answer: "


def scripted_server(behaviour, port=0):
    listener = socket.socket()
    try:
        listener.bind((HOST, port))
    except OSError:
        listener.close()
        raise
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


def check_default_protocol_port(tool, failures):
    """-P goes to msgpeer's port, 5151, unless told otherwise."""
    try:
        port, stop, t = scripted_server(protocol_peer("1", "ok"), port=5151)
    except OSError as e:
        print("loadtool -P's default port not checked: 5151 is taken here (%s)" % e)
        return
    try:
        rc, out, err = loadtool(tool, "-P", "-c", "1", "-r", "2", "-t", "5")
    finally:
        stop.set()
        t.join(TIMEOUT)
    check(rc == 0 and "requests=2 " in out, "-P on port 5151: rc=%d %s %s" % (rc, out, err),
          failures)


def run_on_terminal(cmd):
    """Runs cmd with its standard error on a pseudo-terminal; returns
    (status, stdout, what the terminal got)."""
    master, slave = pty.openpty()
    try:
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=slave, stdin=subprocess.DEVNULL)
    finally:
        os.close(slave)
    shown = b""
    deadline = time.monotonic() + TIMEOUT
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 4096)
                except OSError:  # EIO: the terminal's last writer has gone
                    break
                if not chunk:
                    break
                shown += chunk
            elif p.poll() is not None:
                break
        out = p.communicate(timeout=TIMEOUT)[0]
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(TIMEOUT)
        os.close(master)
    return p.returncode, out.decode(), shown.decode(errors="replace")


def check_progress(tool, failures):
    """A run of over 2 s shows done/total and the rate on a terminal, and
    nothing when standard error is no terminal."""
    port, stop, t = scripted_server(protocol_peer("1", "ok", delay=0.25))
    try:
        cmd = [tool, "-P", "-p", str(port), "-c", "1", "-r", "14", "-t", "30"]
        rc, out, shown = run_on_terminal(cmd)
        check(rc == 0 and "requests=14 " in out and
              re.search(r"progress: \d+ s, \d+/14 requests, \d+/s", shown) and shown.endswith("\n"),
              "progress on a terminal: rc=%d %r %r" % (rc, out, shown), failures)
        rc, out, err = loadtool(tool, *cmd[1:])
        check(rc == 0 and err == "", "no progress off a terminal: rc=%d %r" % (rc, err), failures)
    finally:
        stop.set()
        t.join(TIMEOUT)


def check_interrupt(tool, server, failures):
    """Ctrl-C: the summary of what was done so far, then status 130."""
    proc, port = start_server(server, preexec_fn=raise_fd_limit)
    try:
        p = subprocess.Popen([tool, "-p", str(port), "-n", "100000000", "-c", "4", "-k", "3"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        time.sleep(1.5)
        p.send_signal(signal.SIGINT)
        try:
            out, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
        f = summary(out)
        check(p.returncode == 130 and int(f["exchanges"]) > 0 and f["errors"] == "0" and
              f["silent"] == "3" and err == "",
              "Ctrl-C: rc=%s %r %r" % (p.returncode, out, err), failures)
    finally:
        stop_server(proc)


def long_answer_peer(run, close=False):
    """A scripted serving end that answers every SQL request with the
    records that run() returns (bytes of whole records), in pieces that cut
    across the records, and then closes when told to. A request that did not
    ask for a long answer gets a one-record answer that no check wants."""
    def behaviour(conn):
        rec = recv_exact(conn, AUTH_REQ_MSG_SIZE)
        if len(rec) < AUTH_REQ_MSG_SIZE or msg_type_of(rec) != AUTH_REQ_MSG_TYPE:
            return
        conn.sendall(auth_res("ok"))
        while True:
            rec = recv_exact(conn, SQL_REQ_MSG_SIZE)
            if len(rec) < SQL_REQ_MSG_SIZE:
                return
            if decode_sql(rec).sql_type != SQL_REQ_LONG_ANSWER:
                conn.sendall(sql_res("no long answer asked for"))
                continue
            data = run()
            at = 0
            for step in (1, 5, 1033, 700, 1500):  # then the rest
                conn.sendall(data[at:at + step])
                at += step
                time.sleep(0.001)
            conn.sendall(data[at:])
            if close:
                return
    return behaviour


def check_long_answers(tool, failures):
    """-l: each request asks for a long answer, and the run of records is
    taken whole and checked against -e; every way a run can go wrong is
    counted, and the connection's bound holds for the whole run."""
    answer = ("row\t\u00e9%d\n" * 1000 % tuple(range(1000))).encode()  # about 10 kB
    # The answer due, as the tool shows a long one: its first 64 bytes
    # (eight whole rows), escaped, and its length.
    shown_due = '"%s"... (%d bytes)' % (
        answer[:64].decode().replace("\t", "\\t").replace("\n", "\\n"), len(answer))
    wrong = FIRST_WRONG + "got "
    error = b"error: result longer than 3000 bytes"

    def more(text):
        return sql_res(text, SQL_RES_MORE)

    cases = [
        # name, run, close after it, failure kind (None: none), the start of
        # the first wrong answer shown
        ("in pieces", lambda: long_answer(answer), False, None, None),
        ("records of a few bytes", lambda: long_answer(answer, step=7), False, None, None),
        ("a wrong byte", lambda: long_answer(answer[:-2] + b"X\n"), False, "wrong", wrong + '"row'),
        ("one byte too long", lambda: long_answer(answer + b"!"), False, "wrong", wrong + '"row'),
        ("far too long", lambda: long_answer(answer * 3), False, "wrong",
         wrong + "an answer of %d bytes where the answer " % (3 * len(answer))),
        ("an error after several records",
         lambda: long_answer(answer)[:3 * SQL_REQ_MSG_SIZE] + sql_res(error, SQL_RES_ERROR), False,
         "wrong", wrong + '"%s" where the answer ' % error.decode()),
        ("a record of more to follow without text",
         lambda: more(b"abc") + more(b"") + sql_res(b"x"), False, "wrong",
         wrong + "a record that has no place in a long answer where the answer "),
        ("a request in the middle", lambda: more(b"abc") + sql_record(3, b"x", 0), False, "wrong",
         wrong + "a record that has no place in a long answer where the answer "),
        ("cut between records", lambda: more(b"abc"), True, "short", None),
        ("silent within the run", lambda: more(b"abc"), False, "timeout", None),
    ]
    for name, run, close, kind, first_wrong in cases:
        port, stop, t = scripted_server(long_answer_peer(run, close))
        try:
            rc, out, err = loadtool(tool, "-P", "-l", "-p", str(port), "-c", "3", "-r", "4",
                                    "-t", "3", "-e", answer.decode())
        finally:
            stop.set()
            t.join(TIMEOUT)
        f = dict(x.split("=", 1) for x in out.split())
        if kind is None:
            check(rc == 0 and f.get("errors") == "0" and f.get("requests") == "12" and err == "",
                  "-l %s: rc=%d %s %r" % (name, rc, out, err), failures)
            continue
        check(rc == 1 and f.get("errors") == "3" and f.get(kind) == "3",
              "-l %s: want 3 %s, rc=%d %s %r" % (name, kind, rc, out, err), failures)
        if first_wrong is None:
            check(err == "", "-l %s: stderr %r" % (name, err), failures)
        else:
            check(err.startswith(first_wrong) and err.endswith(" " + shown_due + " was due\n") and
                  err.count("\n") == 1, "-l %s: stderr %r" % (name, err), failures)

    # An answer of 1 MiB, zeros among its bytes, due as the bytes of a file.
    big = bytes(range(256)) * 4096
    with tempfile.NamedTemporaryFile(prefix="loadtool-answer-") as due:
        due.write(big)
        due.flush()
        port, stop, t = scripted_server(long_answer_peer(lambda: long_answer(big)))
        try:
            rc, out, err = loadtool(tool, "-P", "-l", "-p", str(port), "-c", "2", "-r", "2",
                                    "-t", "30", "-E", due.name)
        finally:
            stop.set()
            t.join(TIMEOUT)
        check(rc == 0 and "requests=4 " in out and err == "",
              "-l -E, 1 MiB: rc=%d %s %r" % (rc, out, err), failures)
        rc, out, err = loadtool(tool, "-P", "-E", due.name)
        check(rc == 2 and err.startswith("loadtool: -E: the answer must be at most 1024 bytes, "
                                         "not 1048576\n"),
              "-E of 1 MiB without -l: rc=%d %r" % (rc, err), failures)
    rc, out, err = loadtool(tool, "-P", "-l", "-E", "/nonexistent/answer")
    check(rc == 2 and err.startswith("loadtool: -E /nonexistent/answer: "),
          "-E of no file: rc=%d %r" % (rc, err), failures)

    # A one-record answer is a long answer of one record; -e longer than a
    # record's room needs -l, and -l needs -P.
    port, stop, t = scripted_server(protocol_peer("1", "ok"))
    try:
        rc, out, err = loadtool(tool, "-P", "-l", "-p", str(port), "-c", "2", "-r", "3", "-t", "5")
    finally:
        stop.set()
        t.join(TIMEOUT)
    check(rc == 0 and "requests=6 " in out and err == "",
          "-l against one-record answers: rc=%d %s %r" % (rc, out, err), failures)
    for args, why in (
            (["-P", "-e", "x" * 1025], "-e: the answer must be at most 1024 bytes, not 1025"),
            (["-l"], "-l: long answers are answers of the message protocol: give -P too")):
        rc, out, err = loadtool(tool, *args)
        check(rc == 2 and out == "" and err.splitlines()[:1] == ["loadtool: " + why],
              "options %s: rc=%d out=%r err=%r" % (args[:2], rc, out, err), failures)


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

    for behaviour, kind, first_wrong in CASES:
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
        # The first wrong answer comes with the count, once; nothing else
        # on standard error (not a terminal: no progress).
        want_err = FIRST_WRONG + first_wrong + "\n" if first_wrong else ""
        check(err == want_err, "%s: stderr %r, want %r" % (name, err, want_err), failures)

    # -P, the message protocol: a login, then requests whose answers are
    # checked; a wrong answer and a denied login are counted as wrong.
    for answer, login, kind, first_wrong in (
            ("1", "ok", None, None),
            ("2\x1b[2J\n", "ok", "wrong", 'got "2\\x1b[2J\\n" where the answer "1" was due'),
            ("1", "denied", "wrong", 'got "denied" where the login\'s answer "ok" was due')):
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
              "-P answer %r login %s: rc=%d %s %s" % (answer, login, rc, out, err), failures)
        want_err = FIRST_WRONG + first_wrong + "\n" if first_wrong else ""
        check(err == want_err, "-P answer %r: stderr %r, want %r" % (answer, err, want_err),
              failures)

    # --help: the usage on standard output, status 0.
    rc, out, err = loadtool(tool, "--help")
    check(rc == 0 and out.startswith("usage: loadtool") and "-P" in out and err == "",
          "--help: rc=%d out=%r err=%r" % (rc, out[:80], err), failures)

    # Refused options: why, on standard error, status 2, no summary.
    for args, why in (
            (["-p", "99999"], "-p 99999: port must be 1\u201365535"),
            (["-p", "0"], "-p 0: port must be 1\u201365535"),
            (["-n", "x"], "-n x: exchanges or connections must be 0\u20131000000000"),
            (["-c", "0"], "-c 0: concurrency must be 1\u2013100000"),
            (["-t", "-1"], "-t -1: timeout (seconds) must be 1\u201386400"),
            (["-u", "u" * 33], "-u: the user must be at most 32 bytes, not 33"),
            (["-p"], "-p needs a value"),
            (["extra"], "unexpected argument 'extra'"),
            (["-z"], "unknown option -z"),
            (["--version"], "unknown option --version")):
        rc, out, err = loadtool(tool, *args)
        check(rc == 2 and out == "" and err.splitlines()[:1] == ["loadtool: " + why],
              "options %s: rc=%d out=%r err=%r" % (args, rc, out, err), failures)

    check_default_protocol_port(tool, failures)
    check_long_answers(tool, failures)
    check_progress(tool, failures)
    check_interrupt(tool, server, failures)

    for msg in failures:
        print("FAIL: " + msg)
    print("loadtool checks: %s" % ("ok" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
