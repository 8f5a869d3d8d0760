// loadtool: plays the peer side of the server's test exchange, many times
// over, and says how fast and how well it went.
//
// One exchange: connect; read exactly the 4 bytes "test"; send a short
// text; read exactly 24 bytes ("test" six times, in whatever pieces they
// come); send a second text; read until the server closes. Every byte is
// checked. Latency is taken from the connect call to the server's close.
//
// With -P it speaks the message protocol instead, to msgpeer serve: connect,
// log in, send SQL requests one after the other, check every answer. With
// -l each request asks for a long answer, which comes as a run of records.
//
// One thread drives every connection through epoll, so the tool costs far
// less per exchange than a thread-per-connection server does.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message/message.h"
#include "platform/render.h"

static const char kUsage[] =
    "usage: loadtool --help\n"
    "       loadtool [-h HOST] [-p PORT] [-n EXCHANGES] [-c CONCURRENCY] [-k SILENT]\n"
    "                [-w WINDOW] [-t TIMEOUT]\n"
    "       loadtool -P [-h HOST] [-p PORT] [-n CONNECTIONS] [-c CONCURRENCY] [-r REQUESTS]\n"
    "                [-k IDLE] [-u USER] [-d DATABASE] [-q SQL] [-e ANSWER | -E FILE] [-l]\n"
    "                [-w WINDOW] [-t TIMEOUT]\n"
    "  --help          print this text and exit\n"
    "  -h HOST         server address or name (default 127.0.0.1)\n"
    "  -p PORT         server port, 1-65535 (default 5150; with -P, 5151)\n"
    "  -n EXCHANGES    exchanges to run (default 1000)\n"
    "  -c CONCURRENCY  exchanges in progress at once (default 16)\n"
    "  -k SILENT       clients that take their first 4 bytes and then stay silent,\n"
    "                  held open while the exchanges run (default 0); with -P,\n"
    "                  clients that log in and then stay idle while the requests run\n"
    "  -w WINDOW       connects in flight at most, from connect() until the server's\n"
    "                  first bytes arrive (default 8)\n"
    "  -t TIMEOUT      seconds one connection may take before it counts as timed out\n"
    "                  (default 10)\n"
    "  -P              the message protocol (msgpeer serve): each connection logs in\n"
    "                  (password from MSGPEER_PASSWORD), then sends REQUESTS SQL\n"
    "                  requests one after the other; -n counts connections (default\n"
    "                  CONCURRENCY), -t bounds each one\n"
    "  -r REQUESTS     SQL requests per connection (default 100)\n"
    "  -u USER         user of the login (default empty)\n"
    "  -d DATABASE     database name of the login (default empty)\n"
    "  -q SQL          the text of every request (default \"select 1\")\n"
    "  -e ANSWER       the answer each request must get (default \"1\")\n"
    "  -E FILE         the answer each request must get: the bytes of FILE\n"
    "  -l              every request asks for a long answer, which may come in many\n"
    "                  records and is taken whole once its first byte is there (the\n"
    "                  other connections wait meanwhile); the answer due may then be\n"
    "                  up to 16 MiB\n"
    "Prints one summary line on standard output, with the first wrong answer on\n"
    "standard error; a run over 2 seconds shows its progress on standard error\n"
    "when that is a terminal. Ctrl-C prints the summary of what was done so far.\n"
    "Exit status 0 when every exchange succeeded, 1 when any failed, 2 on a usage\n"
    "or set-up error, 130 when interrupted.\n";

// Set by Ctrl-C (SIGINT): the run stops where it is and sums up what was
// done, then ends with the status of a program ended by SIGINT.
static volatile sig_atomic_t interrupted = 0;
static const int kInterruptedStatus = 130;

static void on_interrupt(int) { interrupted = 1; }

// The longest answer -l checks, as long as the longest that msgpeer serve
// sends by default.
static const size_t kLongAnswerMax = 16u << 20;

static const char kTest[] = "test";
static const char kText1[] = "hello";
static const char kText2[] = "bye";

enum Step {
    STEP_CONNECT,  // connect() issued, waiting for it to complete
    STEP_GREETING, // reading the first 4 bytes
    STEP_SEND1,    // sending the first text
    STEP_SIX,      // reading the 24 bytes
    STEP_SEND2,    // sending the second text
    STEP_EOF,      // reading until the server closes
    STEP_SILENT,   // a silent client, past its first 4 bytes
    // The message protocol (-P).
    STEP_P_CONNECT, // connect() issued
    STEP_P_SEND,    // sending a record (the login, then each request)
    STEP_P_READ,    // reading the answer record
    STEP_P_NEXT,    // the answer was right: on to the next request or the end
};

