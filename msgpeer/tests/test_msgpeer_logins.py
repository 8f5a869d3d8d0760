"""msgpeer serve --postgres in pass-through, against guessers: wrong
passwords held open from four addresses leave the door open to a client on
a fifth, and a guess sent on a connection that has logged in (cheaply,
through the login cache) is held to the same bound as one on a fresh
connection. Guessers come from 127.0.0.2 to .5, the client from .6.

The cluster is started as test_msgpeer_postgres.py does (see there).
"""

import os
import socket
import sys
import time
import unittest

import test_msgpeer_postgres as pg
from peer import auth_req, recv_record

if __name__ == "__main__" and os.environ.get(pg.INSIDE) != "1":
    pg.run_beside_a_cluster("msgpeer_logins")

import test_msgpeer_flood as flood  # noqa: E402

LINUX = sys.platform.startswith("linux")
READER, READER_PW = "reader", "Reader-pw-5521"  # the client's role
GUESSER, GUESSER_PW = "guesser", "Guesser-pw-8803"  # the guessers' own role
THIRD, THIRD_PW = "third", "Third-pw-4417"  # a role with no pool
pg.SECRETS.extend([READER_PW, GUESSER_PW, THIRD_PW])


def setUpModule():
    pg.psql("create role %s login password '%s'" % (READER, READER_PW))
    pg.psql("create role %s login password '%s'" % (GUESSER, GUESSER_PW))
    pg.psql("create role %s login password '%s'" % (THIRD, THIRD_PW))


@unittest.skipUnless(LINUX, "binds to 127.0.0.2 to .6")
class PassThroughGuessers(pg.PostgresCase):
    def test_wrong_passwords_held_open_leave_the_door_open(self):
        p, port = self.serve_pg("--quiet")
        ok, tries, guessers, seconds = flood.logins_among_guessers(
            port, auth_req(READER, READER_PW), auth_req(READER, "wrong-" + READER_PW))
        self.assertGreaterEqual(tries, 10)
        self.assertGreaterEqual(ok, tries * 0.95, "%d of %d logins" % (ok, tries))
        flood.assert_guesses_bounded(self, guessers, seconds)
        self.assertTrue(p.alive())

    def test_a_guess_on_a_logged_in_connection_is_bounded_as_a_login(self):
        # Each connection logs in as the guesser's own role, let in by the
        # cache at once, then guesses the reader's password; it closes as
        # soon as it is denied, and opens again.
        p, port = self.serve_pg("--quiet", "--login-cache", "60")
        self.assertEqual(self.pg_login(port, GUESSER, GUESSER_PW)[1], (2, "ok"))
        ok, tries, guessers, seconds = flood.logins_among_guessers(
            port, auth_req(READER, READER_PW), auth_req(GUESSER, GUESSER_PW),
            then=auth_req(READER, "wrong-" + READER_PW), close_on_denial=True)
        self.assertGreaterEqual(ok, tries * 0.95, "%d of %d logins" % (ok, tries))
        flood.assert_guesses_bounded(self, guessers, seconds)
        # A second login that is right still moves its connection to its
        # new role's pool.
        sock, answer = self.pg_login(port, GUESSER, GUESSER_PW)
        self.assertEqual(answer, (2, "ok"))
        sock.sendall(auth_req(READER, READER_PW))
        self.assertEqual(recv_record(sock), (2, "ok"))
        self.assertEqual(self.ask(sock, "select current_user"), READER)
        self.assertTrue(p.alive())

    def test_a_login_that_finds_no_slot_holds_no_one_behind_it(self):
        # Every slot of --pool-max 2 is the last session of a pool with a
        # client, which no pool gives up: a login of a third role can get
        # none. Held open, with a byte sent behind it, it is denied once its
        # wait for a slot is over, and the logins queued behind it go on:
        # before, they waited as long as it was held.
        p, port = self.serve_pg("--pool-max", "2", "--login-cache", "60")
        a, answer_a = self.pg_login(port, READER, READER_PW)
        b, answer_b = self.pg_login(port, GUESSER, GUESSER_PW)
        self.assertEqual((answer_a, answer_b), ((2, "ok"), (2, "ok")))
        stuck = socket.create_connection(("127.0.0.1", port), timeout=30,
                                         source_address=("127.0.0.2", 0))
        stuck.sendall(auth_req(THIRD, "wrong-" + THIRD_PW) + b"x")
        p.wait_for(lambda ls: sum(" request from 127.0.0.2:" in l for l in ls) == 1,
                   "the third role's login")
        started = time.monotonic()
        # A login that the cache lets in, which needs no slot, from another
        # address.
        late = socket.create_connection(("127.0.0.1", port), timeout=30,
                                        source_address=("127.0.0.3", 0))
        late.sendall(auth_req(READER, READER_PW))
        self.assertEqual(recv_record(late), (2, "ok"))
        self.assertLess(time.monotonic() - started, 25)
        self.assertEqual(recv_record(stuck), (2, "denied"))
        p.wait_for(lambda ls: any(" denied: no PostgreSQL session could open within 10 s" in l
                                  for l in ls), "why the third role was denied")
        for sock in (a, b, late, stuck):
            sock.close()
        self.assertTrue(p.alive())


if __name__ == "__main__":
    unittest.main()
