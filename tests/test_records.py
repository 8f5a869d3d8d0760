#!/usr/bin/env python3
"""The Python records (tests/support/records.py) against the C header
(message/records.h): the same types, sizes, layouts, field names and text
limits, read from the header's own text; and the encoders and decoders on
the edges that the suites use (texts that fill or overflow their field,
lengths that lie)."""

import os
import re
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "support"))
import records  # noqa: E402

HEADER = os.path.join(HERE, "..", "message", "records.h")

# The header's record structs and the Python layout of each.
STRUCTS = {"auth_req_msg": (records.AUTH_REQ, records.AuthReq),
           "_vho_auth_res_msg": (records.AUTH_RES, records.AuthRes),
           "sql_req_msg": (records.SQL_REC, records.SqlRec),
           "_vho_sql_res_msg": (records.SQL_REC, records.SqlRec)}
FIELD_CODES = {"uint16_t": "H", "int16_t": "h", "int32_t": "i", "uint32_t": "I"}


def parse_header(text):
    """(constants, structs) of records.h: name -> integer for every
    `const T NAME = N;`, and struct name -> [(field, code)] with struct's
    format code of each field ("33s" for char[33])."""
    text = re.sub(r"//[^\n]*", "", text)
    consts = {m.group(1): int(m.group(2))
              for m in re.finditer(r"\bconst\s+\w+\s+(\w+)\s*=\s*(\d+)\s*;", text)}
    structs = {}
    for m in re.finditer(r"\bstruct\s+(\w+)\s*\{([^}]*)\}\s*;", text):
        fields = []
        for decl in m.group(2).split(";"):
            decl = decl.strip()
            if not decl:
                continue
            f = re.fullmatch(r"(\w+)\s+(\w+)\s*(?:\[(\d+)\])?", decl)
            if not f:
                raise ValueError("a field of %s that this test cannot read: %r" %
                                 (m.group(1), decl))
            ctype, name, width = f.groups()
            if ctype == "char" and width:
                fields.append((name, width + "s"))
            elif ctype in FIELD_CODES and not width:
                fields.append((name, FIELD_CODES[ctype]))
            else:
                raise ValueError("a field of %s that this test cannot read: %r" %
                                 (m.group(1), decl))
        structs[m.group(1)] = fields
    # The text limits: `const size_t X_MAX = sizeof(struct::field) - 1;`
    limit = r"\bconst\s+size_t\s+(\w+)\s*=\s*sizeof\((\w+)::(\w+)\)\s*-\s*1\s*;"
    for m in re.finditer(limit, text):
        width = dict(structs[m.group(2)])[m.group(3)]
        consts[m.group(1)] = int(width[:-1]) - 1
    return consts, structs


def differences(consts, structs):
    """What the header says that records.py does not, one line each."""
    out = []
    for name, value in sorted(consts.items()):
        mine = getattr(records, name, None)
        if mine != value:
            out.append("%s: the header says %d, records.py %r" % (name, value, mine))
    if set(structs) != set(STRUCTS):
        out.append("the header's records are %s" % sorted(structs))
    for name, fields in sorted(structs.items()):
        if name not in STRUCTS:
            continue
        layout, decoded = STRUCTS[name]
        fmt = "<" + "".join(code for _, code in fields)
        if fmt != layout.format:
            out.append("%s: the header lays it out as %s, records.py as %s" %
                       (name, fmt, layout.format))
        if tuple(f for f, _ in fields) != decoded._fields:
            out.append("%s: the header's fields are %s, records.py's %s" %
                       (name, [f for f, _ in fields], list(decoded._fields)))
    return out


