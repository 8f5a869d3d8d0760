"""The four records of the database request/response protocol, for the tests
and the benchmarks: their types, sizes and layouts, and an encoder and a
decoder of each.

Written here from the protocol's layout with the struct module, not taken
from message/records.h, so that a fault in the header cannot hide itself:
tests/test_records.py reads the header and compares the two.

Every record is a packed little-endian block whose first field is the
16-bit message type, which alone fixes the record's size and layout. A text
field holds a zero-terminated text. The encoders take str (UTF-8) or bytes,
cut a text longer than its field and pad a shorter one with zeros, as struct
does, and put the text's length in the length field unless rtn_len says
otherwise (a record that lies about its length). The decoders give each text
up to its first zero, as bytes.
"""

import collections
import struct

# Message types.
AUTH_REQ_MSG_TYPE = 1
AUTH_RES_MSG_TYPE = 2
SQL_REQ_MSG_TYPE = 3
SQL_RES_MSG_TYPE = 4

# An SQL response's sql_type: rows, or an error (its text begins "error: ").
SQL_RES_ROWS = 123
SQL_RES_ERROR = 124
# A long answer: a request's sql_type that asks for one, and the sql_type of
# every record of its run but the last ("more follows").
SQL_REQ_LONG_ANSWER = 125
SQL_RES_MORE = 125

# The width of each text field in bytes, its terminating zero included.
AUTH_USER_WIDTH = 33
AUTH_PASSWORD_WIDTH = 33
AUTH_PROGRAM_WIDTH = 63
AUTH_DB_WIDTH = 33
AUTH_RES_TEXT_WIDTH = 257
SQL_TEXT_WIDTH = 1025

# msg_type, db_user, password, program_name, db_name
AUTH_REQ = struct.Struct("<H%ds%ds%ds%ds" % (AUTH_USER_WIDTH, AUTH_PASSWORD_WIDTH,
                                            AUTH_PROGRAM_WIDTH, AUTH_DB_WIDTH))
# msg_type, rtn_len (16 bits), rtn_data
AUTH_RES = struct.Struct("<Hh%ds" % AUTH_RES_TEXT_WIDTH)
# msg_type, rtn_len (32 bits), rtn_data, sql_type: the request (3) and the
# response (4) share it.
SQL_REC = struct.Struct("<Hi%dsH" % SQL_TEXT_WIDTH)
MSG_TYPE = struct.Struct("<H")

AUTH_REQ_MSG_SIZE = AUTH_REQ.size
AUTH_RES_MSG_SIZE = AUTH_RES.size
SQL_REQ_MSG_SIZE = SQL_REC.size
SQL_RES_MSG_SIZE = SQL_REC.size
# Each record's size by its type.
SIZES = {AUTH_REQ_MSG_TYPE: AUTH_REQ_MSG_SIZE, AUTH_RES_MSG_TYPE: AUTH_RES_MSG_SIZE,
         SQL_REQ_MSG_TYPE: SQL_REQ_MSG_SIZE, SQL_RES_MSG_TYPE: SQL_RES_MSG_SIZE}
# Odd where the fields add up to an odd number.
assert (AUTH_REQ.size, AUTH_RES.size, SQL_REC.size) == (164, 261, 1033)

# The longest text each field holds: its width less the terminating zero.
AUTH_USER_MAX = AUTH_USER_WIDTH - 1
AUTH_PASSWORD_MAX = AUTH_PASSWORD_WIDTH - 1
AUTH_PROGRAM_MAX = AUTH_PROGRAM_WIDTH - 1
AUTH_DB_MAX = AUTH_DB_WIDTH - 1
AUTH_RES_TEXT_MAX = AUTH_RES_TEXT_WIDTH - 1
SQL_REQ_TEXT_MAX = SQL_TEXT_WIDTH - 1
SQL_RES_TEXT_MAX = SQL_TEXT_WIDTH - 1

# The decoded records; the field names are the header's.
AuthReq = collections.namedtuple("AuthReq", "msg_type db_user password program_name db_name")
AuthRes = collections.namedtuple("AuthRes", "msg_type rtn_len rtn_data")
SqlRec = collections.namedtuple("SqlRec", "msg_type rtn_len rtn_data sql_type")


def b(text):
    """bytes of a str (UTF-8) or of bytes."""
    return text.encode() if isinstance(text, str) else text


def text_of(field):
    """A text field's text: its bytes up to the first zero."""
    return field.split(b"\0", 1)[0]


def auth_req(user="", password="", program="msgpeer", db="", msg_type=AUTH_REQ_MSG_TYPE):
    return AUTH_REQ.pack(msg_type, b(user), b(password), b(program), b(db))


def auth_res(text, rtn_len=None, msg_type=AUTH_RES_MSG_TYPE):
    data = b(text)
    return AUTH_RES.pack(msg_type, len(data) if rtn_len is None else rtn_len, data)


def sql_record(msg_type, text, sql_type, rtn_len=None):
    """An SQL request (msg_type 3) or response (4), or a record of their
    layout under any other type."""
    data = b(text)
    return SQL_REC.pack(msg_type, len(data) if rtn_len is None else rtn_len, data, sql_type)


def sql_req(text, sql_type=0, rtn_len=None):
    return sql_record(SQL_REQ_MSG_TYPE, text, sql_type, rtn_len)


def sql_res(text, sql_type=SQL_RES_ROWS, rtn_len=None):
    return sql_record(SQL_RES_MSG_TYPE, text, sql_type, rtn_len)


def long_answer(text, last=SQL_RES_ROWS, step=None):
    """text as the run of SQL responses of a long answer: records of more to
    follow of step bytes each (default: a field's room) while more than step
    bytes are left, then the last record (sql_type last) with the rest."""
    data = b(text)
    step = step or SQL_RES_TEXT_MAX
    recs, at = [], 0
    while len(data) - at > step:
        recs.append(sql_res(data[at:at + step], SQL_RES_MORE))
        at += step
    return b"".join(recs) + sql_res(data[at:], last)


def msg_type_of(data):
    """The message type that a record's first two bytes give; None for
    fewer than two bytes."""
    if len(data) < MSG_TYPE.size:
        return None
    return MSG_TYPE.unpack_from(data)[0]


def decode_auth_req(rec):
    """AuthReq of a whole record of its size; raises struct.error for any
    other length."""
    fields = AUTH_REQ.unpack(rec)
    return AuthReq(fields[0], *(text_of(f) for f in fields[1:]))


def decode_auth_res(rec):
    msg_type, rtn_len, data = AUTH_RES.unpack(rec)
    return AuthRes(msg_type, rtn_len, text_of(data))


def decode_sql(rec):
    """SqlRec of a request or a response."""
    msg_type, rtn_len, data, sql_type = SQL_REC.unpack(rec)
    return SqlRec(msg_type, rtn_len, text_of(data), sql_type)


_DECODERS = {AUTH_REQ_MSG_TYPE: decode_auth_req, AUTH_RES_MSG_TYPE: decode_auth_res,
             SQL_REQ_MSG_TYPE: decode_sql, SQL_RES_MSG_TYPE: decode_sql}


def decode(rec):
    """The record that rec holds, whole, decoded by its type; None for an
    unknown type or a length other than that type's size."""
    mtype = msg_type_of(rec)
    if mtype not in SIZES or len(rec) != SIZES[mtype]:
        return None
    return _DECODERS[mtype](rec)