enum Failure {
    FAIL_REFUSED,
    FAIL_RESET,
    FAIL_SHORT, // the server closed before all its bytes came
    FAIL_WRONG, // a byte differs, or bytes came that the exchange has no room for
    FAIL_TIMEOUT,
    FAIL_OTHER, // anything else: no socket, no local port, unreachable, ...
    FAIL_KINDS
};

static const char* const kFailureNames[FAIL_KINDS] = {"refused", "reset",   "short",
                                                      "wrong",   "timeout", "other"};

struct Conn {
    int fd;
    int step;
    int got;        // bytes of the current read already checked, or of the current send sent
    int in_window;  // counted among the connects in flight
    int silent;     // a held silent client, not an exchange
    double started; // seconds, monotonic
    int requests;   // -P: requests answered on this connection
    double asked;   // -P: when the current request began
};

static const Conn kNoConn = {-1, 0, 0, 0, 0, 0.0, 0, 0.0}; // a free slot

struct Run {
    int epfd;
    struct sockaddr_in addr;
    long exchanges;
    int concurrency;
    int silent;
    int window;
    double timeout;

    std::vector<Conn> conns; // indexed by fd
    int in_window;
    int active; // exchanges in progress
    long started;
    long done_ok;
    long failures[FAIL_KINDS];
    int silent_open; // silent clients past their first 4 bytes
    int silent_started;
    int silent_failed;
    std::vector<uint32_t> latency_us;

    // -P
    int protocol;
    long requests;                  // per connection
    std::string auth_req, sql_req;  // the records sent
    std::string expect;             // the answer every request must get
    std::vector<std::string> inbuf; // per fd: the answer record read so far
    long requests_ok;
    std::vector<uint32_t> request_us;

    std::string first_wrong; // what came back the first time it was wrong

    // -l
    int long_answers;
    std::vector<char> answer; // room for the answer due and one byte more
};

// Bytes that came from the server, in quotes, as the console shows a
// peer's text: nothing in them can act on the terminal.
static std::string quoted(const char* p, size_t n) {
    std::string out(PLAT_RENDER_SIZE(n), '\0');
    out.resize(plat_render_text(&out[0], p, n, 0));
    return "\"" + out + "\"";
}

// A text that may be as long as a long answer, quoted: in full up to the
// length of one record's text, else its start and its length.
static std::string quoted_long(const char* p, size_t n) {
    if (n <= SQL_RES_TEXT_MAX)
        return quoted(p, n);
    return quoted(p, 64) + "... (" + std::to_string(n) + " bytes)";
}

