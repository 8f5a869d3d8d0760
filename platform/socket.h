// Sockets: the handle type, the socket layer's start and errors, and the few
// socket calls that Windows Sockets 2 and POSIX spell differently. Everything
// else (socket, bind, listen, accept, send, recv, inet_addr, inet_ntoa,
// inet_pton, inet_ntop, getaddrinfo, freeaddrinfo, htons, ntohs, setsockopt)
// is the same BSD call on both and is used directly.
#ifndef PLATFORM_SOCKET_H
#define PLATFORM_SOCKET_H

#include "platform/os.h"

#ifdef _WIN32
typedef SOCKET plat_socket; // a socket handle
typedef int plat_socklen;   // the address-length type of accept/bind
#define PLAT_INVALID_SOCKET INVALID_SOCKET
#define PLAT_SOCKET_ERROR SOCKET_ERROR
#define PLAT_SEND_FLAGS 0
#else
typedef int plat_socket;
typedef socklen_t plat_socklen;
#define PLAT_INVALID_SOCKET (-1)
#define PLAT_SOCKET_ERROR (-1)
// A peer that has gone must make a send fail, never raise SIGPIPE, and a
// library must not change its caller's signal handling to get there: the
// flag on every send where there is one, else the socket option that
// plat_socket_no_sigpipe sets.
#if defined(MSG_NOSIGNAL)
#define PLAT_SEND_FLAGS MSG_NOSIGNAL
#elif defined(SO_NOSIGPIPE)
#define PLAT_SEND_FLAGS 0
#else
#error                                                                                             \
    "no way to keep a send to a closed peer from raising SIGPIPE: neither MSG_NOSIGNAL nor SO_NOSIGPIPE"
#endif
#endif

// Added to the flags of a send that more data follows at once, so that the
// pieces leave together in one segment; 0 where the platform has no such flag.
#if defined(MSG_MORE)
#define PLAT_SEND_MORE MSG_MORE
#else
#define PLAT_SEND_MORE 0
#endif

// Starts the socket layer (Winsock 2.2). Returns 0 on success, else the
// layer's own non-zero result.
int plat_socket_startup(void);

// How many descriptors this process may hold (after plat_socket_startup
// has raised the limit), or -1 when the system sets no such limit.
long plat_descriptor_limit(void);

// Releases the socket layer taken by plat_socket_startup.
void plat_socket_cleanup(void);

// The socket layer's last error code for the calling thread.
int plat_socket_error(void);

// The cause of a socket error code in words, as "connection refused" or
// "address already in use": a static text, the same on every platform for
// the common causes.
const char* plat_socket_error_words(int code);

// The cause of a failed getaddrinfo in words, by the code it returned.
const char* plat_resolve_error_words(int code);

// A socket handle that travelled as a 32-bit value, widened the way Windows
// widens handles: by sign extension, so that -1 stays the invalid socket.
inline plat_socket plat_socket_from_32(int32_t handle) { return (plat_socket)(intptr_t)handle; }

// Opens a socket as socket() does, but one that the programs this process
// starts do not inherit: close-on-exec on POSIX, not inheritable on
// Windows. Returns PLAT_INVALID_SOCKET on failure (plat_socket_error says
// why).
plat_socket plat_socket_open(int family, int type, int protocol);

// Accepts a connection on listener as accept() does; the new socket is not
// inherited either.
plat_socket plat_accept(plat_socket listener, struct sockaddr* addr, plat_socklen* len);

// Keeps a send on s to a peer that has gone from raising SIGPIPE, where
// PLAT_SEND_FLAGS cannot. Call before sending; returns 0, or PLAT_SOCKET_ERROR.
int plat_socket_no_sigpipe(plat_socket s);

// True when the code says the process or the system is out of descriptors.
int plat_error_is_out_of_descriptors(int code);

// Closes a socket. Returns 0, or PLAT_SOCKET_ERROR.
int plat_close_socket(plat_socket s);

// Ends the sending side of a connected socket: the peer reads the end of the
// stream after what was sent, and receiving goes on. Returns 0, or
// PLAT_SOCKET_ERROR.
int plat_shutdown_send(plat_socket s);

// Switches a socket's blocking mode: mode 0 blocking, non-zero
// non-blocking (FIONBIO). Returns 0, or PLAT_SOCKET_ERROR.
int plat_set_nonblocking(plat_socket s, unsigned long mode);

// Bounds every blocking send and receive on a socket to the given number
// of milliseconds (SO_SNDTIMEO, SO_RCVTIMEO). Returns 0, or PLAT_SOCKET_ERROR.
int plat_set_timeouts(plat_socket s, int milliseconds);

// Waits until s has bytes to read, has reached end of stream or has failed,
// for at most milliseconds (negative: without bound). Returns 1 when a
// receive will not wait, 0 when the time ran out, PLAT_SOCKET_ERROR on
// failure. Works for any socket handle, however high.
int plat_wait_readable(plat_socket s, int milliseconds);

#endif
