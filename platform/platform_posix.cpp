// POSIX side of the platform seam: BSD sockets, pthreads, write(2).
#include "platform/platform.h"

#include "platform/console_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

extern char** environ;

int plat_socket_startup(void) {
    // Every client holds a descriptor for as long as it stays connected, and
    // running out of them turns new clients away. Take all the descriptors
    // the system allows this process, not the often much lower default; a
    // refusal leaves the limit as it was.
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    return 0;
}

long plat_descriptor_limit(void) {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
        lim.rlim_cur > 0x7fffffff)
        return -1;
    return (long)lim.rlim_cur;
}

void plat_socket_cleanup(void) {}

int plat_socket_error(void) { return errno; }

const char* plat_socket_error_words(int code) {
    switch (code) {
    case ECONNREFUSED:
        return "connection refused";
    case EADDRINUSE:
        return "address already in use";
    case EADDRNOTAVAIL:
        return "address not available";
    case ETIMEDOUT:
        return "connection timed out";
    case EHOSTUNREACH:
        return "no route to host";
    case ENETUNREACH:
        return "network is unreachable";
    case ENETDOWN:
        return "network is down";
    case ECONNRESET:
        return "connection reset by peer";
    case ECONNABORTED:
        return "connection aborted";
    case EACCES:
        return "permission denied";
    case EAFNOSUPPORT:
        return "address family not supported";
    case EMFILE:
        return "too many open files";
    case ENFILE:
        return "too many open files in system";
    case ENOBUFS:
        return "no buffer space available";
    case ENOMEM:
        return "out of memory";
    case EINVAL:
        return "invalid argument";
    default:
        return "unknown error";
    }
}

const char* plat_resolve_error_words(int code) {
    switch (code) {
    case EAI_NONAME:
        return "no such host";
    case EAI_AGAIN:
        return "temporary failure in name resolution";
    case EAI_FAIL:
        return "name resolution failed";
    case EAI_MEMORY:
        return "out of memory";
#ifdef EAI_NODATA
    case EAI_NODATA:
        return "no address for the name";
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
        return "no address for the name";
#endif
    case EAI_SYSTEM:
        return plat_socket_error_words(errno);
    default:
        return "name resolution failed";
    }
}

// Sockets made and accepted with close-on-exec in the same call where the
// system can (SOCK_CLOEXEC, accept4), so that no thread's fork and exec
// comes between the socket and its flag; else the flag is set at once after.
#if defined(SOCK_CLOEXEC) && (defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || \
                              defined(__OpenBSD__) || defined(__DragonFly__))
plat_socket plat_socket_open(int family, int type, int protocol) {
    return socket(family, type | SOCK_CLOEXEC, protocol);
}

plat_socket plat_accept(plat_socket listener, struct sockaddr* addr, plat_socklen* len) {
    return accept4(listener, addr, len, SOCK_CLOEXEC);
}
#else
static int CloseOnExec(int fd) {
    if (fd >= 0)
        fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    return fd;
}

plat_socket plat_socket_open(int family, int type, int protocol) {
    return CloseOnExec(socket(family, type, protocol));
}

plat_socket plat_accept(plat_socket listener, struct sockaddr* addr, plat_socklen* len) {
    return CloseOnExec(accept(listener, addr, len));
}
#endif

int plat_socket_no_sigpipe(plat_socket s) {
#if defined(MSG_NOSIGNAL)
    (void)s; // every send carries the flag
    return 0;
#else
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0 ? 0 : PLAT_SOCKET_ERROR;
#endif
}

int plat_listen_backlog(void) {
    // Linux and the BSDs cut any larger request down to their own maximum
    // (net.core.somaxconn, kern.ipc.somaxconn). SOMAXCONN is no guide: it
    // says 128 where the system takes 4096.
    return INT_MAX;
}

int plat_listener_options(plat_socket s) {
#if defined(__linux__)
    // On Linux this only lets bind pass over connections in TIME_WAIT; a
    // port with a listener on it is refused as before. The BSDs and macOS
    // would also let a second socket bind a single address of a port that
    // a live listener holds on every address, so there it stays off.
    int on = 1;
    return setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 0 : PLAT_SOCKET_ERROR;
#else
    (void)s;
    return 0;
#endif
}

int plat_accept_action(int code) {
    switch (code) {
    // Failures of the connection being taken, and the pending network
    // errors that Linux passes up through accept and asks callers to treat
    // like EAGAIN; EPERM is a firewall rule that refused this peer.
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
#ifdef ENONET
    case ENONET:
#endif
#ifdef ENOSR
    case ENOSR:
#endif
    case ESOCKTNOSUPPORT:
    case EPROTONOSUPPORT:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return PLAT_ACCEPT_PASS;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return PLAT_ACCEPT_WAIT;
    default: // EBADF, EINVAL, ENOTSOCK, EFAULT, ...: the listener is broken
        return PLAT_ACCEPT_END;
    }
}

int plat_error_is_out_of_descriptors(int code) { return code == EMFILE || code == ENFILE; }

