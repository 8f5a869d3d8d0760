// One send of a built record: the step that fnSendRecord repeats until all
// is out, and that the logged senders take once, as the protocol has them.
// Inside the message layer only.
#ifndef MESSAGE_SEND_ONCE_H
#define MESSAGE_SEND_ONCE_H

#include "platform/socket.h"

// Sends what one send takes of size bytes at rec on s, never raising
// SIGPIPE. Returns the count sent, or PLAT_SOCKET_ERROR.
int fnSendOnce(plat_socket s, const void* rec, int size);

#endif