// Keeps the first wrong answer: what came back and what was due instead.
static void note_wrong(Run* r, const std::string& got, const std::string& due) {
    if (r->first_wrong.empty())
        r->first_wrong = "got " + got + " where " + due + " was due";
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int failure_of_errno(int err) {
    switch (err) {
    case ECONNREFUSED:
        return FAIL_REFUSED;
    case ECONNRESET:
    case EPIPE:
        return FAIL_RESET;
    case ETIMEDOUT:
        return FAIL_TIMEOUT;
    default:
        return FAIL_OTHER;
    }
}

static void leave_window(Run* r, Conn* c) {
    if (c->in_window) {
        c->in_window = 0;
        r->in_window--;
    }
}

static void finish(Run* r, Conn* c, int failure) {
    leave_window(r, c);
    if (c->silent) {
        if (failure >= 0)
            r->silent_failed++;
        else
            r->silent_open--;
    } else {
        r->active--;
        if (failure < 0) {
            r->done_ok++;
            if (r->protocol)
                r->requests_ok += c->requests;
            double us = (now_s() - c->started) * 1e6;
            r->latency_us.push_back(us > 4e9 ? 4000000000u : (uint32_t)us);
        } else {
            r->failures[failure]++;
        }
    }
    epoll_ctl(r->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    c->fd = -1;
}

static void watch(Run* r, Conn* c, uint32_t events, int op) {
    struct epoll_event ev;
    memset(&ev, 0, sizeof ev);
    ev.events = events;
    ev.data.fd = c->fd;
    epoll_ctl(r->epfd, op, c->fd, &ev);
}

// Starts one connection; returns 0, or -1 when not even a socket could be had
// (counted as a failure of kind "other").
static int start_conn(Run* r, int silent) {
    double t0 = now_s();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (silent)
            r->silent_failed++;
        else
            r->failures[FAIL_OTHER]++;
        return -1;
    }
    if ((size_t)fd >= r->conns.size())
        r->conns.resize((size_t)fd + 1024, kNoConn);
    Conn* c = &r->conns[(size_t)fd];
    memset(c, 0, sizeof *c);
    c->fd = fd;
    c->silent = silent;
    c->started = t0;
    c->requests = -1; // -P: the login comes first
    c->in_window = 1;
    r->in_window++;
    if (!silent)
        r->active++;
    if (r->protocol) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (r->inbuf.size() < r->conns.size())
            r->inbuf.resize(r->conns.size());
        r->inbuf[(size_t)fd].clear();
    }
    int rc = connect(fd, (const struct sockaddr*)&r->addr, sizeof r->addr);
    if (rc == 0 || errno == EINPROGRESS) {
        c->step = r->protocol ? STEP_P_CONNECT : rc == 0 ? STEP_GREETING : STEP_CONNECT;
        watch(r, c, rc == 0 && !r->protocol ? EPOLLIN : EPOLLOUT, EPOLL_CTL_ADD);
    } else {
        finish(r, c, failure_of_errno(errno));
    }
    return 0;
}

// Reads what the current step expects, at most `want - got` bytes, and checks
// them against `expect` (expect[i] for byte got+i). Returns 1 when the step's
// bytes are complete, 0 when more must come, or -1 after finishing c.
static int read_expected(Run* r, Conn* c, const char* expect, int want) {
    char buf[64];
    ssize_t n = recv(c->fd, buf, (size_t)(want - c->got), 0);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        finish(r, c, failure_of_errno(errno));
        return -1;
    }
    if (n == 0) {
        finish(r, c, FAIL_SHORT);
        return -1;
    }
    for (ssize_t i = 0; i < n; i++) {
        if (buf[i] != expect[(c->got + i) % 4]) {
            std::string due;
            for (ssize_t k = 0; k < n; k++)
                due += expect[(c->got + k) % 4];
            note_wrong(r, quoted(buf, (size_t)n), quoted(due.data(), due.size()));
            finish(r, c, FAIL_WRONG);
            return -1;
        }
    }
    c->got += (int)n;
    return c->got == want ? 1 : 0;
}

// Sends the rest of text; returns 1 when it is all gone, 0 when the socket
// must drain first, or -1 after finishing c.
static int send_text(Run* r, Conn* c, const char* text) {
    int len = (int)strlen(text);
    ssize_t n = send(c->fd, text + c->got, (size_t)(len - c->got), MSG_NOSIGNAL);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            watch(r, c, EPOLLOUT, EPOLL_CTL_MOD);
            return 0;
        }
        finish(r, c, failure_of_errno(errno));
        return -1;
    }
    c->got += (int)n;
    if (c->got < len) {
        watch(r, c, EPOLLOUT, EPOLL_CTL_MOD);
        return 0;
    }
    c->got = 0;
    return 1;
}

