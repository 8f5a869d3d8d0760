// Windows side of the platform seam: Winsock 2, kernel threads, the C
// runtime's stdout.
#include "platform/platform.h"

#include "platform/console_internal.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

int plat_socket_startup(void) {
    WSADATA data; // what the layer reports about itself is of no use here
    return WSAStartup(MAKEWORD(2, 2), &data);
}

// Windows counts no descriptors per process: sockets are bounded by memory.
long plat_descriptor_limit(void) { return -1; }

void plat_socket_cleanup(void) { WSACleanup(); }

int plat_socket_error(void) { return WSAGetLastError(); }

const char* plat_socket_error_words(int code) {
    switch (code) {
    case WSAECONNREFUSED:
        return "connection refused";
    case WSAEADDRINUSE:
        return "address already in use";
    case WSAEADDRNOTAVAIL:
        return "address not available";
    case WSAETIMEDOUT:
        return "connection timed out";
    case WSAEHOSTUNREACH:
        return "no route to host";
    case WSAENETUNREACH:
        return "network is unreachable";
    case WSAENETDOWN:
        return "network is down";
    case WSAECONNRESET:
        return "connection reset by peer";
    case WSAECONNABORTED:
        return "connection aborted";
    case WSAEACCES:
        return "permission denied";
    case WSAEAFNOSUPPORT:
        return "address family not supported";
    case WSAEMFILE:
        return "too many open files";
    case WSAENOBUFS:
        return "no buffer space available";
    case WSA_NOT_ENOUGH_MEMORY:
        return "out of memory";
    case WSAEINVAL:
        return "invalid argument";
    case WSANOTINITIALISED:
        return "the socket layer is not started";
    default:
        return "unknown error";
    }
}

// getaddrinfo gives the socket layer's codes here.
const char* plat_resolve_error_words(int code) {
    switch (code) {
    case WSAHOST_NOT_FOUND:
        return "no such host";
    case WSATRY_AGAIN:
        return "temporary failure in name resolution";
    case WSANO_RECOVERY:
        return "name resolution failed";
    case WSANO_DATA:
        return "no address for the name";
    default:
        return plat_socket_error_words(code);
    }
}

plat_socket plat_socket_open(int family, int type, int protocol) {
    // Overlapped, as socket() makes them, and never handed to a child.
    return WSASocketW(family, type, protocol, NULL, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

plat_socket plat_accept(plat_socket listener, struct sockaddr* addr, plat_socklen* len) {
    SOCKET s = accept(listener, addr, len);
    if (s != INVALID_SOCKET)
        SetHandleInformation((HANDLE)s, HANDLE_FLAG_INHERIT, 0);
    return s;
}

int plat_socket_no_sigpipe(plat_socket s) {
    (void)s; // Windows has no SIGPIPE: a send to a peer that has gone fails
    return 0;
}

int plat_listen_backlog(void) {
    // A full queue refuses the connection here, which the client sees at
    // once; it is never left connected to a listener that did not take it.
    return 8;
}

int plat_listener_options(plat_socket s) {
    // SO_REUSEADDR on Windows would let another program bind a port that a
    // live listener holds; a closed listener's port is free again at once.
    (void)s;
    return 0;
}

int plat_accept_action(int code) {
    switch (code) {
    // Failures of the one connection being taken: a peer that reset or
    // abandoned its connection before it was accepted (Wine reports such a
    // peer as WSAENOTCONN, the state in which it finds the connection), or
    // a blocking call cut short.
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAEINTR:
        return PLAT_ACCEPT_PASS;
    case WSAEMFILE:
    case WSAENOBUFS:
        return PLAT_ACCEPT_WAIT;
    default:
        // The listener or the whole socket layer (WSAENETDOWN, WSAENOTSOCK,
        // WSAEINVAL when it does not listen); also WSAEWOULDBLOCK, which a
        // blocking listener never returns and which would otherwise turn the
        // loop into a busy wait.
        return PLAT_ACCEPT_END;
    }
}

int plat_error_is_out_of_descriptors(int code) { return code == WSAEMFILE; }

void plat_sleep_ms(int ms) { Sleep((DWORD)ms); }

unsigned long long plat_monotonic_ms(void) { return GetTickCount64(); }

int plat_close_socket(plat_socket s) { return closesocket(s); }

int plat_shutdown_send(plat_socket s) { return shutdown(s, SD_SEND) == 0 ? 0 : PLAT_SOCKET_ERROR; }

int plat_set_nonblocking(plat_socket s, unsigned long mode) {
    u_long word = mode;
    return ioctlsocket(s, FIONBIO, &word) == 0 ? 0 : PLAT_SOCKET_ERROR;
}

int plat_set_timeouts(plat_socket s, int milliseconds) {
    // Winsock takes the bound as a DWORD of milliseconds, not a timeval.
    DWORD ms = (DWORD)milliseconds;
    const char* opt = reinterpret_cast<const char*>(&ms);
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, opt, (int)sizeof ms) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, opt, (int)sizeof ms) != 0)
        return PLAT_SOCKET_ERROR;
    return 0;
}

int plat_wait_readable(plat_socket s, int milliseconds) {
    // A Winsock fd_set is a list of handles, not a bit map: one socket fits
    // whatever its value.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    int rc = select(0, &readable, NULL, NULL, milliseconds < 0 ? NULL : &tv);
    if (rc == SOCKET_ERROR)
        return PLAT_SOCKET_ERROR;
    return rc > 0 ? 1 : 0;
}

