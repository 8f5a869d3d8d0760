// The whole-record calls, for programs that play either end of the protocol
// and report for themselves: none of them prints anything, each reports by
// its result alone, a receive waits until its record is whole and takes a
// bound, and a send goes on until all is out. Where the console should show
// every step of an exchange, use the logged calls of message/logged.h.
#ifndef MESSAGE_WHOLE_H
#define MESSAGE_WHOLE_H

#include "message/records.h"
#include "platform/socket.h"

// The largest record; a buffer of this size holds any of the four.
const int MSG_RECORD_MAX_SIZE = 1033;

// Results of fnRecvRecord other than a message type (1 to 4).
const int MSG_RECV_CLOSED = 0;   // the peer closed before the first byte of a record
const int MSG_RECV_FAILED = -1;  // a wait or a read failed (a reset, a bad handle)
const int MSG_RECV_TIMEOUT = -2; // no byte arrived within the bound
const int MSG_RECV_UNKNOWN = -3; // the first two bytes name no message type
const int MSG_RECV_CUT = -4;     // the peer closed within a record
const int MSG_RECV_NO_ROOM = -5; // the record does not fit into size bytes
// Results of fnRecvAnswer alone.
const int MSG_RECV_NOT_ANSWER = -6; // a whole record that has no place in an answer
const int MSG_RECV_TOO_LONG = -7;   // an answer longer than its buffer, read to its end

// The size of the record of a message type, 0 for a type that names none.
int fnRecordSize(unsigned type);

// Receives exactly one whole record from connected socket s into buf (size
// bytes, MSG_RECORD_MAX_SIZE always enough) and returns its type. Reads no
// byte beyond the record, so a record that follows in the same segment stays
// in the connection for the next call. Waits at most timeout_ms for each
// piece (negative: without bound); the bound is a silence, not a deadline.
// On any other result buf holds what arrived and the connection is no longer
// in step with its records. Never closes s or changes its mode.
int fnRecvRecord(plat_socket s, char* buf, int size, int timeout_ms);

// Receives one whole record as fnRecvRecord does, but within_ms bounds the
// whole receive, from the call until the record is whole (negative: without
// bound): a deadline, not a silence, so a peer that sends a byte now and then
// cannot stretch it. MSG_RECV_TIMEOUT when it passes, whether or not a part
// of the record came.
int fnRecvRecordWithin(plat_socket s, char* buf, int size, int within_ms);

// Sends size bytes of rec on socket s, going on after a short send until
// all are out. Returns 1 when all were sent, -1 when a send failed.
int fnSendRecord(plat_socket s, const void* rec, int size);

// Builders of the four records. A builder zeroes the whole record before it
// fills it, and refuses a text longer than its field's capacity. Each
// returns 1, or -1 for a text that does not fit (the record is then all
// zeros; a null text counts as empty).
int fnBUILD_AUTH_REQ(auth_req_msg* req, const char* db_user, const char* password,
                     const char* program_name, const char* db_name);
int fnBUILD_AUTH_RES(_vho_auth_res_msg* res, const char* text);
int fnBUILD_SQL_REQ(sql_req_msg* req, const char* text, uint16_t sql_type);
int fnBUILD_SQL_RES(_vho_sql_res_msg* res, const char* text);

// Builds one SQL response of a run (records.h): len bytes of text, any bytes
// zeros among them, behind them the field's terminating zero, rtn_len len
// and the given sql_type. Returns 1, or -1 (the record all zeros) for len
// over SQL_RES_TEXT_MAX, a null text with len above 0, or an SQL_RES_MORE
// record without text, which a receiver would take for a fault.
int fnBUILD_SQL_RES_PIECE(_vho_sql_res_msg* res, const char* text, size_t len, uint16_t sql_type);

// Sends len bytes of rows (null text: none) as a run of SQL responses: as
// many SQL_RES_MORE records of SQL_RES_TEXT_MAX bytes as it takes, then one
// SQL_RES_ROWS with the rest, so that an answer of 1,024 bytes or less is
// the one record of today's answer. Returns 1 when all went out, -1 when a
// send failed; a run then stops part way, and only closing the connection
// tells the peer.
int fnSEND_LONG_SQL_RES(plat_socket s, const char* text, size_t len);

// Receives a whole answer, one run of SQL responses (records.h), into buf
// (size bytes) and says what it is: SQL_RES_ROWS, the texts of the run
// joined, or SQL_RES_ERROR, the last record's text alone (the records before
// it are read and dropped). *len is the answer's length in bytes and
// buf[*len] a zero behind it; the text may hold zeros of its own, so use
// *len. A one-record answer, which is what a peer sends for a request that
// did not ask for a long answer, comes out the same way. within_ms bounds
// the whole run as fnRecvRecordWithin bounds a record (negative: without
// bound, and then a peer that never ends its run holds the call).
//
// MSG_RECV_TOO_LONG: the answer needs more than size - 1 bytes. The run is
// still read to its last record, so the connection stays in step for the
// next request; *len is the whole answer's length and buf holds its first
// size - 1 bytes with a zero behind. A buffer of SQL_RES_MSG_SIZE bytes
// always holds an error. MSG_RECV_NO_ROOM: buf or len null, or size 0.
// MSG_RECV_NOT_ANSWER: a record of another type, an sql_type other than
// 123, 124 and 125, an rtn_len outside 0 to SQL_RES_TEXT_MAX, or a 125 with
// rtn_len 0. MSG_RECV_CLOSED: the peer closed before the run began; closed
// after its first byte: MSG_RECV_CUT. On every result other than the two
// answers and MSG_RECV_TOO_LONG the connection is out of step: close it.
int fnRecvAnswer(plat_socket s, char* buf, size_t size, size_t* len, int within_ms);

// Build a request and send it whole on socket s. Return 1 when it was sent,
// -1 when a text does not fit (nothing is sent) or a send failed.
int fnSEND_AUTH_REQ(plat_socket s, const char* db_user, const char* password,
                    const char* program_name, const char* db_name);
int fnSEND_SQL_REQ(plat_socket s, const char* text, uint16_t sql_type);

#endif
