"""The Lua dissector under the real tshark.

Writes pcap files of generated TCP conversations (records built by
tests/support/records.py from the protocol's layout), runs `tshark -X lua_script:... -T fields`
on each and checks what it shows. When the test may capture on the loopback
interface (root in CI), it also records real msgpeer query / serve traffic
and checks that it dissects like the generated login and query.

Environment:
  TSMSG_LUA    the dissector (default: ../tsmsg.lua beside this directory)
  TSHARK       the tshark to run (default: tshark on PATH)
  MSGPEER_CMD  the command that starts msgpeer; without it the capture part
               is skipped

Exits 77 (CTest's skip) with one message when tshark is missing. Every wait
is bounded and every process is ended by its own pid.
"""

import os
import random
import re
import selectors
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The records' encoders, shared with the other suites; CTest puts the folder
# on PYTHONPATH, and a run by hand finds it here.
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "support"))
from records import auth_req, auth_res, long_answer, sql_record as sql  # noqa: E402

LUA = os.path.abspath(os.environ.get("TSMSG_LUA") or os.path.join(HERE, "..", "tsmsg.lua"))
TSHARK = os.environ.get("TSHARK") or shutil.which("tshark")
STEP = 30.0  # bound of one tshark run or one process step

# ---------------------------------------------------------------- pcap writer

def _checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Pcap:
    """Raw IPv4 packets (LINKTYPE_RAW) of TCP connections on 127.0.0.1."""

    def __init__(self):
        self.packets = []
        self.clock = 1700000000.0

    def packet(self, src, dst, sport, dport, seq, ack, flags, payload=b""):
        tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                          5 << 4, flags, 65535, 0, 0) + payload
        pseudo = socket.inet_aton(src) + socket.inet_aton(dst) + struct.pack("!BBH", 0, 6, len(tcp))
        tcp = tcp[:16] + struct.pack("!H", _checksum(pseudo + tcp)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), len(self.packets) & 0xFFFF,
                         0x4000, 64, 6, 0, socket.inet_aton(src), socket.inet_aton(dst))
        ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
        self.clock += 0.001
        self.packets.append((self.clock, ip + tcp))

    def write(self, path):
        with open(path, "wb") as f:
            f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101))
            for when, data in self.packets:
                sec = int(when)
                f.write(struct.pack("<IIII", sec, int((when - sec) * 1e6), len(data), len(data)))
                f.write(data)


SYN, FIN, PSH, ACK = 0x02, 0x01, 0x08, 0x10


class Conn:
    """One TCP connection in a Pcap: handshake, data segments that the
    other side acknowledges, and a close."""

    def __init__(self, pcap, server_port, client_port=40000):
        self.pcap = pcap
        self.ends = {"c": ("127.0.0.1", client_port), "s": ("127.0.0.2", server_port)}
        self.seq = {"c": 1000, "s": 5000}
        self._send("c", SYN)
        self._send("s", SYN | ACK)
        self._send("c", ACK)

    def _send(self, side, flags, payload=b""):
        other = "s" if side == "c" else "c"
        (src, sport), (dst, dport) = self.ends[side], self.ends[other]
        ack = self.seq[other] if flags & ACK else 0
        self.pcap.packet(src, dst, sport, dport, self.seq[side], ack, flags, payload)
        self.seq[side] += len(payload) + (1 if flags & (SYN | FIN) else 0)

    def send(self, side, data, cuts=()):
        """data from side ("c" or "s"), one segment per piece between cuts."""
        bounds = [0] + list(cuts) + [len(data)]
        for a, b in zip(bounds, bounds[1:]):
            self._send(side, PSH | ACK, data[a:b])
            self._send("s" if side == "c" else "c", ACK)

    def close(self):
        self._send("c", FIN | ACK)
        self._send("s", FIN | ACK)
        self._send("c", ACK)


# ------------------------------------------------------------------ tshark

FIELDS = ["tsmsg.msg_type", "tsmsg.db_user", "tsmsg.password", "tsmsg.program_name",
          "tsmsg.db_name", "tsmsg.rtn_len", "tsmsg.rtn_data", "tsmsg.sql_type"]
# The fields of each record type, in the order of FIELDS.
TYPE_FIELDS = {1: FIELDS[1:5], 2: ["tsmsg.rtn_len", "tsmsg.rtn_data"],
               3: FIELDS[5:], 4: FIELDS[5:]}
