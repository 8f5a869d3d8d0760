// serve's event loop: every connection, from its accept to its close, is
// held by one loop thread, and a thread is taken only while a statement
// runs. The only file that includes Asio, which is heavy to compile.
#ifndef MSGPEER_SERVE_LOOP_H
#define MSGPEER_SERVE_LOOP_H

#include "msgpeer/serve/core/config.h"

#include "platform/socket.h"

// Serves the connections of listener until it breaks. The listener is
// accepted on a thread of its own, whose shortage pauses (descriptors,
// memory) keep it from failing; everything else runs on the calling thread.
// sqlite_workers: the SQLite workers that run (0 without --sqlite).
void ServeLoop(plat_socket listener, const ServeConfig& cfg, int sqlite_workers);

#endif
