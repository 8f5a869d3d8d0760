// One connection of serve, on a thread of its own: its login, then its
// requests, each answered in turn, until it closes.
#ifndef MSGPEER_SERVE_REQUESTS_H
#define MSGPEER_SERVE_REQUESTS_H

#include "msgpeer/serve/config.h"

#include "platform/socket.h"

#include <atomic>
#include <string>

// The connections that have a thread, and of those the ones that have not
// logged in yet: the accept loop reads them, the threads count themselves
// out.
extern std::atomic<int> g_open;
extern std::atomic<int> g_waiting;

// Starts the thread that serves a connection accepted at accepted_ms (on
// plat_monotonic_ms's clock) from peer, counted in g_open and g_waiting
// already. 0, or the error of the thread's start: the socket is then still
// the caller's.
int StartConnection(plat_socket client, const std::string& peer, const ServeConfig& cfg,
                    unsigned long long accepted_ms);

#endif
