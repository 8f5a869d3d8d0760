// Listening and accepting. Any accept loop uses these, so that no peer can
// end it and a shortage of descriptors, memory or threads only pauses it.
#ifndef PLATFORM_ACCEPT_H
#define PLATFORM_ACCEPT_H

#include "platform/socket.h"

// The backlog to ask listen() for: on POSIX the most the system allows (the
// kernel caps a request at its own maximum); 8 on Windows.
int plat_listen_backlog(void);

// Call on a new listening socket before bind: a restart then binds at once a
// port that the last run's connections hold in TIME_WAIT, while a port held
// by a live listener is still refused. Returns 0, or PLAT_SOCKET_ERROR.
int plat_listener_options(plat_socket s);

// What a failed accept on a blocking listener means, by its error code:
enum {
    PLAT_ACCEPT_PASS, // the failure belongs to the one connection being taken:
                      // accept again at once, and say nothing
    PLAT_ACCEPT_WAIT, // the system is short of descriptors, buffers or memory:
                      // report if plat_shortage_report says so, then plat_shortage_pause
    PLAT_ACCEPT_END   // the listener itself is broken: accepting again fails the same way
};
int plat_accept_action(int code);

// The shortage state of one accept loop; set up with plat_accept_guard_init.
struct plat_accept_guard {
    plat_socket spare;            // held in reserve, to close the connections that
                                  // arrive while descriptors run short
    int wait_ms;                  // the next pause; 0 while there is no shortage
    int reported;                 // a line was allowed in this shortage
    unsigned long long report_ms; // when, on plat_monotonic_ms's clock
};

// Takes the spare descriptor (it is taken again later when it cannot be now)
// and starts with no shortage. plat_accept_guard_release gives it back.
void plat_accept_guard_init(plat_accept_guard* g);
void plat_accept_guard_release(plat_accept_guard* g);

// True when the caller should print its failure line now: when a shortage
// begins, and then no more than once a second while it lasts.
int plat_shortage_report(plat_accept_guard* g);

// Pauses the loop for a shortage, 10 ms at first and doubling to 1 s while it
// lasts. code is the accept failure, or 0 after a thread that could not
// start: then the pause ends as soon as a thread parks (plat_thread_run).
// When code says descriptors ran out, the connections waiting on the
// listener are accepted and closed first, so that their clients see an end
// at once.
void plat_shortage_pause(plat_accept_guard* g, plat_socket listener, int code);

// A connection was accepted and handed to its thread: the shortage is over.
void plat_shortage_over(plat_accept_guard* g);

// One turn of an accept loop on a blocking listener: accepts the next
// connection and returns it, with its peer's address in *peer (an IPv4 or an
// IPv6 address, as the listener's). Failures of
// one connection are passed over in silence; a shortage prints
// "accept() failed: N" when plat_shortage_report allows, pauses and accepts
// again. Returns PLAT_INVALID_SOCKET only when the listener itself is broken,
// after printing that failure's line.
plat_socket plat_accept_next(plat_socket listener, plat_accept_guard* g,
                             struct sockaddr_storage* peer);

#endif
