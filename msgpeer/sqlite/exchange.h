// What serve and an SQLite worker say to each other, over a socket pair of
// their own (sequenced packets, one message each way per statement):
//   serve -> worker: 4 bytes, the milliseconds left (host order), then the SQL
//   worker -> serve: 'A' and the rows, or 'E' and the error's text
// and once, when the worker has started: 'R'.
#ifndef MSGPEER_SQLITE_EXCHANGE_H
#define MSGPEER_SQLITE_EXCHANGE_H

#include "msgpeer/common/answer.h"

#include "message/records.h"

#include <stddef.h>

#include <string>

const size_t kRequestMax = 4 + sizeof(sql_req_msg().rtn_data);
const size_t kAnswerPacketMax = 1 + kAnswerMax;

// Sends one packet whole; false when it could not (the peer has gone).
bool SendPacket(int fd, const std::string& packet);

// What waiting for a packet came to.
enum class Receipt {
    kPacket,     // a packet, whole
    kClosed,     // the peer closed its end
    kFailed,     // the socket failed
    kCut,        // the packet was longer than the buffer: the system has cut
                 // it, and a cut packet is never taken
    kLate,       // the time ran out first
    kClientGone, // the client whose statement it was has gone first
};

// Receives one packet into buf, setting *got to its length when it is
// kPacket: never kLate or kClientGone.
Receipt ReceivePacket(int fd, char* buf, size_t size, int flags, size_t* got);

// The packet of an answer.
std::string AnswerPacket(const Answer& answer);

// Reads the packet of an answer: false unless it is one whole, a text
// without a zero byte, that fits an SQL response.
bool ReadAnswerPacket(const char* packet, size_t size, Answer* answer);

#endif