class AgainstTheHeader(unittest.TestCase):
    def setUp(self):
        with open(HEADER, encoding="utf-8") as f:
            self.text = f.read()

    def test_the_same_records(self):
        consts, structs = parse_header(self.text)
        # Every fact the suites use is read from the header, not assumed.
        for name in ("AUTH_REQ_MSG_TYPE", "AUTH_RES_MSG_TYPE", "SQL_REQ_MSG_TYPE",
                     "SQL_RES_MSG_TYPE", "SQL_RES_ROWS", "SQL_RES_ERROR", "AUTH_REQ_MSG_SIZE",
                     "AUTH_RES_MSG_SIZE", "SQL_REQ_MSG_SIZE", "SQL_RES_MSG_SIZE", "AUTH_USER_MAX",
                     "AUTH_PASSWORD_MAX", "AUTH_PROGRAM_MAX", "AUTH_DB_MAX", "AUTH_RES_TEXT_MAX",
                     "SQL_REQ_TEXT_MAX", "SQL_RES_TEXT_MAX"):
            self.assertIn(name, consts)
        self.assertEqual(differences(consts, structs), [])

    def test_the_offsets_of_the_static_asserts(self):
        asserts = re.findall(r"offsetof\((\w+),\s*(\w+)\)\s*==\s*(\d+)", self.text)
        self.assertGreaterEqual(len(asserts), 16)
        for struct_name, field, offset in asserts:
            layout, decoded = STRUCTS[struct_name]
            codes = re.findall(r"\d*[a-zA-Z]", layout.format[1:])
            at = struct.calcsize("<" + "".join(codes[:decoded._fields.index(field)]))
            self.assertEqual(at, int(offset), (struct_name, field))

    def test_a_changed_header_is_caught(self):
        for old, new in (("char password[33];", "char password[34];"),
                         ("int32_t rtn_len;\n    char rtn_data[1025];\n    uint16_t sql_type;",
                          "int16_t rtn_len;\n    char rtn_data[1025];\n    uint16_t sql_type;"),
                         ("SQL_RES_ERROR = 124", "SQL_RES_ERROR = 125"),
                         ("uint16_t sql_type;", "uint16_t kind;")):
            with self.subTest(new=new):
                self.assertIn(old, self.text)
                self.assertNotEqual(differences(*parse_header(self.text.replace(old, new, 1))), [])


class EncodersAndDecoders(unittest.TestCase):
    def test_round_trips(self):
        cases = [
            (records.auth_req("u", "p", "prog", "db"),
             records.AuthReq(1, b"u", b"p", b"prog", b"db")),
            (records.auth_req(), records.AuthReq(1, b"", b"", b"msgpeer", b"")),
            (records.auth_res("ok"), records.AuthRes(2, 2, b"ok")),
            (records.sql_req("select 1"), records.SqlRec(3, 8, b"select 1", 0)),
            (records.sql_res("1\tone"), records.SqlRec(4, 5, b"1\tone", records.SQL_RES_ROWS)),
            (records.sql_res("error: x", records.SQL_RES_ERROR),
             records.SqlRec(4, 8, b"error: x", records.SQL_RES_ERROR)),
            # UTF-8: the length counts bytes.
            (records.sql_req("\u00e9"), records.SqlRec(3, 2, b"\xc3\xa9", 0)),
            # A length that lies, both widths and signs.
            (records.auth_res(b"ok", rtn_len=-1), records.AuthRes(2, -1, b"ok")),
            (records.sql_record(4, b"ab", 123, rtn_len=0x10002),
             records.SqlRec(4, 0x10002, b"ab", 123)),
            # A text that fills its field: no zero left, and nothing past it read.
            (records.sql_req(b"Q" * 1025), records.SqlRec(3, 1025, b"Q" * 1025, 0)),
            # A longer one is cut to the field, its length kept.
            (records.auth_res(b"R" * 300), records.AuthRes(2, 300, b"R" * 257)),
            # A zero inside a text ends it.
            (records.auth_req(b"u", b"pw\0junk"), records.AuthReq(1, b"u", b"pw", b"msgpeer", b"")),
        ]
        for rec, want in cases:
            with self.subTest(want=want):
                self.assertEqual(len(rec), records.SIZES[want.msg_type])
                self.assertEqual(records.decode(rec), want)

    def test_the_bytes_on_the_wire(self):
        rec = records.sql_req("ab", sql_type=0x0102)
        self.assertEqual(rec[:8], b"\x03\x00\x02\x00\x00\x00ab")
        self.assertEqual(rec[-2:], b"\x02\x01")
        self.assertEqual(records.auth_res("x")[:5], b"\x02\x00\x01\x00x")

    def test_what_decode_refuses(self):
        for rec in (b"", b"\x01", b"\x05\x00" + b"\0" * 162, records.auth_req()[:-1],
                    records.auth_req() + b"\0", b"\x03\x00" + b"\0" * 162):
            with self.subTest(rec=rec[:4], n=len(rec)):
                self.assertIsNone(records.decode(rec))
        self.assertIsNone(records.msg_type_of(b"\x01"))
        self.assertEqual(records.msg_type_of(b"\x00\x01"), 256)


if __name__ == "__main__":
    unittest.main()
