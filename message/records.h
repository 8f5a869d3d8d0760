// The four records of the database request/response protocol: their types,
// sizes and layouts, and the longest text each field holds. Both sets of
// calls (message/logged.h, message/whole.h) use them.
//
// Every record is a packed little-endian block whose first field is the
// 16-bit message type; the type alone fixes the record's size and layout.
// Records travel as their raw bytes, whole, at their fixed sizes. A text
// field holds a zero-terminated text, so its capacity is one character less
// than its width; a record received from a peer need not hold that zero, and
// a reader never reads past the field.
#ifndef MESSAGE_RECORDS_H
#define MESSAGE_RECORDS_H

#include <stddef.h>
#include <stdint.h>

// Message types.
const uint16_t AUTH_REQ_MSG_TYPE = 1; // auth_req_msg
const uint16_t AUTH_RES_MSG_TYPE = 2; // _vho_auth_res_msg
const uint16_t SQL_REQ_MSG_TYPE = 3;  // sql_req_msg
const uint16_t SQL_RES_MSG_TYPE = 4;  // _vho_sql_res_msg

// The sql_type of an SQL response: rows (every response that
// fnBUILD_SQL_RES builds), or an error, which a serving peer sets so that a
// client can tell an error from a row that reads "error: ...". The text is
// the same either way.
const uint16_t SQL_RES_ROWS = 123;
const uint16_t SQL_RES_ERROR = 124;

// A long answer. A request whose sql_type is SQL_REQ_LONG_ANSWER lets the
// peer answer in a run of SQL responses, back to back: every one but the
// last has sql_type SQL_RES_MORE ("more follows") and carries 1 to
// SQL_RES_TEXT_MAX bytes of the answer, and the last is SQL_RES_ROWS or
// SQL_RES_ERROR with the rest, 0 to SQL_RES_TEXT_MAX bytes. rtn_len is each
// record's own length. The texts of a rows run, joined, are the answer; an
// error ends a run whose earlier records the client then discards. Any other
// request sql_type asks for one response record.
const uint16_t SQL_REQ_LONG_ANSWER = 125;
const uint16_t SQL_RES_MORE = 125;

// Record sizes in bytes: odd where the fields add up to an odd number.
const int AUTH_REQ_MSG_SIZE = 164;
const int AUTH_RES_MSG_SIZE = 261;
const int SQL_REQ_MSG_SIZE = 1033;
const int SQL_RES_MSG_SIZE = 1033;

#pragma pack(push, 1)

// Authentication request (type 1), built by the peer.
struct auth_req_msg {
    uint16_t msg_type;
    char db_user[33];
    char password[33];
    char program_name[63];
    char db_name[33];
};

// Authentication response (type 2): a 16-bit length, the text from offset 4.
struct _vho_auth_res_msg {
    uint16_t msg_type;
    int16_t rtn_len;
    char rtn_data[257];
};

// SQL request (type 3): a 32-bit length at offset 2, sql_type behind the text.
struct sql_req_msg {
    uint16_t msg_type;
    int32_t rtn_len;
    char rtn_data[1025];
    uint16_t sql_type;
};

// SQL response (type 4): the layout of the SQL request.
struct _vho_sql_res_msg {
    uint16_t msg_type;
    int32_t rtn_len;
    char rtn_data[1025];
    uint16_t sql_type;
};

#pragma pack(pop)

// A compiler that does not pack must fail here, not on the wire.
static_assert(sizeof(auth_req_msg) == AUTH_REQ_MSG_SIZE, "auth_req_msg size");
static_assert(offsetof(auth_req_msg, msg_type) == 0, "auth_req_msg.msg_type");
static_assert(offsetof(auth_req_msg, db_user) == 2, "auth_req_msg.db_user");
static_assert(offsetof(auth_req_msg, password) == 35, "auth_req_msg.password");
static_assert(offsetof(auth_req_msg, program_name) == 68, "auth_req_msg.program_name");
static_assert(offsetof(auth_req_msg, db_name) == 131, "auth_req_msg.db_name");

static_assert(sizeof(_vho_auth_res_msg) == AUTH_RES_MSG_SIZE, "_vho_auth_res_msg size");
static_assert(offsetof(_vho_auth_res_msg, msg_type) == 0, "_vho_auth_res_msg.msg_type");
static_assert(offsetof(_vho_auth_res_msg, rtn_len) == 2, "_vho_auth_res_msg.rtn_len");
static_assert(offsetof(_vho_auth_res_msg, rtn_data) == 4, "_vho_auth_res_msg.rtn_data");

static_assert(sizeof(sql_req_msg) == SQL_REQ_MSG_SIZE, "sql_req_msg size");
static_assert(offsetof(sql_req_msg, msg_type) == 0, "sql_req_msg.msg_type");
static_assert(offsetof(sql_req_msg, rtn_len) == 2, "sql_req_msg.rtn_len");
static_assert(offsetof(sql_req_msg, rtn_data) == 6, "sql_req_msg.rtn_data");
static_assert(offsetof(sql_req_msg, sql_type) == 1031, "sql_req_msg.sql_type");

static_assert(sizeof(_vho_sql_res_msg) == SQL_RES_MSG_SIZE, "_vho_sql_res_msg size");
static_assert(offsetof(_vho_sql_res_msg, msg_type) == 0, "_vho_sql_res_msg.msg_type");
static_assert(offsetof(_vho_sql_res_msg, rtn_len) == 2, "_vho_sql_res_msg.rtn_len");
static_assert(offsetof(_vho_sql_res_msg, rtn_data) == 6, "_vho_sql_res_msg.rtn_data");
static_assert(offsetof(_vho_sql_res_msg, sql_type) == 1031, "_vho_sql_res_msg.sql_type");

// The longest text each field holds, in characters: its width less the
// terminating zero. Checks of a text against the protocol use these.
const size_t AUTH_USER_MAX = sizeof(auth_req_msg::db_user) - 1;           // 32
const size_t AUTH_PASSWORD_MAX = sizeof(auth_req_msg::password) - 1;      // 32
const size_t AUTH_PROGRAM_MAX = sizeof(auth_req_msg::program_name) - 1;   // 62
const size_t AUTH_DB_MAX = sizeof(auth_req_msg::db_name) - 1;             // 32
const size_t AUTH_RES_TEXT_MAX = sizeof(_vho_auth_res_msg::rtn_data) - 1; // 256
const size_t SQL_REQ_TEXT_MAX = sizeof(sql_req_msg::rtn_data) - 1;        // 1024
const size_t SQL_RES_TEXT_MAX = sizeof(_vho_sql_res_msg::rtn_data) - 1;   // 1024

#endif
