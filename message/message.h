// The message layer: the four fixed-size records of the database
// request/response protocol, and the operations that receive, print and send
// them on a connected TCP socket that the caller holds.
//
// Every record is a packed little-endian block whose first field is the
// 16-bit message type; the type alone fixes the record's size and layout.
// Records travel as their raw bytes, whole, at their fixed sizes. A text
// field holds a zero-terminated text, so its capacity is one character less
// than its width; a record received from a peer need not hold that zero, and
// a reader never reads past the field.
#ifndef MESSAGE_MESSAGE_H
#define MESSAGE_MESSAGE_H

#include <stddef.h>
#include <stdint.h>

// Message types.
const uint16_t AUTH_REQ_MSG_TYPE = 1; // auth_req_msg
const uint16_t AUTH_RES_MSG_TYPE = 2; // _vho_auth_res_msg
const uint16_t SQL_REQ_MSG_TYPE = 3;  // sql_req_msg
const uint16_t SQL_RES_MSG_TYPE = 4;  // _vho_sql_res_msg

// Record sizes in bytes: odd where the fields add up to an odd number.
const int AUTH_REQ_MSG_SIZE = 164;
const int AUTH_RES_MSG_SIZE = 261;
const int SQL_REQ_MSG_SIZE = 1033;
const int SQL_RES_MSG_SIZE = 1033;

// The buffer that fnRecv hands over: 4096 bytes, zero behind what arrived.
const int MSG_RECV_BUF_SIZE = 4096;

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

// Reads one message from connected socket s into a new MSG_RECV_BUF_SIZE
// buffer and returns it as soon as its first two bytes name a type from 1
// to 4, whether or not the rest of the record has arrived; the bytes of the
// record still on their way stay in the connection and read as zero in the
// buffer. The caller releases the buffer with free(). Returns null, having
// released everything, when the peer closes, a read fails or the buffer
// fills without a known type. Logs every read to the console; a failed read
// also prints its error to standard error. Never closes s or changes its mode.
char* fnRecv(unsigned int s);

// Prints the message at the start of buf: its type, and for an
// authentication request or an SQL request every field, one line each, with
// the password masked. Reads the record's full size from buf (164 bytes for
// type 1, 1033 for type 3, 2 otherwise). A null buf prints nothing.
void fnMSG_TYPE(char* buf);

// Sends an authentication response carrying text (at most 256 characters)
// on socket s as one 261-byte record. Returns 1 when the send went out,
// -1 when it failed or the text does not fit (then nothing is sent).
int fnSEND_AUTH_RES(int s, char* text);

// Sends an SQL response carrying text (at most 1024 characters) on socket s
// as one 1033-byte record with sql_type 123. Returns 1 when the send went
// out, -1 when it failed or the text does not fit (then nothing is sent).
int fnSEND_SQL_RES(int s, char* text);

// Puts socket s into blocking mode; a refusal is only printed.
void fnIoctlSocket(unsigned int s);

// Whole records, for programs that play either end of the protocol. None of
// these prints anything: each reports by its result alone. A builder zeroes
// the whole record before it fills it, and refuses a text longer than its
// field's capacity (returning -1, the record then all zeros).

// The largest record; a buffer of this size holds any of the four.
const int MSG_RECORD_MAX_SIZE = 1033;

// Results of fnRecvRecord other than a message type (1 to 4).
const int MSG_RECV_CLOSED = 0;   // the peer closed before the first byte of a record
const int MSG_RECV_FAILED = -1;  // a wait or a read failed (a reset, a bad handle)
const int MSG_RECV_TIMEOUT = -2; // no byte arrived within the bound
const int MSG_RECV_UNKNOWN = -3; // the first two bytes name no message type
const int MSG_RECV_CUT = -4;     // the peer closed within a record
const int MSG_RECV_NO_ROOM = -5; // the record does not fit into size bytes

// The size of the record of a message type, 0 for a type that names none.
int fnRecordSize(unsigned type);

// Receives exactly one whole record from connected socket s into buf (size
// bytes, MSG_RECORD_MAX_SIZE always enough) and returns its type. Reads no
// byte beyond the record, so a record that follows in the same segment stays
// in the connection for the next call. Waits at most timeout_ms for each
// piece (negative: without bound); the bound is a silence, not a deadline.
// On any other result buf holds what arrived and the connection is no longer
// in step with its records. Never closes s or changes its mode.
int fnRecvRecord(unsigned int s, char* buf, int size, int timeout_ms);

// Receives one whole record as fnRecvRecord does, but within_ms bounds the
// whole receive, from the call until the record is whole (negative: without
// bound): a deadline, not a silence, so a peer that sends a byte now and then
// cannot stretch it. MSG_RECV_TIMEOUT when it passes, whether or not a part
// of the record came.
int fnRecvRecordWithin(unsigned int s, char* buf, int size, int within_ms);

// Sends size bytes of rec on socket s, going on after a short send until
// all are out. Returns 1 when all were sent, -1 when a send failed.
int fnSendRecord(int s, const void* rec, int size);

// Builders of the four records. Each returns 1, or -1 for a text that does
// not fit (a null text counts as empty).
int fnBUILD_AUTH_REQ(auth_req_msg* req, const char* db_user, const char* password,
                     const char* program_name, const char* db_name);
int fnBUILD_AUTH_RES(_vho_auth_res_msg* res, const char* text);
int fnBUILD_SQL_REQ(sql_req_msg* req, const char* text, uint16_t sql_type);
int fnBUILD_SQL_RES(_vho_sql_res_msg* res, const char* text);

// Build a request and send it whole on socket s. Return 1 when it was sent,
// -1 when a text does not fit (nothing is sent) or a send failed.
int fnSEND_AUTH_REQ(int s, const char* db_user, const char* password, const char* program_name,
                    const char* db_name);
int fnSEND_SQL_REQ(int s, const char* text, uint16_t sql_type);

#endif