int plat_thread_start(plat_thread_fn fn, void* arg) {
    HANDLE thread = CreateThread(NULL, 0, fn, arg, 0, NULL);
    if (thread == NULL) {
        DWORD err = GetLastError();
        // A caller takes 0 for a running thread; never report a failure as that.
        return err != 0 ? (int)err : (int)ERROR_NOT_ENOUGH_MEMORY;
    }
    CloseHandle(thread); // the thread runs on by itself; nobody waits for it
    return 0;
}

void plat_mutex_lock(plat_mutex* m) { AcquireSRWLockExclusive(m); }

void plat_mutex_unlock(plat_mutex* m) { ReleaseSRWLockExclusive(m); }

void plat_cond_init(plat_cond* c) { InitializeConditionVariable(c); }

void plat_cond_destroy(plat_cond* c) {
    (void)c; // a condition variable holds nothing to release
}

void plat_cond_signal(plat_cond* c) { WakeConditionVariable(c); }

int plat_cond_wait_until(plat_cond* c, plat_mutex* m, unsigned long long deadline_ms) {
    // The wait takes a span, not a deadline: what is left of it, on the
    // same clock as plat_monotonic_ms.
    unsigned long long now = GetTickCount64();
    if (now >= deadline_ms)
        return 1;
    unsigned long long left = deadline_ms - now;
    DWORD span = left < (unsigned long long)(INFINITE - 1) ? (DWORD)left : INFINITE - 1;
    SleepConditionVariableSRW(c, m, span, 0);
    return GetTickCount64() >= deadline_ms;
}

// Sockets are handles of their own here, never one of the C run-time's
// descriptors 0 to 2: nothing to do.
int plat_std_streams_open(void) { return 0; }

int plat_stdin_is_terminal(void) {
    // Not _isatty: it also says yes for the NUL device and any other
    // character device. Only a console has a console mode.
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

long plat_read_stdin(char* buf, size_t size) {
    DWORD got = 0;
    DWORD want = size > 65536 ? 65536 : (DWORD)size;
    if (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, want, &got, NULL))
        return (long)got;
    // The writer of a pipe has closed it: the end of input.
    return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
}

// The interrupt: a console's control handler runs on a thread of its own,
// so the note and the socket are atomic.
static std::atomic<int> g_interrupted(0);
static std::atomic<plat_socket> g_interrupt_socket(PLAT_INVALID_SOCKET);

static BOOL WINAPI OnInterrupt(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    g_interrupted = 1;
    plat_socket s = g_interrupt_socket.load();
    if (s != PLAT_INVALID_SOCKET)
        shutdown(s, SD_BOTH);
    return TRUE;
}

int plat_interrupt_catch(void) { return SetConsoleCtrlHandler(OnInterrupt, TRUE) ? 0 : -1; }

void plat_interrupt_shut(plat_socket s) { g_interrupt_socket = s; }

int plat_interrupted(void) { return g_interrupted.load() != 0; }

int plat_interrupt_take(void) { return g_interrupted.exchange(0) != 0; }

long plat_read_stdin_or_interrupt(char* buf, size_t size) {
    if (g_interrupted.load() != 0)
        return -2;
    // A console's read ends when Ctrl-C is pressed.
    long n = plat_read_stdin(buf, size);
    return g_interrupted.load() != 0 && n <= 0 ? -2 : n;
}

int plat_read_secret(const char* prompt, char* buf, size_t size) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    BOOL have_console = GetConsoleMode(in, &saved);
    if (have_console)
        SetConsoleMode(in, saved & ~(DWORD)ENABLE_ECHO_INPUT);
    fputs(prompt, stderr);
    fflush(stderr);
    size_t len = 0;
    int c;
    while ((c = fgetc(stdin)) != EOF && c != '\n') {
        if (c == '\r')
            continue;
        if (len + 1 < size)
            buf[len] = (char)c;
        len++;
    }
    if (size > 0)
        buf[len + 1 < size ? len : size - 1] = '\0';
    if (have_console)
        SetConsoleMode(in, saved);
    fputs("\n", stderr);
    if (c == EOF && len == 0 && ferror(stdin))
        return -1;
    return (int)len;
}

void plat_wipe(void* p, size_t n) { SecureZeroMemory(p, n); }

int plat_take_secret_env(const char* name, char* buf, size_t size) {
    // The C runtime keeps its own copy of the environment, which getenv
    // reads; the system keeps the process's block. Both lose the variable.
    char* value = getenv(name);
    int len = -1;
    if (value != NULL) {
        size_t n = strlen(value);
        if (size > 0) {
            size_t copied = n < size - 1 ? n : size - 1;
            memcpy(buf, value, copied);
            buf[copied] = '\0';
        }
        plat_wipe(value, n);
        len = n > (size_t)INT_MAX ? INT_MAX : (int)n;
        _putenv_s(name, "");
    }
    SetEnvironmentVariableA(name, NULL);
    return len;
}

void plat_keep_memory_private(void) {
    // Another process of the same user may read this one's memory on
    // Windows whatever it does; there is no switch to turn off.
}

void plat_exit_now(int status) { ExitProcess((UINT)status); }

static SRWLOCK g_console = SRWLOCK_INIT;

void plat_console_hold(void) { AcquireSRWLockExclusive(&g_console); }

void plat_console_release(void) {
    // The C runtime buffers stdout fully even on a console ("line
    // buffering" means full buffering there), so each line is pushed out
    // as it is let go.
    fflush(stdout);
    ReleaseSRWLockExclusive(&g_console);
}

void plat_console_put(const char* p, size_t n) {
    // Text mode turns each line end into CR LF.
    fwrite(p, 1, n, stdout);
}