// Once the first byte of a long answer is there, takes the whole answer
// with the message layer's receive, within what is left of the
// connection's time, and checks it against -e as a one-record answer is
// checked. Returns 0 when it was right and the connection goes on, -1 after
// finishing c.
static int read_long_answer(Run* r, Conn* c) {
    const std::string& expect = r->expect;
    const std::string due = "the answer " + quoted_long(expect.data(), expect.size());
    double left = c->started + r->timeout - now_s();
    if (left <= 0) {
        finish(r, c, FAIL_TIMEOUT);
        return -1;
    }
    // The receive waits for each piece; the socket blocks meanwhile, and is
    // back to the loop's non-blocking mode before anything else happens.
    int flags = fcntl(c->fd, F_GETFL);
    if (flags < 0 || fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        finish(r, c, FAIL_OTHER);
        return -1;
    }
    size_t len = 0;
    int rc = fnRecvAnswer(c->fd, r->answer.data(), r->answer.size(), &len, (int)(left * 1000) + 1);
    int err = errno;
    if (fcntl(c->fd, F_SETFL, flags) != 0) {
        finish(r, c, FAIL_OTHER);
        return -1;
    }
    switch (rc) {
    case SQL_RES_ROWS:
    case SQL_RES_ERROR:
        // An error's text is compared as a row's is: -e may name an error.
        if (len == expect.size() && memcmp(r->answer.data(), expect.data(), len) == 0) {
            double us = (now_s() - c->asked) * 1e6;
            r->request_us.push_back(us > 4e9 ? 4000000000u : (uint32_t)us);
            return 0;
        }
        note_wrong(r, quoted_long(r->answer.data(), len), due);
        finish(r, c, FAIL_WRONG);
        return -1;
    case MSG_RECV_TOO_LONG:
        note_wrong(r, "an answer of " + std::to_string(len) + " bytes", due);
        finish(r, c, FAIL_WRONG);
        return -1;
    case MSG_RECV_NOT_ANSWER:
    case MSG_RECV_UNKNOWN:
        note_wrong(r, "a record that has no place in a long answer", due);
        finish(r, c, FAIL_WRONG);
        return -1;
    case MSG_RECV_CLOSED:
    case MSG_RECV_CUT:
        finish(r, c, FAIL_SHORT);
        return -1;
    case MSG_RECV_TIMEOUT:
        finish(r, c, FAIL_TIMEOUT);
        return -1;
    default:
        finish(r, c, failure_of_errno(err));
        return -1;
    }
}

