// serve's door: which new connections are taken, and the console lines of
// those turned away.
#ifndef MSGPEER_SERVE_ADMISSION_H
#define MSGPEER_SERVE_ADMISSION_H

#include "msgpeer/serve/config.h"

#include "platform/socket.h"

// Accepts connections, each on a thread of its own, until the listener
// itself breaks. Running short of descriptors, memory or threads only pauses
// it: no peer can end the server by holding connections open. Past
// --max-connections open, or past kMaxWaitingForLogin waiting for their
// login, a new connection is closed at once.
void AcceptLoop(plat_socket listener, const ServeConfig& cfg);

#endif
