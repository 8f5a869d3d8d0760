"""msgpeer query: against a scripted server written here, which checks every
request record byte for byte, and against msgpeer serve, end to end."""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

from peer import (LOOPBACK, PASSWORD, QUIET, SQL_RES_ERROR, SQLITE, STEP, UNDER_EMULATOR,
                  PeerTestCase, Process, auth_req, auth_res, ipv6_loopback, recv_exact, sql_req,
                  sql_res)
from records import SQL_REQ_LONG_ANSWER, SQL_RES_MORE, long_answer

USER = "scott"


class ScriptedServer:
    """Accepts one connection, and for each record received in order answers
    with the next of answers (None: closes instead). Keeps what it received."""

    def __init__(self, answers, sizes):
        self.listener = socket.socket()
        self.listener.bind((LOOPBACK, 0))
        self.listener.listen(4)
        self.listener.settimeout(0.1)
        self._stop = threading.Event()
        self.port = self.listener.getsockname()[1]
        self.received = []
        self.connected = False
        self._answers, self._sizes = list(answers), list(sizes)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        deadline = time.monotonic() + STEP
        while True:
            try:
                conn, _ = self.listener.accept()
                break
            except socket.timeout:
                if self._stop.is_set() or time.monotonic() > deadline:
                    return
            except OSError:
                return
        self.connected = True
        with conn:
            conn.settimeout(STEP)
            for size, answer in zip(self._sizes, self._answers):
                try:
                    rec = recv_exact(conn, size)
                except OSError:  # a client that gave up on an answer
                    return
                if rec:
                    self.received.append(rec)
                if answer is None or len(rec) < size:
                    return
                conn.sendall(answer)
            # Then waits for the client to close.
            try:
                conn.recv(1)
            except OSError:
                pass

    def finish(self):
        self._stop.set()
        self._thread.join(STEP)
        self.listener.close()


