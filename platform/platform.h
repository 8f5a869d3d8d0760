// The platform seam: the few things the server and the message layer need
// from the operating system that Windows Sockets 2 / the Windows kernel and
// POSIX spell differently. Everything else (socket, bind, listen, accept,
// send, recv, inet_addr, inet_ntoa, inet_pton, inet_ntop, getaddrinfo,
// freeaddrinfo, htons, ntohs, setsockopt) is the same
// BSD call on both and is used directly. This header is the only place
// that tests _WIN32; each platform has one source file behind it, and
// console.cpp holds what the two share.
#ifndef PLATFORM_PLATFORM_H
#define PLATFORM_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#endif

#if defined(__MINGW32__)
// MinGW's C++ runtime formats with its own C99 printf (%zu, %lld); plain
// "printf" here would check formats against the older Microsoft rules.
// stdio.h names the rules that its vsnprintf follows.
#include <stdio.h>
#define PLAT_PRINTF_FORMAT(f, a) __attribute__((format(__MINGW_PRINTF_FORMAT, f, a)))
#define PLAT_NORETURN __attribute__((noreturn))
#elif defined(__GNUC__) || defined(__clang__)
#define PLAT_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#define PLAT_NORETURN __attribute__((noreturn))
#else
#define PLAT_PRINTF_FORMAT(f, a)
#define PLAT_NORETURN __declspec(noreturn)
#endif

#ifdef _WIN32
typedef SOCKET plat_socket;       // a socket handle
typedef int plat_socklen;         // the address-length type of accept/bind
typedef DWORD plat_thread_result; // what a thread's start routine returns
#define PLAT_THREAD_API WINAPI    // its calling convention
// A lock that the threads of one process share, and what a thread waits on
// under it.
typedef SRWLOCK plat_mutex;
typedef CONDITION_VARIABLE plat_cond;
#define PLAT_MUTEX_INIT SRWLOCK_INIT
#define PLAT_ERROR_NO_MEMORY ERROR_NOT_ENOUGH_MEMORY
#define PLAT_INVALID_SOCKET INVALID_SOCKET
#define PLAT_SOCKET_ERROR SOCKET_ERROR
#define PLAT_SEND_FLAGS 0
#else
typedef int plat_socket;
typedef socklen_t plat_socklen;
typedef void* plat_thread_result;
typedef pthread_mutex_t plat_mutex;
typedef pthread_cond_t plat_cond;
#define PLAT_MUTEX_INIT PTHREAD_MUTEX_INITIALIZER
#define PLAT_ERROR_NO_MEMORY ENOMEM
#define PLAT_THREAD_API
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

typedef plat_thread_result(PLAT_THREAD_API* plat_thread_fn)(void*);

// Starts the socket layer (Winsock 2.2). Returns 0 on success, else the
// layer's own non-zero result.
int plat_socket_startup(void);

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

// Keeps a send on s to a peer that has gone from raising SIGPIPE, where
// PLAT_SEND_FLAGS cannot. Call before sending; returns 0, or PLAT_SOCKET_ERROR.
int plat_socket_no_sigpipe(plat_socket s);

// Listening and accepting. Any accept loop uses these, so that no peer can
// end it and a shortage of descriptors, memory or threads only pauses it.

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

// True when the code says the process or the system is out of descriptors.
int plat_error_is_out_of_descriptors(int code);

// Sleeps the calling thread for ms milliseconds.
void plat_sleep_ms(int ms);

// Milliseconds on a clock that only moves forward, from an arbitrary start.
unsigned long long plat_monotonic_ms(void);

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

// Starts a thread running fn(arg) with the default stack size and lets it
// run on its own: nobody joins it and no handle is kept. Returns 0, or the
// system's error code when no thread could be created.
int plat_thread_start(plat_thread_fn fn, void* arg);

// A lock and the condition a thread waits for under it. A plat_mutex is set
// up by PLAT_MUTEX_INIT and never torn down; a plat_cond by plat_cond_init,
// and released by plat_cond_destroy once nobody waits on it.
void plat_mutex_lock(plat_mutex* m);
void plat_mutex_unlock(plat_mutex* m);
void plat_cond_init(plat_cond* c);
void plat_cond_destroy(plat_cond* c);
// Wakes the thread that waits on c, if one does.
void plat_cond_signal(plat_cond* c);
// With m held: releases it, waits on c until signalled or until the
// deadline on plat_monotonic_ms's clock, and takes m again. Returns 1 when
// the deadline has passed, else 0; a wait may also end for no reason, so
// the caller looks at what it waits for either way.
int plat_cond_wait_until(plat_cond* c, plat_mutex* m, unsigned long long deadline_ms);