TEXTS = set(FIELDS[1:5] + ["tsmsg.rtn_data"])
AGG = "\x1f"  # between the occurrences of a field in one frame
EXPERTS = ["tsmsg.unknown_type", "tsmsg.rtn_len_mismatch", "tsmsg.not_terminated"]


def tshark(pcap, *args):
    """tshark's standard output for pcap with the dissector loaded. Its
    standard error may only hold the warning about running as root; a Lua
    error anywhere fails the test."""
    cmd = [TSHARK, "-n", "-X", "lua_script:" + LUA, "-r", pcap] + list(args)
    run = subprocess.run(cmd, capture_output=True, timeout=STEP)
    err = [line for line in run.stderr.decode(errors="replace").splitlines()
           if line.strip() and not line.startswith("Running as user")]
    if run.returncode != 0 or err:
        raise AssertionError("%s: status %d\n%s" % (" ".join(cmd), run.returncode, "\n".join(err)))
    out = run.stdout.decode()
    if "Lua Error" in out or "Lua error" in out:
        raise AssertionError("Lua error in the output of %s:\n%s" % (" ".join(cmd), out))
    return out


def frames(pcap, *args, texts=True):
    """frame number -> dict of every field (a list of its occurrences) and
    the Info column, for every frame. tshark escapes tabs and line ends in
    texts but not every control character: texts=False leaves the texts
    out, for traffic whose texts may hold the aggregator."""
    names = ["frame.number", "_ws.expert.message", "_ws.malformed", "tsmsg.msg_type",
             "tsmsg.rtn_len", "tsmsg.sql_type"] + EXPERTS
    if texts:
        names += ["_ws.col.Info"] + sorted(TEXTS)
    cmd = ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + AGG]
    for n in names:
        cmd += ["-e", n]
    result = {}
    for line in tshark(pcap, *(list(args) + cmd)).split("\n")[:-1]:
        cols = line.split("\t")
        assert len(cols) == len(names), repr(line)
        row = {n: (c.split(AGG) if c else []) for n, c in zip(names, cols)}
        if texts:
            row["info"] = cols[names.index("_ws.col.Info")]
        result[int(cols[0])] = row
    return result


def records(rows):
    """The records that the frames show, in order: (frame, msg_type, {field: value})."""
    out = []
    for number in sorted(rows):
        row = rows[number]
        taken = {n: iter(row.get(n, [])) for n in FIELDS}
        for msg_type in row["tsmsg.msg_type"]:
            msg_type = int(msg_type)
            # A frame's one empty text prints as nothing at all.
            fields = {n: next(taken[n]) if n not in TEXTS else next(taken[n], "")
                      for n in TYPE_FIELDS.get(msg_type, [])}
            out.append((number, msg_type, fields))
    return out


def login_fields(user, password, program, db):
    return {"tsmsg.db_user": user, "tsmsg.password": password,
            "tsmsg.program_name": program, "tsmsg.db_name": db}


def answer_fields(text, rtn_len=None):
    return {"tsmsg.rtn_len": str(len(text) if rtn_len is None else rtn_len),
            "tsmsg.rtn_data": text}


def sql_fields(text, sql_type, rtn_len=None):
    fields = answer_fields(text, rtn_len)
    fields["tsmsg.sql_type"] = str(sql_type)
    return fields


# The login and query that both the generated and the captured traffic hold.
USER, PASSWORD, PROGRAM, DB = "demo", "s3cret-Pass", "msgpeer", "main"
AUTH_REPLY, SQL_REPLY = "welcome demo", "1\tone"
SQL_REPLY_SHOWN = "1\\tone"  # as tshark prints it: control characters escaped
QUERIES = ["select 1", "select name from t where id = 2"]


def login_and_query(conn):
    conn.send("c", auth_req(USER.encode(), PASSWORD.encode(), PROGRAM.encode(), DB.encode()))
    conn.send("s", auth_res(AUTH_REPLY.encode()))
    for q in QUERIES:
        conn.send("c", sql(3, q.encode(), 0))
        conn.send("s", sql(4, SQL_REPLY.encode(), 123))


def expected_login_and_query():
    want = [(1, login_fields(USER, PASSWORD, PROGRAM, DB)), (2, answer_fields(AUTH_REPLY))]
    for q in QUERIES:
        want += [(3, sql_fields(q, 0)), (4, sql_fields(SQL_REPLY_SHOWN, 123, len(SQL_REPLY)))]
    return want


