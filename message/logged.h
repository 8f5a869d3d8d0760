// The logged calls: they receive, print and send on a connected TCP socket
// that the caller holds, and tell the console every step. Use them where the
// console should show the exchange step by step; a program that reports for
// itself uses the whole-record calls of message/whole.h, which print
// nothing, wait until a record is whole and take a bound.
#ifndef MESSAGE_LOGGED_H
#define MESSAGE_LOGGED_H

#include "message/records.h"

// The buffer that fnRecv hands over: 4096 bytes, zero behind what arrived.
const int MSG_RECV_BUF_SIZE = 4096;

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

#endif
