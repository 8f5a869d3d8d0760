"""msgpeer serve with its default options, against a login burst from one
application server: a thousand clients of one address connect at once, each
sending its login as it connects, and every one gets in, none refused: with
--user within 30 s, in pass-through (PostgreSQL checks each login) within
90 s. Heavy: a thousand connections, and a thousand PostgreSQL logins.

The cluster is started as test_msgpeer_postgres.py does (see there).
"""

import os
import resource
import selectors
import socket
import time
import unittest

import test_msgpeer_postgres as pg
from peer import AUTH_RES, PASSWORD, auth_req, text_of

if __name__ == "__main__" and os.environ.get(pg.INSIDE) != "1":
    pg.run_beside_a_cluster("msgpeer_burst")

CLIENTS = 1000
USER = "scott"
BURSTER, BURSTER_PW = "burster", "Burster-pw-3307"
pg.SECRETS.append(BURSTER_PW)


def setUpModule():
    pg.psql("create role %s login password '%s'" % (BURSTER, BURSTER_PW))
    # The server inherits the test's descriptor limit: room for both.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2 * CLIENTS + 200:
        raise unittest.SkipTest("a descriptor limit of %d" % hard)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def burst(port, record, within):
    """CLIENTS connections from 127.0.0.1 opened at once, each sending record
    as soon as it is connected, and held; returns the answers by text
    ("ok", "denied", or "closed" for none) once all have one or within
    seconds have passed, and the sockets, to be closed by the caller."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(CLIENTS):
        s = socket.socket()
        s.setblocking(False)
        socks.append(s)
        s.connect_ex(("127.0.0.1", port))
        # What it has read, and whether its login is out: sent at once where
        # the connection is already made (on the loopback, most often),
        # else as soon as it is.
        try:
            sent = s.send(record) == len(record)
        except OSError:
            sent = False
        sel.register(s, selectors.EVENT_READ if sent else selectors.EVENT_WRITE, [b"", sent])
    answers = {}
    deadline = time.monotonic() + within
    while len(answers) < CLIENTS and time.monotonic() < deadline:
        for key, events in sel.select(0.2):
            s, state = key.fileobj, key.data
            if not state[1]:
                state[1] = True
                try:
                    s.send(record)
                except OSError:
                    answers[s] = "closed"
                    sel.unregister(s)
                    continue
                sel.modify(s, selectors.EVENT_READ, state)
                continue
            try:
                data = s.recv(AUTH_RES.size - len(state[0]))
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                answers[s] = "closed"
                sel.unregister(s)
                continue
            state[0] += data
            if len(state[0]) == AUTH_RES.size:
                answers[s] = text_of(AUTH_RES.unpack(state[0])[2]).decode()
                sel.unregister(s)
    sel.close()
    return answers, socks


class Burst(pg.PostgresCase):
    def check_burst(self, p, port, record, within):
        started = time.monotonic()
        answers, socks = burst(port, record, within)
        took = time.monotonic() - started
        try:
            counts = {}
            for text in answers.values():
                counts[text] = counts.get(text, 0) + 1
            self.assertEqual(counts, {"ok": CLIENTS}, "after %.1f s" % took)
            print("%d logins of one address at once: all in within %.1f s" % (CLIENTS, took),
                  flush=True)
        finally:
            for s in socks:
                s.close()
        self.assertTrue(p.alive())

    def test_user_mode(self):
        p, port = self.serve("--user", USER, "--quiet")
        self.check_burst(p, port, auth_req(USER, PASSWORD), 30)

    def test_pass_through(self):
        p, port = self.serve_pg("--quiet")
        self.check_burst(p, port, auth_req(BURSTER, BURSTER_PW), 90)


if __name__ == "__main__":
    unittest.main()