def assert_clean(test, rows):
    """No expert info of the dissector's own, nothing malformed."""
    for number, row in rows.items():
        for name in EXPERTS + ["_ws.malformed"]:
            test.assertEqual(row[name], [], "frame %d: %s" % (number, name))
        for message in row["_ws.expert.message"]:
            test.assertNotRegex(message, "msg_type|rtn_len|terminated|Lua|Malformed",
                                "frame %d" % number)


class Dissector(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tsmsg-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def pcap(self, name, *builds, port=5151):
        """A pcap of one connection per build, one after the other."""
        pcap = Pcap()
        for i, build in enumerate(builds):
            conn = Conn(pcap, port, client_port=40000 + i)
            build(conn)
            conn.close()
        path = os.path.join(self.dir, name)
        pcap.write(path)
        return path

    def assertClean(self, rows):
        assert_clean(self, rows)

    def test_error_and_a_row_that_reads_like_one(self):
        def build(conn):
            conn.send("c", sql(3, b"select x", 0))
            conn.send("s", sql(4, b"error: no such column: x", 124))
            conn.send("c", sql(3, b"select 'error: no'", 0))
            conn.send("s", sql(4, b"error: no", 123))

        rows = frames(self.pcap("error.pcap", build))
        self.assertClean(rows)
        got = records(rows)
        self.assertEqual([rows[n]["info"] for n, _, _ in got], [
            "sql request: select x", "sql response (error): error: no such column: x",
            "sql request: select 'error: no'", "sql response: error: no"])
        self.assertEqual([f["tsmsg.sql_type"] for _, t, f in got if t == 4], ["124", "123"])

    def test_login_and_query(self):
        path = self.pcap("login_query.pcap", login_and_query)
        rows = frames(path)
        self.assertClean(rows)
        got = records(rows)
        self.assertEqual([(t, f) for _, t, f in got], expected_login_and_query())
        info = [rows[n]["info"] for n, _, _ in got]
        self.assertEqual(info, [
            'auth request: user "demo", database "main"', "auth response: welcome demo",
            "sql request: select 1", "sql response: 1\\tone",
            "sql request: select name from t where id = 2", "sql response: 1\\tone"])
        # The value names, and rtn_len read from 2 bytes in an auth
        # response and from 4 in an SQL record (both at offset 2, behind the
        # 40 bytes of the IP and TCP headers).
        pdml = tshark(path, "-T", "pdml", "-Y", "tsmsg.msg_type == 2 or tsmsg.msg_type == 3")
        self.assertIn('showname="sql_type: 123 (rows)"', tshark(path, "-T", "pdml"))
        for name in ("auth response (2)", "sql request (3)"):
            self.assertIn('showname="msg_type: %s"' % name, pdml)
        self.assertIn('name="tsmsg.rtn_len" showname="rtn_len: 12" size="2" pos="42"', pdml)
        self.assertIn('name="tsmsg.rtn_len" showname="rtn_len: 8" size="4" pos="42"', pdml)

    def test_reassembly(self):
        """A record in three segments, the first of a single byte; an
        answer whose second piece also begins the next record; two records
        in one segment; all dissected once, in the frame that completes them."""
        def build(conn):
            login = auth_req(b"u", b"p", b"prog", b"d")
            query = sql(3, b"select 3", 7)
            conn.send("c", query, cuts=(1, 600))
            conn.send("s", auth_res(b"first") + sql(4, b"second", 123), cuts=(100, 761))
            conn.send("c", login + query)

        rows = frames(self.pcap("reassembly.pcap", build))
        self.assertClean(rows)
        got = records(rows)
        self.assertEqual([(t, f) for _, t, f in got], [
            (3, sql_fields("select 3", 7)),
            (2, answer_fields("first")),
            (4, sql_fields("second", 123)),
            (1, login_fields("u", "p", "prog", "d")),
            (3, sql_fields("select 3", 7))])
        number = [n for n, _, _ in got]
        # Handshake 1-3; the request's pieces are frames 4, 6, 8; the answer's 10, 12, 14.
        self.assertEqual(number[:3], [8, 12, 14])
        self.assertEqual(number[3], number[4])
        self.assertEqual(rows[number[3]]["info"],
                         'auth request: user "u", database "d"; sql request: select 3')
        for n in (4, 6, 10):
            self.assertEqual(rows[n]["tsmsg.msg_type"], [], "frame %d" % n)

    def test_other_port(self):
        """Only 5151 is taken by default; Decode As reaches any other port,
        and 5150 stays with whoever else speaks there."""
        for port in (47000, 5150):
            path = self.pcap("port%d.pcap" % port, login_and_query, port=port)
            self.assertEqual(records(frames(path)), [], port)
            rows = frames(path, "-d", "tcp.port==%d,tsmsg" % port)
            self.assertClean(rows)
            self.assertEqual([(t, f) for _, t, f in records(rows)], expected_login_and_query())

    def test_unknown_type(self):
        """After an unknown type the direction is dropped for good, with one
        error; the other direction goes on."""
        def build(conn):
            conn.send("c", auth_req(b"u", b"p", b"prog", b"d") + b"\x00\x01" + b"x" * 200)
            conn.send("s", auth_res(b"ok"))
            conn.send("c", sql(3, b"select 1", 0))  # a record again, but out of step
            conn.send("s", sql(4, b"late", 123))

        rows = frames(self.pcap("unknown_type.pcap", build))
        got = records(rows)
        self.assertEqual([(n, t) for n, t, _ in got], [(4, 1), (4, 256), (6, 2), (10, 4)])
        errors = [(n, r["_ws.expert.message"]) for n, r in rows.items() if r["tsmsg.unknown_type"]]
        self.assertEqual(len(errors), 1, errors)
        self.assertEqual(errors[0][0], 4)
        self.assertTrue(any("unknown" in m for m in errors[0][1]), errors)
        self.assertIn("not dissected", rows[8]["info"])
        self.assertEqual(rows[8]["tsmsg.msg_type"], [])

        # Types 0 and 5 as the first record of a connection each: neither
        # loops, neither is taken for a record, one error each.
        rows = frames(self.pcap("type0_type5.pcap", lambda c: c.send("c", b"\x00\x00" * 100),
                                lambda c: c.send("c", b"\x05\x00" + b"\xff" * 50)))
        self.assertEqual([t for _, t, _ in records(rows)], [0, 5])
        self.assertEqual(sum(len(r["tsmsg.unknown_type"]) for r in rows.values()), 2)

    def test_any_bytes(self):
        """Whatever a peer sends, in whatever pieces, gives no Lua error and
        no exception, in one pass and in two."""
        rng = random.Random(19)
        starts = [struct.pack("<H", t) for t in (1, 2, 3, 4, 0, 5, 256)]

        def build(conn):
            for _ in range(8):
                data = rng.choice(starts) + bytes(rng.randrange(256)
                                                  for _ in range(rng.randrange(2000)))
                cuts = sorted(rng.sample(range(1, len(data)), min(3, len(data) - 1)))
                conn.send(rng.choice("cs"), data, cuts)

        path = self.pcap("any_bytes.pcap", *([build] * 12))
        for passes in ([], ["-2"]):
            rows = frames(path, *passes, texts=False)
            # (An unknown msg_type is malformed, so _ws.malformed is set.)
            for number, row in rows.items():
                for message in row["_ws.expert.message"]:
                    self.assertNotRegex(message, "Lua|Exception", "frame %d" % number)
            self.assertTrue(any(row["tsmsg.unknown_type"] for row in rows.values()))

    def test_rtn_len_mismatch(self):
        def build(conn):
            conn.send("s", auth_res(b"ok", rtn_len=-1))  # 16 bits: ff ff
            conn.send("s", auth_res(b"", rtn_len=0))
            conn.send("s", sql(4, b"ab", 123, rtn_len=0x10002))  # 02 00 01 00: 32 bits
            conn.send("c", sql(3, b"select", 0, rtn_len=5))

        rows = frames(self.pcap("rtn_len.pcap", build))
        got = records(rows)
        self.assertEqual([f["tsmsg.rtn_len"] for _, _, f in got], ["-1", "0", "65538", "5"])
        warned = [n for n, r in rows.items() if r["tsmsg.rtn_len_mismatch"]]
        self.assertEqual(warned, [got[0][0], got[2][0], got[3][0]])
        for n in warned:
            self.assertTrue(any("rtn_len" in m for m in rows[n]["_ws.expert.message"]))
        self.assertEqual([f["tsmsg.rtn_data"] for _, _, f in got], ["ok", "", "ab", "select"])

    def test_texts(self):
        """A text without its zero ends at its field's last byte, even with
        more non-zero bytes behind it, and is reported; bytes behind a zero
        are ignored; what is not UTF-8 never reaches the output raw."""
        full33, full62 = b"U" * 33, b"P" * 63
        MIXED = "grüße €".encode() + b" a\xffb\xe2\x82"
        def build(conn):
            # db_name full, then the next record's bytes: no zero until far on.
            conn.send("c", auth_req(full33, b"pw\0junk", full62, b"N" * 33) +
                      sql(3, b"Q" * 1025, 0x4141, rtn_len=1025))
            conn.send("s", auth_res(b"R" * 257, rtn_len=257))
            conn.send("s", sql(4, b"S" * 1024, 123))  # exactly the capacity: well-formed
            # UTF-8 kept; a byte that is none shown as U+FFFD; rtn_len counts bytes.
            conn.send("s", auth_res(MIXED))

        rows = frames(self.pcap("not_terminated.pcap", build))
        got = records(rows)
        self.assertEqual([f for _, _, f in got], [
            login_fields("U" * 33, "pw", "P" * 63, "N" * 33),
            sql_fields("Q" * 1025, 0x4141),
            answer_fields("R" * 257),
            sql_fields("S" * 1024, 123),
            answer_fields("grüße € a\ufffdb\ufffd\ufffd", len(MIXED))])
        warnings = {n: r["_ws.expert.message"] for n, r in rows.items()
                    if r["tsmsg.not_terminated"]}
        self.assertEqual(sorted(warnings), [got[0][0], got[2][0]])
        self.assertEqual(len(warnings[got[0][0]]), 4)  # db_user, program_name, db_name, rtn_data
        for messages in warnings.values():
            self.assertTrue(all("not terminated" in m for m in messages), messages)
        for number in (got[3][0], got[4][0]):
            self.assertEqual(rows[number]["_ws.expert.message"], [])


    def test_texts_escaped(self):
        """A peer's text is shown as the console shows it: no line feed,
        tab or terminal control of its own reaches tshark's lines, the Info
        column or a field's display, so no text can pass for another frame;
        the field's value stays the text itself, for filters."""
        STATEMENT = "select 1,\n\t'a\\b'\r\nfrom t"
        FORGED = "select '    99 0.1  10.0.0.1 → 10.0.0.2  TSMSG forged'"
        FORGED_LINE = "select '\n    99 0.1  10.0.0.1 → 10.0.0.2  TSMSG forged'"

        def build(conn):
            for text in (STATEMENT, FORGED, FORGED_LINE):
                conn.send("c", sql(3, text.encode(), 0))
            conn.send("c", auth_req(b"a\nb", b"p\x1b[2J", "pr\u202eog\u00ad".encode(),
                                    b"d\xff\x7f"))

        path = self.pcap("escaped.pcap", build)
        lines = tshark(path).split("\n")[:-1]
        self.assertEqual([int(line.split()[0]) for line in lines],
                         list(range(1, len(lines) + 1)), "\n".join(lines))
        rows = frames(path)
        self.assertClean(rows)
        got = records(rows)
        shown = {
            got[0][0]: "sql request: select 1,\\n\\t'a\\\\b'\\r\\nfrom t",
            got[1][0]: "sql request: " + FORGED,
            got[2][0]: "sql request: select '\\n    99 0.1  10.0.0.1 → 10.0.0.2  TSMSG forged'",
            got[3][0]: 'auth request: user "a\\nb", database "d\\xff\\x7f"',
        }
        for number, info in shown.items():
            self.assertEqual(rows[number]["info"], info)
            line = [line for line in lines if int(line.split()[0]) == number][0]
            self.assertTrue(line.endswith(info), line)
        self.assertFalse([line for line in lines if "forged" in line and "sql request" not in line])

        pdml = tshark(path, "-T", "pdml", "-Y", "tsmsg.msg_type == 1")
        for name, display in (("db_user", "a\\nb"), ("password", "p\\x1b[2J"),
                              ("program_name", "pr\\xe2\\x80\\xaeog\\xc2\\xad"),
                              ("db_name", "d\\xff\\x7f")):
            self.assertIn('name="tsmsg.%s" showname="%s: %s"' % (name, name, display), pdml)

        # Filters match the texts as they were sent.
        for filt, text in (('tsmsg.rtn_data == "select 1,\\n\\t\'a\\\\b\'\\r\\nfrom t"', STATEMENT),
                           ('tsmsg.password == "p\\x1b[2J"', None),
                           ('tsmsg.program_name == "pr\\xe2\\x80\\xaeog\\xc2\\xad"', None)):
            found = frames(path, "-Y", filt)
            self.assertEqual(list(found), [got[0][0] if text else got[3][0]], filt)

    def test_format_characters_as_the_console(self):
        """The dissector's table of format characters is the console's."""
        header = os.path.join(HERE, "..", "..", "platform", "format_chars.h")
        if not os.path.exists(header):
            self.skipTest("no platform/format_chars.h beside the dissector")
        with open(header, encoding="utf-8") as f:
            want = re.findall(r"\{0x([0-9A-F]+), 0x([0-9A-F]+)\}", f.read())
        with open(LUA, encoding="utf-8") as f:
            lua = f.read()
        table = lua[lua.index("local FORMAT_CHARS = {"):]
        table = table[:table.index("\n}")]
        self.assertEqual(re.findall(r"\{ 0x([0-9A-F]+), 0x([0-9A-F]+) \}", table), want)
        self.assertTrue(want)

# --------------------------------------------------------- real traffic

def msgpeer_cmd():
    cmd = os.environ.get("MSGPEER_CMD")
    if not cmd:
        return None
    return [os.path.abspath(w) if "/" in w and os.path.exists(w) else w for w in shlex.split(cmd)]


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class RealTraffic(unittest.TestCase):
    def setUp(self):
        if not sys.platform.startswith("linux"):
            self.skipTest("capture on the loopback interface is tried on Linux only")
        if msgpeer_cmd() is None or len(msgpeer_cmd()) > 1:
            self.skipTest("no native msgpeer (MSGPEER_CMD) to capture")
        if not shutil.which("dumpcap"):
            self.skipTest("dumpcap not found")
        self.dir = tempfile.mkdtemp(prefix="tsmsg-cap-")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
            p.wait(timeout=STEP)
            p.stdout.close()
            p.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, cmd, **kw):
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)
        self.procs.append(p)
        return p

    def wait_text(self, proc, stream, text, deadline):
        """Reads stream until it has shown text, before deadline. Returns
        False when the process ends first."""
        seen = b""
        with selectors.DefaultSelector() as sel:
            sel.register(stream, selectors.EVENT_READ)
            while text not in seen and time.monotonic() < deadline:
                if sel.select(timeout=max(0.0, deadline - time.monotonic())):
                    chunk = os.read(stream.fileno(), 4096)
                    if not chunk:
                        proc.wait(timeout=STEP)
                        return False, seen
                    seen += chunk
        if text not in seen:
            self.fail("no %r within the bound; got %r" % (text, seen))
        return True, seen

    def test_msgpeer_login_and_query(self):
        port = free_port()
        path = os.path.join(self.dir, "msgpeer.pcapng")
        deadline = time.monotonic() + STEP
        cap = self.start(["dumpcap", "-q", "-i", "lo", "-f", "tcp port %d" % port,
                          "-a", "duration:%d" % STEP, "-c", "200", "-w", path])
        # dumpcap says "Capturing on" before it opens the interface, and
        # writes its file once it has: the file or its end tells.
        capturing, said = self.wait_text(cap, cap.stderr, b"Capturing on", deadline)
        while capturing and not os.path.exists(path) and time.monotonic() < deadline:
            if cap.poll() is not None:
                capturing = False
                said += cap.stderr.read()
            time.sleep(0.05)
        if not capturing:
            if re.search(rb"[Pp]ermission|not permitted", said):
                self.skipTest("no permission to capture on lo (run as root)")
            self.fail("dumpcap ended at once: %r" % said)
        self.assertTrue(os.path.exists(path), "dumpcap wrote no file within the bound")

        env = dict(os.environ, MSGPEER_PASSWORD=PASSWORD)
        serve = self.start(msgpeer_cmd() + ["serve", "--port", str(port), "--auth-reply",
                                            AUTH_REPLY, "--sql-reply", SQL_REPLY], env=env)
        self.assertTrue(self.wait_text(serve, serve.stdout, b"msgpeer listening", deadline)[0])
        query = subprocess.run(msgpeer_cmd() + ["query", "--port", str(port), "--user", USER,
                                                "--database", DB] + QUERIES,
                               env=env, capture_output=True, timeout=STEP, stdin=subprocess.DEVNULL)
        self.assertEqual(query.returncode, 0, query.stderr)
        time.sleep(0.5)  # the last segments reach the capture
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=STEP)
        serve.terminate()

        rows = frames(path, "-d", "tcp.port==%d,tsmsg" % port)
        assert_clean(self, rows)
        self.assertEqual([(t, f) for _, t, f in records(rows)], expected_login_and_query())