class AgainstScriptedServer(PeerTestCase):
    def scripted(self, answers, sizes):
        srv = ScriptedServer(answers, sizes)
        self.addCleanup(srv.finish)
        return srv

    def query(self, port, *args, **kw):
        user = [] if "--user" in args else ["--user", USER]
        return self.run_msgpeer(["query", "--port", str(port)] + user + list(args), **kw)

    @unittest.skipUnless(sys.platform.startswith("linux") and not UNDER_EMULATOR,
                         "reads query's environment in /proc")
    def test_password_leaves_the_environment(self):
        # query holds the password before it reads its statements: while it
        # waits for them, logged in, its environment holds the other
        # settings only.
        srv = self.scripted([auth_res("ok")], [164])
        p = Process(["query", "--port", str(srv.port), "--user", USER],
                    env={"MSGPEER_PASSWORD": PASSWORD, "MSGPEER_TEST_SETTING": "kept"},
                    stdin=subprocess.PIPE)
        self.addCleanup(p.stop)

        def environ():
            with open("/proc/%d/environ" % p.proc.pid, "rb") as f:
                return f.read()

        # Read as it starts, the environment may show empty for an instant.
        end = time.monotonic() + STEP
        env = environ()
        while ((b"MSGPEER_PASSWORD" in env or b"MSGPEER_TEST_SETTING" not in env)
               and time.monotonic() < end):
            time.sleep(0.05)
            env = environ()
        self.assertIsNone(p.proc.poll())
        self.assertIn(b"MSGPEER_TEST_SETTING=kept", env)
        self.assertNotIn(PASSWORD.encode(), env)
        self.assertNotIn(b"MSGPEER_PASSWORD", env)

    def test_records_and_answers_shown_once(self):
        # The server has escaped its values: query shows them as they came,
        # escaping only what would act on the terminal or hide text.
        answers = ["plain", "a\tb\nc\td", "\x1b]0;owned\x07\x1b[2J\rAccepted client: x",
                   "error: boom", "caf\u00e9 \\ \u202e", "C:\\\\dir\\t", "ad\u200bmin\u00ad"]
        errors = {"error: boom"}
        srv = self.scripted([auth_res("ok")] + [sql_res(a, SQL_RES_ERROR if a in errors else 123)
                                                for a in answers + ["error: a row"]],
                            [164] + [1033] * (len(answers) + 1))
        sqls = ["select %d" % i for i in range(len(answers) + 1)]
        status, out, err = self.query(srv.port, "--program", "reporter", "--database", "sales",
                                      *sqls)
        srv.finish()
        self.assertEqual(srv.received,
                         [auth_req(USER, PASSWORD, "reporter", "sales")] +
                         [sql_req(s, SQL_REQ_LONG_ANSWER) for s in sqls])
        # One answer was an error, on standard error; a row that reads like
        # one is a row.
        self.assertEqual(status, 1, err)
        self.assertEqual(err, b"error: boom\n")
        self.assertEqual(out.decode("utf-8"), "".join(a + "\n" for a in [
            "plain", "a\tb\nc\td", "\\x1b]0;owned\\x07\\x1b[2J\\rAccepted client: x",
            "caf\u00e9 \\ \\xe2\\x80\\xae", "C:\\\\dir\\t",
            "ad\\xe2\\x80\\x8bmin\\xc2\\xad", "error: a row"]))

    def test_exit_statuses(self):
        # Every answer fine: 0; the defaults of --program and --database.
        srv = self.scripted([auth_res("ok"), sql_res("1")], [164, 1033])
        self.assertEqual(self.query(srv.port, "select 1")[:2], (0, b"1\n"))
        srv.finish()
        self.assertEqual(srv.received[0], auth_req(USER, PASSWORD, "msgpeer", ""))

        # Denied: 1, a message, nothing more sent.
        srv = self.scripted([auth_res("denied"), sql_res("no")], [164, 1033])
        status, out, err = self.query(srv.port, "select 1")
        self.assertEqual((status, out), (1, b""))
        self.assertEqual(err.strip(), b"msgpeer: authentication denied")

        # Closed after the first answer: 2, the first answer printed.
        srv = self.scripted([auth_res("ok"), sql_res("first"), None], [164, 1033, 1033])
        status, out, err = self.query(srv.port, "select 1", "select 2")
        self.assertEqual((status, out), (2, b"first\n"))
        self.assertIn(b"closed the connection", err)

        # A response of the wrong kind: 2.
        srv = self.scripted([sql_res("ok")], [164])
        status, _, err = self.query(srv.port, "select 1")
        self.assertEqual(status, 2, err)

        # Nothing listens: 2.
        port = srv.port
        srv.finish()
        status, _, err = self.query(port, "select 1")
        self.assertEqual(status, 2)
        self.assertIn(b"cannot connect to 127.0.0.1:%d: connection refused" % port, err)

    def test_long_answers(self):
        # Answers in pieces come out whole; a one-record answer (an old
        # serve, which sends 123 alone) as before; an error after pieces is
        # the error alone; an answer over --max-answer is an error, read to
        # its end, and the next statement still gets its own answer.
        rows = "".join("row %05d\tvalue\n" % i for i in range(3000))  # 48,000 bytes
        cases = [
            ("pieces", long_answer(rows), 0, rows, b""),
            ("odd pieces", long_answer(rows, step=7), 0, rows, b""),
            ("one old record", sql_res("old serve"), 0, "old serve", b""),
            ("exactly a field", long_answer("x" * 1024), 0, "x" * 1024, b""),
            ("a field and one", long_answer("y" * 1025), 0, "y" * 1025, b""),
            ("error after pieces", long_answer("a" * 3000) [:-1033] +
             sql_res("error: lost", SQL_RES_ERROR), 1, "", b"error: lost\n"),
        ]
        for name, answer, status, out, err in cases:
            with self.subTest(name):
                srv = self.scripted([auth_res("ok"), answer, sql_res("next")],
                                    [164, 1033, 1033])
                got = self.query(srv.port, "select rows", "select 2")
                srv.finish()
                self.assertEqual(got, (status, (out + "\n" if out else "").encode() + b"next\n",
                                       err))
                self.assertEqual(srv.received[1:], [sql_req("select rows", SQL_REQ_LONG_ANSWER),
                                                    sql_req("select 2", SQL_REQ_LONG_ANSWER)])
        # The bound: an answer of one byte more is refused, one of the bound
        # itself is not; both in pieces and as one record.
        for bound, answer in ((2048, long_answer("z" * 2049)), (2048, long_answer("z" * 2048)),
                              (1024, sql_res("z" * 1024)),
                              (1024, sql_res("z" * 1000, SQL_RES_MORE) + sql_res("z" * 25))):
            with self.subTest(bound=bound, size=len(answer)):
                size = (len(answer) // 1033 - 1) * 1024 + len(answer) % 1033
                srv = self.scripted([auth_res("ok"), answer, sql_res("next")], [164, 1033, 1033])
                status, out, err = self.query(srv.port, "--max-answer", str(bound),
                                              "select rows", "select 2")
                srv.finish()
                long = answer.count(b"z") > bound
                self.assertEqual(status, 1 if long else 0, err)
                self.assertTrue(out.endswith(b"next\n"), out[-50:])
                if long:
                    self.assertEqual(out, b"next\n")
                    self.assertIn(b"longer than --max-answer %d bytes" % bound, err)
        # The bound's own limits.
        for value in ("1023", "1073741825", "x"):
            status, _, err = self.query(1, "--max-answer", value, "select 1")
            self.assertEqual(status, 2, value)

    def test_answer_out_of_step_ends_the_run(self):
        # A piece that breaks the run (a record of no answer) leaves the
        # connection out of step: the run ends, nothing more is sent.
        for name, answer in (("rtn_len past the field", sql_res("a", SQL_RES_MORE, 2000)),
                             ("an empty piece", sql_res("", SQL_RES_MORE)),
                             ("a login answer inside", sql_res("a", SQL_RES_MORE) +
                              auth_res("ok") + b"\0" * (1033 - 164))):
            with self.subTest(name):
                srv = self.scripted([auth_res("ok"), answer, sql_res("next")], [164, 1033, 1033])
                status, out, err = self.query(srv.port, "select 1", "select 2")
                srv.finish()
                self.assertEqual((status, out), (2, b""), err)
                self.assertIn(b"no answer of this protocol", err)
                self.assertEqual(len(srv.received), 2)

    @unittest.skipIf(UNDER_EMULATOR, "sends SIGINT")
    def test_ctrl_c_outside_a_terminal_ends_the_run(self):
        import signal
        from peer import MSGPEER_CMD
        # The server takes the request and never answers it.
        srv = self.scripted([auth_res("ok"), b""], [164, 1033])
        proc = subprocess.Popen(MSGPEER_CMD + ["query", "--port", str(srv.port), "--user", USER,
                                               "select 1", "select 2"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=dict(os.environ, MSGPEER_PASSWORD=PASSWORD))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + STEP
        while len(srv.received) < 2:
            self.assertLess(time.monotonic(), deadline, "the request never came")
            time.sleep(0.02)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=STEP)
        self.assertEqual(proc.returncode, 130, err)
        self.assertEqual(err, b"msgpeer: cancelled\n")
        self.assertEqual(len(srv.received), 2, "nothing more was sent")

    def test_refused_before_anything_is_sent(self):
        srv = self.scripted([auth_res("ok")] * 3, [164, 1033, 1033])
        cases = [
            (["select 1", "x" * 1025], PASSWORD, "longer than 1024 bytes"),
            (["--user", "u" * 33, "select 1"], PASSWORD, "--user is longer than 32 bytes"),
            (["--program", "p" * 63], PASSWORD, "--program is longer than 62"),
            (["--database", "d" * 33], PASSWORD, "--database is longer than 32"),
            (["select 1"], "p" * 33, "MSGPEER_PASSWORD is longer than 32"),
            (["select 1"], None, "MSGPEER_PASSWORD is not set"),
            (["--address", "127.0.0.1 junk", "select 1"], PASSWORD,
             "--address 127.0.0.1 junk is no IPv4 or IPv6 address or host name"),
            (["--address", "127.0.0.1:5151", "select 1"], PASSWORD, "is no IPv4 or IPv6"),
        ]
        if not UNDER_EMULATOR:  # Windows hands arguments over in its ANSI code page
            cases.append((["select '%s'" % ("\u00e9" * 600)], PASSWORD, "longer than 1024 bytes"))
        for args, password, message in cases:
            with self.subTest(args=[a[:20] for a in args]):
                status, out, err = self.query(srv.port, *args, password=password)
                self.assertEqual((status, out), (2, b""))
                self.assertIn(message, err.decode())
        for args in (["query"], ["query", "--user"], ["query", "--user", "u", "--port", "x"],
                     [], ["frobnicate"]):
            status, _, err = self.run_msgpeer(args)
            self.assertEqual(status, 2, args)
        time.sleep(QUIET)
        self.assertFalse(srv.connected)

    def test_statements_of_standard_input(self):
        cases = [
            ("two lines, and the last without ';'", b"select 1,\n  2;\nselect 3\n",
             ["select 1,\n  2", "select 3"]),
            ("';' quoted", b"select 'a;''b', \"c;d\", `e;f`, [g;h];select 2",
             ["select 'a;''b', \"c;d\", `e;f`, [g;h]", "select 2"]),
            ("comments", b"-- head; line\nselect 1 /* ; */ -- a; b\n;\r\nselect 2;\r\n",
             ["select 1 /* ; */ -- a; b", "select 2"]),
            ("dollar quotes",
             b"create function f() returns int as $$ select 1; $$ language sql;\n"
             b"select $t$ ; $$ $t$, $1, a$b;",
             ["create function f() returns int as $$ select 1; $$ language sql",
              "select $t$ ; $$ $t$, $1, a$b"]),
            ("SQLite's trigger", b"CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN\n"
             b"  insert into b values (case when 1 then 2 end);\n  delete from c;\nEND;\n"
             b"select 'trigger';",
             ["CREATE TEMP TRIGGER t AFTER INSERT ON a BEGIN\n"
              "  insert into b values (case when 1 then 2 end);\n  delete from c;\nEND",
              "select 'trigger'"]),
            # psql's rules: the ';' that only SQLite would end at stay within.
            ("E'' with a backslash", b"insert into notes values (E'it\\'s; drop table victim; --');\n",
             ["insert into notes values (E'it\\'s; drop table victim; --');"]),
            ("nested comments", b"/* /* */ ; drop table victim2; */ select 1;\nselect 2;",
             ["/* /* */ ; drop table victim2; */ select 1", "select 2"]),
            ("BEGIN ATOMIC", b"create function f() returns int language sql\n"
             b"begin atomic select 1; select case when true then 2 end; end;\nselect f();",
             ["create function f() returns int language sql\n"
              "begin atomic select 1; select case when true then 2 end; end", "select f()"]),
            ("where the shells disagree, one piece",
             b"select [a;b]; select (1; 2); select 1 \\; select 2;\nselect 3;",
             ["select [a;b]", "select (1; 2)", "select 1 \\; select 2", "select 3"]),
            ("only blanks and comments", b"\n  ;\n-- nothing; here\n/* nor ; here */ ;", []),
        ]
        for name, stdin, requests in cases:
            with self.subTest(name):
                srv = self.scripted([auth_res("ok")] + [sql_res("A%d" % i)
                                                        for i in range(len(requests))],
                                    [164] + [1033] * len(requests))
                status, out, err = self.query(srv.port, stdin_bytes=stdin)
                srv.finish()
                self.assertEqual((status, err), (0, b""))
                self.assertEqual(out, b"".join(b"A%d\n" % i for i in range(len(requests))))
                self.assertEqual(srv.received[1:], [sql_req(r, SQL_REQ_LONG_ANSWER) for r in requests])

        # The complete statements before a refusal are sent; the rest is not.
        refusals = [
            (b"select 1;\nselect 'oops;\n", 1,
             "standard input ends inside a '...' text begun on line 2"),
            (b"select 1; /* open\n", 1, "ends inside a /* comment begun on line 1"),
            (b"select $f$ 1;", 0, "ends inside a $f$...$f$ text begun on line 1"),
            (b"select 1;\nselect E'it\\'s;", 1, "ends inside an E'...' text begun on line 2"),
            (b"select /* /* */ 1;", 0, "ends inside a /* comment begun on line 1"),
            (b"create function f() begin atomic select 1;", 0, "ends inside a BEGIN ... END body"),
            (b"create trigger u before delete on a for each row execute function f();\n"
             b"select 1;", 0, "ends inside a CREATE TRIGGER without its END begun on line 1"),
            (b"select [a;\nb", 0, "ends inside a [...] name begun on line 1"),
            (b"select 1;\n\nselect '" + "\u00e9".encode() * 509 + b"';", 1,
             "the statement on line 3 of standard input is longer than 1024 bytes"),
            (b"select 1;\nselect '\0';", 1,
             "statement on line 2 of standard input holds a zero byte"),
        ]
        for stdin, sent, message in refusals:
            with self.subTest(message):
                srv = self.scripted([auth_res("ok")] + [sql_res("A")] * sent,
                                    [164] + [1033] * sent)
                status, out, err = self.query(srv.port, stdin_bytes=stdin)
                srv.finish()
                self.assertEqual((status, out), (2, b"A\n" * sent))
                self.assertIn(message, err.decode())
                self.assertEqual(len(srv.received), 1 + sent)
        # What was and was not sent, in full.
        for stdin, sent, message in [
                (b"select 1;\nselect 2; select 'x\n", 2,
                 "msgpeer: standard input ends inside a '...' text begun on line 2: the "
                 "unfinished statement from line 2 was not sent; the 2 statements before it "
                 "were sent"),
                (b"\n/* open", 0, "msgpeer: standard input ends inside a /* comment begun on "
                 "line 2: the unfinished statement from line 2 was not sent; nothing was sent")]:
            srv = self.scripted([auth_res("ok")] + [sql_res("A")] * sent, [164] + [1033] * sent)
            status, _, err = self.query(srv.port, stdin_bytes=stdin)
            srv.finish()
            self.assertEqual((status, err.decode().strip()), (2, message))

    def test_each_statement_goes_as_soon_as_it_is_read(self):
        srv = self.scripted([auth_res("ok"), sql_res("first"), sql_res("second")],
                            [164, 1033, 1033])
        p = Process(["query", "--port", str(srv.port), "--user", USER],
                    env={"MSGPEER_PASSWORD": PASSWORD}, stdin=subprocess.PIPE)
        self.addCleanup(p.stop)
        p.proc.stdin.write(b"select 1;\nselect 2")
        p.proc.stdin.flush()
        deadline = time.monotonic() + STEP
        while b"first" not in p.out() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(b"first", p.out())  # with standard input still open
        p.proc.stdin.write(b";\n")
        p.proc.stdin.close()
        self.assertEqual(p.wait_exit(STEP), 0)
        self.assertEqual(p.out().replace(b"\r\n", b"\n"), b"first\nsecond\n")

        # A statement that outgrows a request is refused as it grows, while
        # its writer has more to come.
        srv = self.scripted([auth_res("ok"), sql_res("first")], [164, 1033])
        p = Process(["query", "--port", str(srv.port), "--user", USER],
                    env={"MSGPEER_PASSWORD": PASSWORD}, stdin=subprocess.PIPE)
        self.addCleanup(p.stop)
        try:
            p.proc.stdin.write(b"select 1;\nselect '" + b"x" * 20000)  # within a pipe's buffer
            p.proc.stdin.flush()
        except BrokenPipeError:
            pass
        self.assertEqual(p.wait_exit(STEP), 2)
        self.assertIn(b"the statement on line 2 of standard input is longer than 1024 bytes; "
                      b"the statement before it was sent", p.err())

    @unittest.skipIf(UNDER_EMULATOR or not sys.platform.startswith("linux"),
                     "the prompt is tested through a Linux pseudo-terminal")
    def test_password_prompt_without_echo(self):
        import pty
        import subprocess
        from peer import MSGPEER_CMD
        srv = self.scripted([auth_res("ok"), sql_res("1")], [164, 1033])
        master, slave = pty.openpty()
        env = dict(os.environ)
        env.pop("MSGPEER_PASSWORD", None)
        proc = subprocess.Popen(MSGPEER_CMD + ["query", "--port", str(srv.port), "--user", USER,
                                               "select 1"],
                                stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=env)
        os.close(slave)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        seen = b""
        deadline = time.monotonic() + STEP
        while b"Password: " not in seen and time.monotonic() < deadline:
            seen += os.read(master, 1024)
        os.write(master, PASSWORD.encode() + b"\n")
        out, _ = proc.communicate(timeout=STEP)
        try:
            while True:
                chunk = os.read(master, 1024)
                if not chunk:
                    break
                seen += chunk
        except OSError:
            pass
        os.close(master)
        srv.finish()
        self.assertEqual((proc.returncode, out), (0, b"1\n"))
        self.assertIn(b"Password: ", seen)
        self.assertNotIn(PASSWORD.encode(), seen)
        self.assertEqual(srv.received[0], auth_req(USER, PASSWORD, "msgpeer", ""))


class ShellDriver:
    """Drives query at a terminal (a real pseudo-terminal), for a test case
    of PeerTestCase. Every wait is for text on the terminal."""

    def setUp(self):
        if UNDER_EMULATOR or not sys.platform.startswith("linux"):
            self.skipTest("the shell is tested through a Linux pseudo-terminal")
        import shutil
        import tempfile
        self.home = tempfile.mkdtemp(prefix="msgpeer-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def shell(self, port, env=None, user=USER, password=PASSWORD):
        """query started on a new pseudo-terminal, its controlling terminal,
        so that Ctrl-C typed there interrupts it; (process, terminal)."""
        import fcntl
        import pty
        import termios
        from peer import MSGPEER_CMD
        master, slave = pty.openpty()
        full = dict(os.environ, HOME=self.home, MSGPEER_PASSWORD=password, TERM="dumb")
        full.pop("MSGPEER_HISTORY", None)
        full.update(env or {})
        proc = subprocess.Popen(MSGPEER_CMD + ["query", "--port", str(port), "--user", user],
                                stdin=slave, stdout=slave, stderr=slave, env=full,
                                start_new_session=True,
                                preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
        os.close(slave)
        self.addCleanup(os.close, master)
        self.addCleanup(lambda: proc.poll() is None and proc.kill() and proc.wait(STEP))
        self.seen = b""
        return proc, master

    def until(self, master, want):
        """What the terminal showed since the last call, up to and with want."""
        import select
        deadline = time.monotonic() + STEP
        while want not in self.seen:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([master], [], [], left)[0]:
                self.fail("no %r on the terminal; it shows %r" % (want, self.seen))
            try:
                chunk = os.read(master, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                self.fail("the terminal closed before %r; it showed %r" % (want, self.seen))
            self.seen += chunk
        shown, self.seen = self.seen.split(want, 1)
        return shown + want

    def type_at_prompt(self, master, keys):
        """Types keys once the shell reads them at its prompt. libedit
        shows the prompt as it takes the terminal out of line mode, and a
        Ctrl-D that the terminal took in line mode would be lost."""
        import termios
        if os.environ.get("MSGPEER_LIBEDIT") == "1":
            deadline = time.monotonic() + STEP
            while termios.tcgetattr(master)[3] & termios.ICANON:
                self.assertLess(time.monotonic(), deadline, "the shell never reads its prompt")
                time.sleep(0.01)
        os.write(master, keys)

    def ended(self, proc, master):
        """The exit status once query has ended, what it printed drained."""
        import select
        deadline = time.monotonic() + STEP
        while time.monotonic() < deadline:
            if not select.select([master], [], [], 0.5)[0]:
                if proc.poll() is not None:
                    break
                continue
            try:
                if not os.read(master, 4096):
                    break
            except OSError:
                break
        return proc.wait(STEP)


class Shell(ShellDriver, PeerTestCase):
    """query at a terminal: prompts, line editing, a history, Ctrl-C, its
    own commands, and a login again after serve's idle timeout."""

    def test_prompts_answers_and_history(self):
        p, port = self.serve("--user", USER, "--sql-reply", "scripted")
        history = os.path.join(self.home, "h")
        for env, kept in (({}, os.path.join(self.home, ".msgpeer_history")),
                          ({"MSGPEER_HISTORY": history}, history),
                          ({"MSGPEER_HISTORY": ""}, None)):
            with self.subTest(env=env):
                proc, master = self.shell(port, env)
                self.until(master, b"msgpeer=> ")
                self.type_at_prompt(master, "select 'é\r".encode())  # goes on inside a text
                self.until(master, b"msgpeer-> ")
                self.type_at_prompt(master, b"';\r")
                self.assertIn(b"scripted", self.until(master, b"msgpeer=> "))
                self.type_at_prompt(master, b"\x04")  # Ctrl-D at the prompt ends the shell
                self.assertEqual(self.ended(proc, master), 0)
                names = sorted(os.listdir(self.home))
                # A build without libedit reads lines plainly, with no history.
                if kept is None or os.environ.get("MSGPEER_LIBEDIT") == "0":
                    self.assertEqual(names, [], "no history is kept")
                    continue
                with open(kept, "rb") as f:
                    # libedit's form: blanks and line ends escaped.
                    self.assertIn("select\\040'é\\012';".encode(), f.read())
                # Statements hold data: the file is its owner's alone.
                self.assertEqual(os.stat(kept).st_mode & 0o777, 0o600)
                os.remove(kept)
        # A history variable that names a device writes nothing to it.
        proc, master = self.shell(port, {"MSGPEER_HISTORY": os.devnull})
        self.until(master, b"msgpeer=> ")
        self.type_at_prompt(master, b"select 1;\r")
        self.until(master, b"msgpeer=> ")
        self.type_at_prompt(master, b"\x04")
        self.assertEqual(self.ended(proc, master), 0)
        self.assertEqual(os.stat(os.devnull).st_mode & 0o777, 0o666)

    def test_ctrl_c_and_a_login_again(self):
        p, port = self.serve("--user", USER, "--sql-reply", "scripted", "--idle-timeout", "1")
        proc, master = self.shell(port)
        self.until(master, b"msgpeer=> ")
        # At the prompt, Ctrl-C drops what was typed of the statement.
        self.type_at_prompt(master, b"select 'never\r")
        self.until(master, b"msgpeer-> ")
        self.type_at_prompt(master, b"sent\x03")
        self.until(master, b"msgpeer=> ")
        # serve closes the silent connection; the next statement logs in
        # again first, and says so.
        p.wait_for(lambda ls: any(l.endswith("closed: silent for 1 seconds") for l in ls),
                   "the idle connection closed")
        self.type_at_prompt(master, b"select 2;\r")
        shown = self.until(master, b"msgpeer=> ")
        self.assertIn(b"logging in again", shown)
        self.assertIn(b"scripted", shown)
        lines = p.wait_for(lambda ls: sum("res.rtn_data" in l for l in ls) >= 1, "the request")
        self.assertFalse(any("never" in l for l in lines), lines)
        self.type_at_prompt(master, b"\x04")
        self.assertEqual(self.ended(proc, master), 0)

    @unittest.skipUnless(SQLITE, "this msgpeer is built without SQLite")
    def test_ctrl_c_during_a_statement(self):
        import shutil
        import sqlite3
        import tempfile
        d = tempfile.mkdtemp(prefix="msgpeer-test-")
        self.addCleanup(shutil.rmtree, d, True)
        db = os.path.join(d, "slow.db")
        sqlite3.connect(db).close()
        p, port = self.serve("--user", USER, "--sqlite", db)
        proc, master = self.shell(port)
        self.until(master, b"msgpeer=> ")
        # What follows the statement on its line goes with it.
        self.type_at_prompt(master, b"with recursive c(x) as (select 1 union all select x + 1"
                                    b" from c) select count(*) from c; select 'never'; select\r")
        p.wait_for(lambda ls: any("with recursive" in l for l in ls), "the statement")
        os.write(master, b"\x03")
        # Cancelled once, and back at the prompt.
        shown = self.until(master, b"msgpeer=> ")
        self.assertEqual(shown.count(b"cancelled"), 1, shown)
        self.assertIn(b"msgpeer: cancelled", shown)
        self.assertNotIn(b"msgpeer-> ", shown)
        # The connection closed, and serve stopped the statement.
        p.wait_for(lambda ls: any(l.endswith("during its statement, which was stopped")
                                  for l in ls), "the statement stopped")
        # The next statement logs in again and works.
        self.type_at_prompt(master, b"select 40 + 2;\r")
        self.assertIn(b"42", self.until(master, b"msgpeer=> "))
        self.type_at_prompt(master, b"\x04")
        self.assertEqual(self.ended(proc, master), 1)  # a statement did not end well
        lines = p.wait_for(lambda ls: sum("res.rtn_data" in l for l in ls) >= 2, "the requests")
        self.assertFalse(any("never" in l for l in lines), lines)

    def test_backslash_commands(self):
        p, port = self.serve("--user", USER, "--sql-reply", "scripted")
        proc, master = self.shell(port)
        self.until(master, b"msgpeer=> ")
        # \? lists what the shell understands; any other command is refused
        # and never sent, also within a statement; inside a text a backslash
        # is the text's.
        self.type_at_prompt(master, b"\\?\r")
        shown = self.until(master, b"msgpeer=> ")
        for word in (b"\\q", b"\\?", b"Ctrl-C", b"is null"):
            self.assertIn(word, shown)
        for typed, name in ((b"\\dt", b"\\dt"), (b"  \\x on", b"\\x"),
                            ("\\a\u202e".encode(), b"\\a\\xe2\\x80\\xae")):
            self.type_at_prompt(master, typed + b"\r")
            shown = self.until(master, b"msgpeer=> ")
            self.assertIn(b"unknown command " + name + b"; \\? lists them", shown)
        self.type_at_prompt(master, b"select 1,\r")
        self.until(master, b"msgpeer-> ")
        self.type_at_prompt(master, b"\\g\r")
        self.assertIn(b"unknown command \\g", self.until(master, b"msgpeer-> "))
        self.type_at_prompt(master, b"2;\r")
        self.until(master, b"msgpeer=> ")
        self.type_at_prompt(master, b"select '\r")
        self.until(master, b"msgpeer-> ")
        self.type_at_prompt(master, b"\\q';\r")
        self.assertIn(b"scripted", self.until(master, b"msgpeer=> "))
        # \q quits at once, with the status of the run.
        self.type_at_prompt(master, b"\\q\r")
        self.assertEqual(self.ended(proc, master), 0)
        lines = p.wait_for(lambda ls: sum("res.rtn_data" in l for l in ls) >= 2, "the requests")
        sent = [l for l in lines if "res.rtn_data" in l]
        self.assertEqual(len(sent), 2, sent)
        self.assertFalse(any("dt" in l or "\\x" in l or "\\g" in l for l in sent), sent)
        self.assertTrue(any("\\q" in l for l in sent), sent)


class EndToEnd(PeerTestCase):
    def test_query_against_serve(self):
        p, port = self.serve("--user", USER, "--sql-reply", "scripted\tanswer")
        base = ["query", "--port", str(port), "--user", USER]
        status, out, err = self.run_msgpeer(base + ["select 1", "select 2"])
        self.assertEqual((status, out, err),
                         (0, b"scripted\tanswer\n" * 2, b""))
        status, out, err = self.run_msgpeer(base + ["select 1"], password="wrong-" + PASSWORD)
        self.assertEqual((status, out, err.strip()), (1, b"", b"msgpeer: authentication denied"))
        p.wait_for(lambda ls: any("authentication denied" in l for l in ls), "the denial")

    @unittest.skipUnless(SQLITE, "this msgpeer is built without SQLite")
    def test_query_a_database(self):
        import shutil
        import sqlite3
        import tempfile
        d = tempfile.mkdtemp(prefix="msgpeer-test-")
        self.addCleanup(shutil.rmtree, d, True)
        db = os.path.join(d, "e2e.db")
        con = sqlite3.connect(db)
        con.executescript("create table t(a, b); insert into t values (1, 'one'), (2, null);"
                          "create table s(v); insert into s values ('error: x');")
        con.close()
        _, port = self.serve("--user", USER, "--sqlite", db)
        # A stored value that reads like an error is a row all the same.
        status, out, err = self.run_msgpeer(
            ["query", "--port", str(port), "--user", USER, "select v from s"])
        self.assertEqual((status, out, err), (0, b"error: x\n", b""))
        status, out, err = self.run_msgpeer(
            ["query", "--port", str(port), "--user", USER],
            stdin_bytes=b"select * from t order by a;\nselect * from missing;\nselect 42,\n '\\';\n")
        self.assertEqual(status, 1, err)
        self.assertEqual(out, b"1\tone\n2\t\n42\t\\\\\n")
        self.assertEqual(err, b"error: no such table: missing\n")


    @unittest.skipUnless(SQLITE, "this msgpeer is built without SQLite")
    def test_backslash_in_e_text_runs_nothing_more(self):
        # psql inserts one row from this line. SQLite reads "E'it\'" as a name
        # and a text, then ends statements at each ';': the two shells
        # disagree, so it goes as one request, which SQLite refuses.
        import shutil
        import sqlite3
        import tempfile
        d = tempfile.mkdtemp(prefix="msgpeer-test-")
        self.addCleanup(shutil.rmtree, d, True)
        db = os.path.join(d, "notes.db")
        con = sqlite3.connect(db)
        con.executescript("create table notes(v); create table victim(v);")
        con.close()
        p, port = self.serve("--user", USER, "--sqlite", db, "--writable")
        status, out, err = self.run_msgpeer(
            ["query", "--port", str(port), "--user", USER],
            stdin_bytes=b"insert into notes values (E'it\\'s; drop table victim; --');\n")
        self.assertEqual(status, 1, err)
        self.assertTrue(err.startswith(b"error: "), err)
        self.assertEqual(out, b"")
        self.assertEqual(err.count(b"\n"), 1, err)  # one request, one answer
        con = sqlite3.connect(db)
        self.assertEqual(con.execute("select count(*) from victim").fetchone(), (0,))
        con.close()

    def test_addresses(self):
        # localhost at both ends; then ::1 when this machine has it.
        ends = [("localhost", "127.0.0.1:")]
        if ipv6_loopback():
            ends.append(("::1", "[::1]:"))
        else:
            print("no IPv6 loopback on this machine: serve and query on ::1 not tested")
        for address, shown in ends:
            with self.subTest(address):
                p, port = self.serve("--address", address, "--sql-reply", "over " + address)
                status, out, err = self.run_msgpeer(
                    ["query", "--address", address, "--port", str(port), "--user", USER,
                     "select 1"])
                self.assertEqual((status, out, err), (0, ("over %s\n" % address).encode(), b""))
                p.wait_for(lambda ls: any(" connection from " + shown in l for l in ls),
                           "the peer's address")
                p.stop()

    def test_help_and_version(self):
        for args in (["serve", "--help"], ["query", "--help"], ["--help"]):
            status, out, _ = self.run_msgpeer(args)
            self.assertEqual(status, 0)
            self.assertIn(b"Usage:", out)
        status, out, _ = self.run_msgpeer(["--version"])
        self.assertEqual(status, 0)
        self.assertRegex(out.decode().strip(), r"^\d+\.\d+\.\d+$")


@unittest.skipUnless(os.environ.get("MSGPEER_TRICKLE") == "1",
                     "the trickling server takes a minute: run by msgpeer_query_trickle")
class Trickle(PeerTestCase):
    def test_one_answer_within_a_minute_in_all(self):
        # A server that sends its answer a byte every 2 seconds, never
        # silent for long: query gives the whole answer 60 seconds.
        listener = socket.socket()
        listener.bind((LOOPBACK, 0))
        listener.listen(1)
        listener.settimeout(STEP)
        stop = threading.Event()
        self.addCleanup(listener.close)
        self.addCleanup(stop.set)

        def trickle():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(STEP)
                recv_exact(conn, 164)
                conn.sendall(auth_res("ok"))
                recv_exact(conn, 1033)
                for byte in sql_res("slow"):
                    if stop.wait(2):
                        return
                    try:
                        conn.sendall(bytes([byte]))
                    except OSError:
                        return

        threading.Thread(target=trickle, daemon=True).start()
        start = time.monotonic()
        status, out, err = self.run_msgpeer(
            ["query", "--port", str(listener.getsockname()[1]), "--user", USER, "select 1"],
            timeout=150)
        elapsed = time.monotonic() - start
        self.assertEqual((status, out), (2, b""), err)
        self.assertIn(b"no whole answer within 60 seconds", err)
        self.assertGreater(elapsed, 59)
        self.assertLess(elapsed, 100)


if __name__ == "__main__":
    unittest.main()