void plat_sleep_ms(int ms) {
    struct timespec left;
    left.tv_sec = ms / 1000;
    left.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

unsigned long long plat_monotonic_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (unsigned long long)now.tv_sec * 1000ULL + (unsigned long long)now.tv_nsec / 1000000ULL;
}

int plat_close_socket(plat_socket s) { return close(s); }

int plat_shutdown_send(plat_socket s) { return shutdown(s, SHUT_WR) == 0 ? 0 : PLAT_SOCKET_ERROR; }

int plat_set_nonblocking(plat_socket s, unsigned long mode) {
    int on = mode != 0;
    return ioctl(s, FIONBIO, &on) == 0 ? 0 : PLAT_SOCKET_ERROR;
}

int plat_set_timeouts(plat_socket s, int milliseconds) {
    struct timeval tv;
    tv.tv_sec = milliseconds / 1000;
    tv.tv_usec = (milliseconds % 1000) * 1000;
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return PLAT_SOCKET_ERROR;
    return 0;
}

int plat_wait_readable(plat_socket s, int milliseconds) {
    // poll, not select: a busy server's descriptors run past FD_SETSIZE.
    if (s < 0) { // poll would pass over it and wait out the time
        errno = EBADF;
        return PLAT_SOCKET_ERROR;
    }
    struct pollfd p;
    p.fd = s;
    p.events = POLLIN;
    p.revents = 0;
    for (;;) {
        int rc = poll(&p, 1, milliseconds < 0 ? -1 : milliseconds);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return PLAT_SOCKET_ERROR;
        if (rc > 0 && (p.revents & POLLNVAL)) {
            errno = EBADF;
            return PLAT_SOCKET_ERROR;
        }
        return rc > 0 ? 1 : 0;
    }
}

int plat_thread_start(plat_thread_fn fn, void* arg) {
    // pthread's start routine has the type of ours on POSIX.
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    if (rc == 0)
        rc = pthread_create(&tid, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    return rc;
}

void plat_mutex_lock(plat_mutex* m) { pthread_mutex_lock(m); }

void plat_mutex_unlock(plat_mutex* m) { pthread_mutex_unlock(m); }

void plat_cond_init(plat_cond* c) {
    // Deadlines are on the monotonic clock: setting the wall clock neither
    // cuts a wait short nor stretches it.
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
}

void plat_cond_destroy(plat_cond* c) { pthread_cond_destroy(c); }

void plat_cond_signal(plat_cond* c) { pthread_cond_signal(c); }

int plat_cond_wait_until(plat_cond* c, plat_mutex* m, unsigned long long deadline_ms) {
    // plat_monotonic_ms reads CLOCK_MONOTONIC: its milliseconds are that
    // clock's time.
    struct timespec until;
    until.tv_sec = (time_t)(deadline_ms / 1000);
    until.tv_nsec = (long)(deadline_ms % 1000) * 1000000L;
    int rc = pthread_cond_timedwait(c, m, &until);
    return rc == ETIMEDOUT || plat_monotonic_ms() >= deadline_ms;
}

int plat_stdin_is_terminal(void) { return isatty(STDIN_FILENO); }

long plat_read_stdin(char* buf, size_t size) {
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buf, size);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? -1 : (long)n;
    }
}

// The interrupt: its note, the socket it shuts, and a pipe that it writes
// to, so that a wait on standard input sees it even when it came just
// before the wait began.
static volatile sig_atomic_t g_interrupted = 0;
static volatile sig_atomic_t g_interrupt_socket = -1;
static int g_interrupt_pipe[2] = {-1, -1};

static void OnInterrupt(int) {
    int saved = errno;
    g_interrupted = 1;
    int s = g_interrupt_socket;
    if (s >= 0)
        shutdown(s, SHUT_RDWR);
    if (g_interrupt_pipe[1] >= 0) {
        ssize_t n = write(g_interrupt_pipe[1], "", 1); // a full pipe wakes the wait already
        (void)n;
    }
    errno = saved;
}