# ------------------------------------------------------------ long answers

LONG_FIELDS = ["frame.number", "tsmsg.sql_type", "tsmsg.answer", "tsmsg.answer_records",
               "tsmsg.answer_length", "tsmsg.bad_piece", "tsmsg.run_broken", "_ws.col.Info"]


def long_rows(pcap, *args):
    """frame number -> {field: occurrences} of the long-answer fields, for
    the frames that hold a record."""
    cmd = ["-T", "fields", "-E", "occurrence=a", "-E", "aggregator=" + AGG]
    for n in LONG_FIELDS:
        cmd += ["-e", n]
    out = {}
    for line in tshark(pcap, *(list(args) + cmd)).split("\n")[:-1]:
        cols = line.split("\t")
        assert len(cols) == len(LONG_FIELDS), repr(line)
        row = {n: (c.split(AGG) if c else []) for n, c in zip(LONG_FIELDS, cols)}
        row["info"] = cols[-1]
        if row["tsmsg.sql_type"]:
            out[int(cols[0])] = row
    return out


class LongAnswers(unittest.TestCase):
    """Runs of SQL responses: each record shown, and the answer reassembled
    on the last record of its run."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tsmsg-long-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    pcap = Dissector.pcap

    def answers(self, rows):
        """(frame, answer, records, length) of every reassembled answer."""
        return [(n, a, int(k), int(size)) for n, r in sorted(rows.items())
                for a, k, size in zip(r["tsmsg.answer"], r["tsmsg.answer_records"],
                                      r["tsmsg.answer_length"])]

    def test_runs_across_segments_and_several_in_one(self):
        """A 20 kB answer whose records straddle segments of 1,448 bytes, a
        two-byte character cut between two records, two runs in one
        segment, and a one-record answer to a request that asked for a long
        one: the answer is whole on the last record of each run, once, in
        one pass and in two."""
        big = bytes(ord("a") + i % 26 for i in range(20000))
        cut = b"x" * 1023 + "\u00e9".encode() + b"tail"  # the é spans two records
        three = [b"r%d\n" % i * 300 for i in range(3)]

        def build(conn):
            conn.send("c", sql(3, b"select big", 125))
            stream = long_answer(big)
            conn.send("s", stream, cuts=range(1448, len(stream), 1448))
            conn.send("c", sql(3, b"select cut", 125))
            conn.send("s", long_answer(cut))
            conn.send("c", sql(3, b"select two", 125))
            conn.send("s", long_answer(three[0], step=700) +
                      long_answer(three[1] + three[2], step=1000))
            conn.send("c", sql(3, b"select 1", 125))
            conn.send("s", sql(4, b"1", 123))

        path = self.pcap("long_runs.pcap", build)
        for passes in ([], ["-2"]):
            rows = long_rows(path, *passes)
            got = self.answers(rows)
            self.assertEqual([(a, n, size) for _, a, n, size in got], [
                (big.decode(), 20, 20000), (cut.decode(), 2, 1029),
                (three[0].decode().replace("\n", "\\n"), 2, 900),
                ((three[1] + three[2]).decode().replace("\n", "\\n"), 2, 1800)], passes)
            self.assertEqual(got[2][0], got[3][0], "two runs in one segment")
            for r in rows.values():
                self.assertEqual(r["tsmsg.bad_piece"] + r["tsmsg.run_broken"], [])
            # Every record of the big run shown for itself: 19 of more to
            # follow, then the last.
            types = [t for _, r in sorted(rows.items()) for t in r["tsmsg.sql_type"]]
            self.assertEqual(types[:21], ["125"] + ["125"] * 19 + ["123"])
            self.assertEqual(types[-2:], ["125", "123"])  # a one-record answer
            self.assertEqual(len(got), 4, "no answer field on a one-record answer")
        info = [r["info"] for _, r in sorted(long_rows(path).items())]
        self.assertEqual(info[0], "sql request (long answer): select big")
        self.assertTrue(info[1].startswith("sql response (more follows): abcdef"), info[1])
        self.assertTrue(any("[answer of 20 records, 20000 bytes]" in i for i in info), info)
        pdml = tshark(path, "-T", "pdml")
        self.assertIn('showname="sql_type: 125 (more follows)"', pdml)
        self.assertIn('showname="sql_type: 125 (long answer)"', pdml)

    def test_error_after_several_records(self):
        """An error ends a run: the answer is the error alone, the records
        before it dropped, and the next run starts afresh."""
        error = b"error: result longer than 3000 bytes"

        def build(conn):
            conn.send("c", sql(3, b"select big", 125))
            conn.send("s", sql(4, b"a" * 1024, 125) + sql(4, b"b" * 1024, 125), cuts=(1500,))
            conn.send("s", sql(4, b"c" * 1024, 125) + sql(4, error, 124))
            conn.send("c", sql(3, b"select 2", 125))
            conn.send("s", long_answer(b"ok" * 600))

        rows = long_rows(self.pcap("long_error.pcap", build))
        got = self.answers(rows)
        self.assertEqual([(a, n, size) for _, a, n, size in got],
                         [(error.decode(), 4, len(error)), ("ok" * 600, 2, 1200)])
        info = rows[got[0][0]]["info"]
        self.assertIn("sql response (error): " + error.decode(), info)
        self.assertIn("3 before the error dropped", info)

    def test_broken_runs_are_marked_and_the_next_run_is_whole(self):
        """A piece without text or with more than its field, a run ended by
        another record or by an sql_type of no answer: each marked on its
        record, with no answer, and the run after it reassembled."""
        cases = [
            ("bad_piece", sql(4, b"a" * 10, 125) + sql(4, b"", 125)),
            ("bad_piece", sql(4, b"a" * 10, 125) + sql(4, b"b" * 1024, 125, rtn_len=1025)),
            ("run_broken", sql(4, b"a" * 10, 125) + auth_res(b"hello")),
            ("run_broken", sql(4, b"a" * 10, 125) + sql(4, b"b", 0)),
            ("run_broken", sql(4, b"a" * 10, 125) + sql(4, b"b", 123, rtn_len=-1)),
        ]
        for expert, broken in cases:
            def build(conn):
                conn.send("c", sql(3, b"select 1", 125))
                conn.send("s", broken)
                conn.send("c", sql(3, b"select 2", 125))
                conn.send("s", long_answer(b"z" * 1500))

            rows = long_rows(self.pcap("broken.pcap", build))
            marked = [n for n, r in rows.items() if r["tsmsg." + expert]]
            self.assertEqual(len(marked), 1, (expert, broken[:40]))
            self.assertEqual([(a, n) for _, a, n, _ in self.answers(rows)], [("z" * 1500, 2)],
                             (expert, broken[:40]))

    def test_interleaved_connections_keep_their_own_runs(self):
        """Two connections whose runs interleave segment by segment: each
        answer holds its own connection's records only."""
        pcap = Pcap()
        one, two = Conn(pcap, 5151, 40001), Conn(pcap, 5151, 40002)
        a, b = long_answer(b"A" * 3000), long_answer(b"B" * 2500)
        one.send("c", sql(3, b"select a", 125))
        two.send("c", sql(3, b"select b", 125))
        for i in range(0, max(len(a), len(b)), 1000):
            for conn, data in ((one, a), (two, b)):
                if data[i:i + 1000]:
                    conn.send("s", data[i:i + 1000])
        one.close()
        two.close()
        path = os.path.join(self.dir, "interleaved.pcap")
        pcap.write(path)
        got = self.answers(long_rows(path))
        self.assertEqual(sorted((ans, n) for _, ans, n, _ in got),
                         [("A" * 3000, 3), ("B" * 2500, 3)])


if __name__ == "__main__":
    if not TSHARK:
        print("tshark not found (apt-get install tshark): the dissector's test is skipped")
        sys.exit(77)
    unittest.main(verbosity=2)