// Moves one connection along as far as its socket allows.
static void advance(Run* r, Conn* c) {
    for (;;) {
        switch (c->step) {
        case STEP_CONNECT: {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            if (err != 0) {
                finish(r, c, failure_of_errno(err));
                return;
            }
            c->step = STEP_GREETING;
            watch(r, c, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        case STEP_GREETING: {
            int rc = read_expected(r, c, kTest, 4);
            if (rc <= 0)
                return;
            // The server has taken this connection off its queue: the
            // connect is no longer in flight.
            leave_window(r, c);
            c->got = 0;
            // The server reads before it says more; bytes already here came
            // before we spoke.
            char extra[64];
            ssize_t early = recv(c->fd, extra, sizeof extra, MSG_PEEK | MSG_DONTWAIT);
            if (early > 0) {
                note_wrong(r, quoted(extra, (size_t)early), "nothing before the first text");
                finish(r, c, FAIL_WRONG);
                return;
            }
            if (c->silent) {
                c->step = STEP_SILENT;
                r->silent_open++;
                // Nothing may come now; whatever does is looked at when the
                // silent clients are checked at the end. Out of epoll, so
                // that a hang-up cannot wake the loop over and over.
                epoll_ctl(r->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
                return;
            }
            c->step = STEP_SEND1;
            break;
        }
        case STEP_SEND1: {
            int rc = send_text(r, c, kText1);
            if (rc <= 0)
                return;
            c->step = STEP_SIX;
            watch(r, c, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        case STEP_SIX: {
            int rc = read_expected(r, c, kTest, 24);
            if (rc <= 0)
                return;
            c->got = 0;
            c->step = STEP_SEND2;
            break;
        }
        case STEP_SEND2: {
            int rc = send_text(r, c, kText2);
            if (rc <= 0)
                return;
            c->step = STEP_EOF;
            watch(r, c, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        case STEP_P_CONNECT: {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                err = errno;
            if (err != 0) {
                finish(r, c, failure_of_errno(err));
                return;
            }
            // The server speaks only when asked: the connect is done.
            leave_window(r, c);
            c->step = STEP_P_SEND;
            c->got = 0;
            c->asked = now_s();
            break;
        }
        case STEP_P_SEND: {
            const std::string& rec = c->requests < 0 ? r->auth_req : r->sql_req;
            ssize_t n = send(c->fd, rec.data() + c->got, rec.size() - (size_t)c->got, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    watch(r, c, EPOLLOUT, EPOLL_CTL_MOD);
                    return;
                }
                finish(r, c, failure_of_errno(errno));
                return;
            }
            c->got += (int)n;
            if ((size_t)c->got < rec.size()) {
                watch(r, c, EPOLLOUT, EPOLL_CTL_MOD);
                return;
            }
            c->got = 0;
            r->inbuf[(size_t)c->fd].clear();
            c->step = STEP_P_READ;
            watch(r, c, EPOLLIN, EPOLL_CTL_MOD);
            return;
        }
        case STEP_P_READ: {
            bool login = c->requests < 0;
            if (!login && r->long_answers) {
                if (read_long_answer(r, c) != 0)
                    return;
                c->step = STEP_P_NEXT;
                break;
            }
            size_t want = login ? AUTH_RES_MSG_SIZE : SQL_RES_MSG_SIZE;
            std::string& in = r->inbuf[(size_t)c->fd];
            char buf[MSG_RECORD_MAX_SIZE];
            ssize_t n = recv(c->fd, buf, want - in.size(), 0);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    finish(r, c, failure_of_errno(errno));
                return;
            }
            if (n == 0) {
                finish(r, c, FAIL_SHORT);
                return;
            }
            in.append(buf, (size_t)n);
            if (in.size() < want)
                return;
            // Type, length and text; the text of a login's answer is "ok".
            _vho_auth_res_msg auth;
            _vho_sql_res_msg res;
            unsigned type;
            size_t len;
            const char* text;
            size_t width;
            if (login) {
                memcpy(&auth, in.data(), sizeof auth);
                type = auth.msg_type;
                len = (uint16_t)auth.rtn_len;
                text = auth.rtn_data;
                width = sizeof auth.rtn_data;
            } else {
                memcpy(&res, in.data(), sizeof res);
                type = res.msg_type;
                len = (uint32_t)res.rtn_len;
                text = res.rtn_data;
                width = sizeof res.rtn_data;
            }
            const std::string& expect = login ? std::string("ok") : r->expect;
            unsigned due_type = login ? AUTH_RES_MSG_TYPE : SQL_RES_MSG_TYPE;
            if (type != due_type || len != expect.size() || memcmp(text, expect.data(), len) != 0 ||
                text[len] != '\0') {
                std::string what = login ? "the login's answer " : "the answer ";
                if (type != due_type)
                    note_wrong(r, "a record of msg_type " + std::to_string(type),
                               what + "(msg_type " + std::to_string(due_type) + ")");
                else
                    note_wrong(r, quoted(text, strnlen(text, width)),
                               what + quoted(expect.data(), expect.size()));
                finish(r, c, FAIL_WRONG);
                return;
            }
            if (login && c->silent) {
                // A held client: logged in, it now stays idle, out of epoll.
                c->step = STEP_SILENT;
                r->silent_open++;
                epoll_ctl(r->epfd, EPOLL_CTL_DEL, c->fd, nullptr);
                return;
            }
            if (!login) {
                double us = (now_s() - c->asked) * 1e6;
                r->request_us.push_back(us > 4e9 ? 4000000000u : (uint32_t)us);
            }
            [[fallthrough]];
        }
        case STEP_P_NEXT: {
            c->requests++;
            if (c->requests >= r->requests) {
                finish(r, c, -1);
                return;
            }
            c->step = STEP_P_SEND;
            c->asked = now_s();
            break;
        }
        case STEP_EOF: {
            char buf[64];
            ssize_t n = recv(c->fd, buf, sizeof buf, 0);
            if (n == 0) {
                finish(r, c, -1);
            } else if (n > 0) {
                note_wrong(r, quoted(buf, (size_t)n), "the end of the connection");
                finish(r, c, FAIL_WRONG);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                finish(r, c, failure_of_errno(errno));
            return;
        }
        default:
            return;
        }
    }
}

// Times out every connection older than the timeout. Silent clients past
// their first bytes are meant to be old and are left alone.
static void expire(Run* r, double now) {
    for (Conn& c : r->conns) {
        if (c.fd >= 0 && c.step != STEP_SILENT && now - c.started > r->timeout)
            finish(r, &c, FAIL_TIMEOUT);
    }
}

static void pump(Run* r, int wait_ms) {
    struct epoll_event events[256];
    int n = epoll_wait(r->epfd, events, 256, wait_ms);
    for (int i = 0; i < n; i++) {
        Conn* c = &r->conns[(size_t)events[i].data.fd];
        if (c->fd >= 0)
            advance(r, c);
    }
}

// Opens the silent clients, at most `window` connects in flight, and waits
// until each has taken its first bytes (with -P: its login's answer) or
// failed.
static void open_silent(Run* r) {
    double last_expire = now_s();
    while ((r->silent_started < r->silent || r->silent_open + r->silent_failed < r->silent) &&
           !interrupted) {
        while (r->silent_started < r->silent && r->in_window < r->window) {
            r->silent_started++;
            start_conn(r, 1);
        }
        pump(r, 50);
        double now = now_s();
        if (now - last_expire > 0.05) {
            // A silent client that never got its first bytes failed.
            for (Conn& c : r->conns) {
                if (c.fd >= 0 && c.silent && c.step != STEP_SILENT && now - c.started > r->timeout)
                    finish(r, &c, FAIL_TIMEOUT);
            }
            last_expire = now;
        }
    }
}

// Checks that no silent client heard anything while held, then closes them.
static void close_silent(Run* r) {
    for (Conn& c : r->conns) {
        if (c.fd < 0 || !c.silent)
            continue;
        struct pollfd p;
        p.fd = c.fd;
        p.events = POLLIN;
        p.revents = 0;
        int lost = poll(&p, 1, 0) != 0; // data, EOF or an error
        finish(r, &c, lost ? FAIL_SHORT : -1);
    }
}

static int parse_long(const char* s, long min, long max, long* out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < min || v > max)
        return -1;
    *out = v;
    return 0;
}

static int resolve(const char* host, int port, struct sockaddr_in* out) {
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, host, &out->sin_addr) == 1)
        return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
        fprintf(stderr, "loadtool: cannot resolve %s: %s\n", host, gai_strerror(rc));
        return -1;
    }
    out->sin_addr = ((struct sockaddr_in*)res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return 0;
}

static uint32_t percentile(const std::vector<uint32_t>& sorted, double q) {
    if (sorted.empty())
        return 0;
    size_t i = (size_t)(q * (double)(sorted.size() - 1) + 0.5);
    return sorted[std::min(i, sorted.size() - 1)];
}

// Refuses the command line: says why, and where the options are told.
static int refuse(const std::string& why) {
    fprintf(stderr, "loadtool: %s\nTry 'loadtool --help' for the options.\n", why.c_str());
    return 2;
}

// The answer due, read from a file: at most max bytes, checked as -e is.
static int file_option(int opt, const char* path, size_t max, std::string* out, std::string* why) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        *why = std::string("-") + (char)opt + " " + path + ": " + strerror(errno);
        return -1;
    }
    out->clear();
    char buf[65536];
    size_t n;
    // One byte past the bound is enough to refuse it.
    while (out->size() <= max && (n = fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool failed = ferror(f) != 0;
    fclose(f);
    if (failed) {
        *why = std::string("-") + (char)opt + " " + path + ": cannot be read";
        return -1;
    }
    if (out->size() <= max)
        return 0;
    *why = std::string("-") + (char)opt + ": the answer must be at most " + std::to_string(max) +
           " bytes, not more";
    return -1;
}

// A number option's value: its bounds and the name of what it counts, for
// the message that refuses it.
static int number_option(int opt, const char* value, long min, long max, const char* what,
                         long* out, std::string* why) {
    if (parse_long(value, min, max, out) == 0)
        return 0;
    *why = std::string("-") + (char)opt + " " + value + ": " + what + " must be " +
           std::to_string(min) + "\u2013" + std::to_string(max);
    return -1;
}

// A text option's value: at most max bytes, the room of its field.
static int text_option(int opt, const char* value, size_t max, const char* what, std::string* out,
                       std::string* why) {
    *out = value;
    if (out->size() <= max)
        return 0;
    *why = std::string("-") + (char)opt + ": " + what + " must be at most " + std::to_string(max) +
           " bytes, not " + std::to_string(out->size());
    return -1;
}

// The progress line, on a terminal: done of total and the rate since the
// last line. Returns the count it showed.
static long show_progress(const Run* r, double elapsed, long done, long total, long last,
                          double since) {
    fprintf(stderr, "\rprogress: %.0f s, %ld/%ld %s, %.0f/s   ", elapsed, done, total,
            r->protocol ? "requests" : "exchanges",
            since > 0 ? (double)(done - last) / since : 0.0);
    return done;
}

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    long port = 5150, exchanges = 1000, concurrency = 16, silent = 0, window = 8, timeout = 10;
    long requests = 100;
    int protocol = 0, exchanges_given = 0, port_given = 0, long_answers = 0;
    char expect_opt = 'e'; // the option that gave the answer due
    std::string user, database, sql = "select 1", expect = "1";
    static const struct option kLong[] = {{"help", no_argument, nullptr, 'H'},
                                          {nullptr, 0, nullptr, 0}};
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, argv, ":h:p:n:c:k:w:t:Pr:u:d:q:e:E:l", kLong, nullptr)) != -1) {
        int bad = 0;
        std::string why;
        switch (opt) {
        case 'H':
            fputs(kUsage, stdout);
            return 0;
        case 'P':
            protocol = 1;
            break;
        case 'r':
            bad = number_option(opt, optarg, 1, 1000000000L, "requests", &requests, &why);
            break;
        case 'u':
            bad = text_option(opt, optarg, AUTH_USER_MAX, "the user", &user, &why);
            break;
        case 'd':
            bad = text_option(opt, optarg, AUTH_DB_MAX, "the database name", &database, &why);
            break;
        case 'q':
            bad = text_option(opt, optarg, SQL_REQ_TEXT_MAX, "the SQL", &sql, &why);
            break;
        case 'e':
            // Checked against a record's room below, unless -l lifts it.
            bad = text_option(opt, optarg, kLongAnswerMax, "the answer", &expect, &why);
            expect_opt = 'e';
            break;
        case 'E':
            bad = file_option(opt, optarg, kLongAnswerMax, &expect, &why);
            expect_opt = 'E';
            break;
        case 'l':
            long_answers = 1;
            break;
        case 'h':
            host = optarg;
            break;
        case 'p':
            bad = number_option(opt, optarg, 1, 65535, "port", &port, &why);
            port_given = 1;
            break;
        case 'n':
            bad = number_option(opt, optarg, 0, 1000000000L, "exchanges or connections", &exchanges,
                                &why);
            exchanges_given = 1;
            break;
        case 'c':
            bad = number_option(opt, optarg, 1, 100000, "concurrency", &concurrency, &why);
            break;
        case 'k':
            bad = number_option(opt, optarg, 0, 1000000, "silent clients", &silent, &why);
            break;
        case 'w':
            bad = number_option(opt, optarg, 1, 100000, "window", &window, &why);
            break;
        case 't':
            bad = number_option(opt, optarg, 1, 86400, "timeout (seconds)", &timeout, &why);
            break;
        case ':':
            return refuse(std::string("-") + (char)optopt + " needs a value");
        default:
            if (optopt != 0)
                return refuse(std::string("unknown option -") + (char)optopt);
            return refuse(std::string("unknown option ") + argv[optind - 1]);
        }
        if (bad)
            return refuse(why);
    }
    if (optind != argc)
        return refuse(std::string("unexpected argument '") + argv[optind] + "'");
    if (!long_answers) {
        // One record's room, and the refusal -e always gave.
        if (expect.size() > SQL_RES_TEXT_MAX)
            return refuse(std::string("-") + expect_opt + ": the answer must be at most " +
                          std::to_string(SQL_RES_TEXT_MAX) + " bytes, not " +
                          std::to_string(expect.size()));
    } else if (!protocol) {
        return refuse("-l: long answers are answers of the message protocol: give -P too");
    }
    if (protocol && !exchanges_given)
        exchanges = concurrency;
    if (protocol && !port_given)
        port = 5151;

    // Every connection is a descriptor: take all the process may have.
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    Run r;
    r.epfd = epoll_create1(EPOLL_CLOEXEC);
    if (r.epfd < 0) {
        perror("loadtool: epoll_create1");
        return 2;
    }
    if (resolve(host, (int)port, &r.addr) != 0)
        return 2;
    r.exchanges = exchanges;
    r.concurrency = (int)concurrency;
    r.silent = (int)silent;
    r.window = (int)window;
    r.timeout = (double)timeout;
    r.conns.assign(1024, kNoConn);
    r.in_window = r.active = 0;
    r.started = r.done_ok = 0;
    memset(r.failures, 0, sizeof r.failures);
    r.silent_open = r.silent_started = r.silent_failed = 0;
    r.latency_us.reserve((size_t)std::min(exchanges, 10000000L));
    r.protocol = protocol;
    r.requests = requests;
    r.expect = expect;
    r.requests_ok = 0;
    r.long_answers = long_answers;
    // One more byte than the answer due: a longer answer shows as too long.
    if (long_answers)
        r.answer.assign(expect.size() + 2, '\0');
    if (protocol) {
        const char* secret = getenv("MSGPEER_PASSWORD");
        std::string password = secret != nullptr ? secret : "";
        if (password.size() > AUTH_PASSWORD_MAX) {
            fprintf(stderr, "loadtool: MSGPEER_PASSWORD is longer than %zu characters\n",
                    AUTH_PASSWORD_MAX);
            return 2;
        }
        // Every text was checked above, so both records build.
        auth_req_msg auth;
        fnBUILD_AUTH_REQ(&auth, user.c_str(), password.c_str(), "loadtool", database.c_str());
        r.auth_req.assign((const char*)&auth, sizeof auth);
        sql_req_msg req;
        fnBUILD_SQL_REQ(&req, sql.c_str(), long_answers ? SQL_REQ_LONG_ANSWER : 0);
        r.sql_req.assign((const char*)&req, sizeof req);
        r.request_us.reserve((size_t)std::min(exchanges * requests, 10000000L));
    }

    // Ctrl-C ends the run where it is: what was done so far is summed up.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    open_silent(&r);

    const bool progress = isatty(STDERR_FILENO) != 0;
    const long total = protocol ? exchanges * requests : exchanges;
    double t0 = now_s();
    double last_expire = t0;
    double next_progress = t0 + 2.0, last_progress = t0;
    long shown = 0;
    bool progress_shown = false;
    while ((r.started < r.exchanges || r.active > 0) && !interrupted) {
        while (r.started < r.exchanges && r.active < r.concurrency && r.in_window < r.window) {
            r.started++;
            start_conn(&r, 0);
        }
        pump(&r, 50);
        double now = now_s();
        if (now - last_expire > 0.05) {
            expire(&r, now);
            last_expire = now;
        }
        if (progress && now >= next_progress) {
            long done = protocol ? (long)r.request_us.size() : r.done_ok;
            for (int i = 0; !protocol && i < FAIL_KINDS; i++)
                done += r.failures[i];
            shown = show_progress(&r, now - t0, done, total, shown, now - last_progress);
            progress_shown = true;
            last_progress = now;
            next_progress = now + 1.0;
        }
    }
    double secs = now_s() - t0;
    if (progress_shown)
        fputs("\n", stderr);

    close_silent(&r);
    close(r.epfd);
    if (!r.first_wrong.empty())
        fprintf(stderr, "loadtool: first wrong answer: %s\n", r.first_wrong.c_str());

    std::sort(r.latency_us.begin(), r.latency_us.end());
    long errors = 0;
    for (int i = 0; i < FAIL_KINDS; i++)
        errors += r.failures[i];
    if (protocol) {
        // Requests answered right, also those of connections that failed
        // later, per second; latency from a request's send to its whole
        // answer.
        std::sort(r.request_us.begin(), r.request_us.end());
        long answered = (long)r.request_us.size();
        printf("connections=%ld errors=%ld requests=%ld seconds=%.3f requests_per_s=%.0f "
               "p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f",
               r.done_ok + errors, errors, answered, secs, secs > 0 ? (double)answered / secs : 0.0,
               percentile(r.request_us, 0.50) / 1000.0, percentile(r.request_us, 0.99) / 1000.0,
               percentile(r.request_us, 0.999) / 1000.0);
        for (int i = 0; i < FAIL_KINDS; i++)
            printf(" %s=%ld", kFailureNames[i], r.failures[i]);
        printf("\n");
        if (interrupted)
            return kInterruptedStatus;
        return errors > 0 ? 1 : 0;
    }
    printf("exchanges=%ld errors=%ld seconds=%.3f exchanges_per_s=%.0f p50_ms=%.3f p99_ms=%.3f "
           "p999_ms=%.3f",
           r.done_ok + errors, errors, secs, secs > 0 ? (double)r.done_ok / secs : 0.0,
           percentile(r.latency_us, 0.50) / 1000.0, percentile(r.latency_us, 0.99) / 1000.0,
           percentile(r.latency_us, 0.999) / 1000.0);
    for (int i = 0; i < FAIL_KINDS; i++)
        printf(" %s=%ld", kFailureNames[i], r.failures[i]);
    printf(" silent=%d silent_failed=%d\n", r.silent - r.silent_failed, r.silent_failed);
    if (interrupted)
        return kInterruptedStatus;
    return errors > 0 || r.silent_failed > 0 ? 1 : 0;
}
