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

// Build a request and send it whole on socket s. Return 1 when it was sent,
// -1 when a text does not fit (nothing is sent) or a send failed.
int fnSEND_AUTH_REQ(plat_socket s, const char* db_user, const char* password,
                    const char* program_name, const char* db_name);
int fnSEND_SQL_REQ(plat_socket s, const char* text, uint16_t sql_type);

#endif
