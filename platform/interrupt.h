// Ctrl-C for a client that asks one question at a time: once caught, an
// interrupt no longer ends the process. It is noted, and it shuts the socket
// of the question under way, so that the wait for its answer ends at once
// and the server sees the client go.
#ifndef PLATFORM_INTERRUPT_H
#define PLATFORM_INTERRUPT_H

#include "platform/socket.h"

#include <stddef.h>

// From now on an interrupt (SIGINT; a console's Ctrl-C or Ctrl-Break on
// Windows) is noted instead of ending the process. Returns 0, or -1 when
// it cannot be caught.
int plat_interrupt_catch(void);

// The socket that an interrupt shuts both ways (PLAT_INVALID_SOCKET: none).
void plat_interrupt_shut(plat_socket s);

// True when an interrupt has come since the last plat_interrupt_take.
int plat_interrupted(void);

// As plat_interrupted, and forgets it.
int plat_interrupt_take(void);

// Reads standard input as plat_read_stdin does, but gives up its wait when
// an interrupt comes: returns -2 when one has come (and is not taken yet)
// before any byte was read.
long plat_read_stdin_or_interrupt(char* buf, size_t size);

#endif
