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
#include <sys/types.h>

#include <string>

const size_t kRequestMax = 4 + sizeof(sql_req_msg().rtn_data);
const size_t kAnswerPacketMax = 1 + kAnswerMax;

// Sends one packet whole; false when it could not (the peer has gone).
bool SendPacket(int fd, const std::string& packet);

// Receives one packet into buf; its length, 0 when the peer closed, -1 on a
// failure, -3 when the packet was longer than size: the system has cut it,
// and a cut packet is never taken.
ssize_t ReceivePacket(int fd, char* buf, size_t size, int flags);

// The packet of an answer.
std::string AnswerPacket(const Answer& answer);

// Reads the packet of an answer: false unless it is one whole, a text
// without a zero byte, that fits an SQL response.
bool ReadAnswerPacket(const char* packet, size_t size, Answer* answer);

#endif