int plat_interrupt_catch(void) {
    if (g_interrupt_pipe[0] < 0) {
        if (pipe(g_interrupt_pipe) != 0)
            return -1;
        for (int fd : g_interrupt_pipe) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a blocking call gives up and looks at the note
    return sigaction(SIGINT, &sa, NULL) == 0 ? 0 : -1;
}

void plat_interrupt_shut(plat_socket s) { g_interrupt_socket = s; }

int plat_interrupted(void) { return g_interrupted != 0; }

int plat_interrupt_take(void) {
    int was = g_interrupted != 0;
    g_interrupted = 0;
    return was;
}

long plat_read_stdin_or_interrupt(char* buf, size_t size) {
    for (;;) {
        if (g_interrupted)
            return -2;
        struct pollfd p[2];
        p[0].fd = STDIN_FILENO;
        p[0].events = POLLIN;
        p[0].revents = 0;
        p[1].fd = g_interrupt_pipe[0];
        p[1].events = POLLIN;
        p[1].revents = 0;
        int rc = poll(p, g_interrupt_pipe[0] >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno == EINTR)
            continue;
        if (rc < 0)
            return -1;
        if (p[1].revents != 0) {
            char drop[64];
            while (read(g_interrupt_pipe[0], drop, sizeof drop) > 0) {
            }
            continue;
        }
        ssize_t n = read(STDIN_FILENO, buf, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? -1 : (long)n;
    }
}

int plat_std_streams_open(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one.
        int null = open("/dev/null", O_RDWR);
        if (null != fd) {
            if (null >= 0)
                close(null);
            return -1;
        }
    }
    return 0;
}

static void WriteError(const char* p) {
    size_t n = strlen(p);
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

// While a password is read with echo off: the terminal's settings to give
// back, and the actions of the signals that end a process from the keyboard
// or the session, which are put back before such a signal is raised again.
static struct termios g_echo_saved;
static const int kEndSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
static const size_t kEndSignalCount = sizeof kEndSignals / sizeof kEndSignals[0];
static struct sigaction g_end_actions[kEndSignalCount];

static void GiveBackEcho(int sig) {
    // Only calls that a signal handler may make.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_echo_saved);
    for (size_t i = 0; i < kEndSignalCount; i++) {
        if (kEndSignals[i] == sig)
            sigaction(sig, &g_end_actions[i], nullptr);
    }
    raise(sig); // delivered with its own action once this handler returns
}

int plat_read_secret(const char* prompt, char* buf, size_t size) {
    struct termios saved;
    int have_terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (have_terminal) {
        // A Ctrl-C at the prompt must not leave the terminal without echo.
        g_echo_saved = saved;
        struct sigaction give_back;
        memset(&give_back, 0, sizeof give_back);
        give_back.sa_handler = GiveBackEcho;
        sigemptyset(&give_back.sa_mask);
        for (size_t i = 0; i < kEndSignalCount; i++) {
            sigaction(kEndSignals[i], nullptr, &g_end_actions[i]);
            if (g_end_actions[i].sa_handler != SIG_IGN)
                sigaction(kEndSignals[i], &give_back, nullptr);
        }
        struct termios quiet = saved;
        quiet.c_lflag &= ~(tcflag_t)ECHO;
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    WriteError(prompt);
    size_t len = 0;
    int failed = 0;
    for (;;) {
        char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        failed = r < 0;
        if (r <= 0 || c == '\n')
            break;
        if (len + 1 < size)
            buf[len] = c;
        len++;
    }
    if (size > 0)
        buf[len + 1 < size ? len : size - 1] = '\0';
    if (have_terminal) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        for (size_t i = 0; i < kEndSignalCount; i++) {
            if (g_end_actions[i].sa_handler != SIG_IGN)
                sigaction(kEndSignals[i], &g_end_actions[i], nullptr);
        }
    }
    return failed && len == 0 ? -1 : (int)len;
}

void plat_wipe(void* p, size_t n) {
#if defined(__GLIBC__)
    explicit_bzero(p, n);
#else
    volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
#endif
}

int plat_take_secret_env(const char* name, char* buf, size_t size) {
    size_t name_len = strlen(name);
    // The entries point into the block that the process started with (the
    // one /proc/PID/environ shows), which no C library frees.
    int len = -1;
    char* names[8];
    size_t named = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; e++) {
        if (strncmp(*e, name, name_len) != 0 || (*e)[name_len] != '=')
            continue;
        char* value = *e + name_len + 1;
        size_t n = strlen(value);
        if (len < 0) { // the one getenv would have found
            len = n > (size_t)INT_MAX ? INT_MAX : (int)n;
            if (size > 0) {
                size_t copied = n < size - 1 ? n : size - 1;
                memcpy(buf, value, copied);
                buf[copied] = '\0';
            }
        }
        // Every entry of that name: its value now, its name once it is out of
        // the list, which unsetenv finds by that name.
        plat_wipe(value, n);
        if (named < sizeof names / sizeof names[0])
            names[named++] = *e;
    }
    if (len >= 0)
        unsetenv(name);
    for (size_t i = 0; i < named; i++)
        plat_wipe(names[i], name_len + 1);
    return len;
}

void plat_keep_memory_private(void) {
#if defined(__linux__)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

void plat_exit_now(int status) { _exit(status); }

// Every client thread takes the console for each of its lines, and holds it
// for one write. Where the C library has it, a thread that finds the console
// taken spins a little before it sleeps: it mostly gets the console without
// the two system calls of a sleep and a wake-up.
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
static pthread_mutex_t g_console = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
static pthread_mutex_t g_console = PTHREAD_MUTEX_INITIALIZER;
#endif

void plat_console_hold(void) { pthread_mutex_lock(&g_console); }

void plat_console_release(void) { pthread_mutex_unlock(&g_console); }

void plat_console_put(const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = write(STDOUT_FILENO, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking standard output that is full: the line is
                // finished once the reader makes room, never dropped.
                struct pollfd out;
                out.fd = STDOUT_FILENO;
                out.events = POLLOUT;
                out.revents = 0;
                poll(&out, 1, -1);
                continue;
            }
            return; // the console is gone; nothing sensible is left to do
        }
        p += w;
        n -= (size_t)w;
    }
}