// Threads that serve one task after another. A thread that has finished its
// task parks; the next task goes to the thread that parked last (its stack
// and caches are the warmest), and a thread is created only when none is
// parked. At most PLAT_PARKED_MAX threads park at once: one that finishes
// while that many are parked ends, and so does one parked for
// PLAT_PARKED_IDLE_MS with no task.
#define PLAT_PARKED_MAX 256
#define PLAT_PARKED_IDLE_MS 5000

// Runs fn(arg) on a thread of its own: a parked one, else a new one. The
// result of fn is not looked at. Returns 0, or the system's error code when
// no thread was parked and none could be created; a thread that parked while
// the creation failed is taken before that is reported.
int plat_thread_run(plat_thread_fn fn, void* arg);

// Waits at most ms milliseconds for a thread to park. Returns 1 as soon as
// one is parked (at once when one is), 0 when the time ran out.
int plat_thread_wait_parked(int ms);

// How many threads are parked now.
int plat_threads_parked(void);

// Changes the two bounds above (for tests). A thread already parked keeps
// the deadline it parked with.
void plat_thread_park_limits(int max_parked, int idle_ms);

// True when standard input is a terminal (a console on Windows).
int plat_stdin_is_terminal(void);

// Shows prompt on the terminal and reads one line from standard input
// without echoing it, into buf (size bytes, zero-terminated, without the
// line end). Returns the line's length (size or more when it did not fit;
// buf then holds its start), or -1 when nothing could be read.
int plat_read_secret(const char* prompt, char* buf, size_t size);

// Overwrites n bytes at p with zeros, in a way that the compiler does not
// drop as stores to memory that is never read again.
void plat_wipe(void* p, size_t n);

// Takes a secret out of the environment: copies the value of variable name
// into buf (size bytes, zero-terminated), then overwrites the value where the
// process's environment holds it and removes the variable, so that neither a
// child nor what the system shows of the process's environment
// (/proc/PID/environ) holds it any more. Returns the value's length (size or
// more when it did not fit: buf then holds its start), or -1 when the
// variable is not set. Call it before any other thread runs.
int plat_take_secret_env(const char* name, char* buf, size_t size);

// Keeps this process's memory from other processes of the same user where
// the system has such a switch: on Linux no core dump, and /proc/PID/mem,
// environ and the like are readable by root alone. Elsewhere it does nothing.
void plat_keep_memory_private(void);

// Ends the process at once with the given status: no exit handlers run and
// nothing is cleaned up. Console lines are never held back, so none is lost.
// C linkage, so that the fuzz build can put its own in its place at link
// time.
extern "C" PLAT_NORETURN void plat_exit_now(int status);

// printf to standard output that reaches the console at once, each call in
// one piece, even when the process is killed right after it.
void plat_printf(const char* fmt, ...) PLAT_PRINTF_FORMAT(1, 2);

// Writes n bytes to standard output at once, in one piece: no other
// console line comes between them, and a standard output that is not ready
// (non-blocking, full) is waited for, never given up.
void plat_console_write(const char* p, size_t n);

// Flags of plat_render_text.
#define PLAT_RENDER_KEEP_LAYOUT 1u // tab and line feed pass through unescaped
// Backslash passes through: for a text that its sender has escaped already,
// shown once more only for what would act on the terminal or hide text.
// Undoing the escapes then no longer gives back the bytes.
#define PLAT_RENDER_KEEP_BACKSLASH 2u
// Bytes out for n bytes in, at most, with the terminating zero.
#define PLAT_RENDER_SIZE(n) (4 * (size_t)(n) + 1)
// Renders n bytes that came from a peer so that no byte of them can drive a terminal or start
// a line or hide text: backslash, C0/DEL/C1 controls, bad UTF-8, the line/paragraph
// separators and the format characters (category Cf: direction controls, zero-width
// characters, soft hyphen, tags) become escapes, well-formed UTF-8 text stays as it is. Writes at
// most PLAT_RENDER_SIZE(n) bytes to out, zero-terminated, and returns the length without the zero.
size_t plat_render_text(char* out, const char* in, size_t n, unsigned flags);

// Writes one console line: label, the n bytes of text as plat_render_text
// renders them with flags, and the line end. The line goes out whole, with
// nothing of another thread inside it, however long the text; it takes
// neither the heap nor a buffer the size of its rendering.
void plat_print_text(const char* label, const char* text, size_t n, unsigned flags);

#endif
