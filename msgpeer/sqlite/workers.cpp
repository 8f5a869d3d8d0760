// The SQLite workers, serve's side: every client's statement runs in one of
// a few worker processes, each msgpeer itself started anew (worker.cpp), so
// that a statement past its time can be stopped for good, its CPU included,
// without stopping serve. What they say to each other is in exchange.h.
//
// A worker is killed when its statement is still running at the deadline,
// or when it breaks the exchange; a new one takes its place. Workers are
// started from one thread that lives as long as serve, and each asks to be
// killed when that thread ends (PR_SET_PDEATHSIG), or where the system has
// no such call, watches its socket pair for serve's end: none outlives serve.
//
// The calls of Linux and glibc used here each have a portable path beside
// them, taken where configure did not find the call (MSGPEER_HAVE_...).
#include "msgpeer/sqlite/workers.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/statement_time.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/sql/request.h"
#include "msgpeer/sqlite/exchange.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

enum class Slot { kEmpty, kStarting, kIdle, kBusy };

struct Worker {
    Slot state = Slot::kEmpty;
    pid_t pid = -1;
    int fd = -1; // serve's end of the socket pair
};

struct Pool {
    std::string file;
    bool writable = false;
    std::mutex mu;
    std::condition_variable changed; // a slot changed its state
    std::vector<Worker> workers;
    std::string start_error; // why the last start failed; empty once one worked
    WorkerNotes notes = nullptr;
};

Pool* g_pool = nullptr; // set once, before any connection; never freed

#if defined(MSGPEER_HAVE_PROC_EXE)
const char* WorkerProgram() { return "/proc/self/exe"; }
#else
std::string g_program; // msgpeer's own file, found from its name at its start
const char* WorkerProgram() { return g_program.c_str(); }
#endif

#if !defined(MSGPEER_HAVE_ADDCLOSEFROM)
// Without a spawn action that closes every descriptor from 3 on, each one
// is made close-on-exec instead, once, before the first worker starts.
// Those that serve makes itself are so already (sockets, SQLite's files):
// only those that it was started with are left.
void InheritedCloseOnExec() {
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > kInheritedScanMax)
        max = kInheritedScanMax;
    for (int fd = 3; fd < (int)max; fd++) {
        int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}
#endif

// The cause of a worker's end, as an answer names it.
std::string EndOf(int status) {
    if (WIFSIGNALED(status)) {
        int sig = WTERMSIG(status);
        if (sig == SIGKILL || sig == SIGALRM)
            return kInterrupted;
        return "the statement's worker ended with signal " + std::to_string(sig);
    }
    if (WIFEXITED(status))
        return "the statement's worker ended with status " + std::to_string(WEXITSTATUS(status));
    return "the statement's worker ended";
}

// Kills a worker and waits for its end. Only the thread that holds the slot
// does this, so the pid cannot be taken by another process before the kill.
int KillWorker(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits up to ms for a packet on fd, as ReceivePacket, or until the client
// (if any) has gone.
Receipt ReceiveWithin(int fd, char* buf, size_t size, size_t* got, int ms,
                      ClientWatch* client = nullptr) {
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        left = std::max(0LL, left);
        // The client's end is looked at now and then beside the worker.
        int n =
            poll(&p, 1, (int)(client != nullptr ? std::min<long long>(left, kClientLookMs) : left));
        if (n < 0 && errno != EINTR)
            return Receipt::kFailed;
        if (client != nullptr && client->gone)
            return Receipt::kClientGone;
        if (n > 0 && p.revents != 0)
            break;
        if (n == 0 && left == 0)
            return Receipt::kLate;
    }
    return ReceivePacket(fd, buf, size, MSG_DONTWAIT, got);
}

// Starts one worker: msgpeer itself, with the socket pair's other end as
// its standard input, /dev/null as its output, no other descriptor and an
// empty environment. Returns its pid and serve's end, or sets *error.
bool Spawn(const Pool& pool, pid_t* pid, int* fd, std::string* error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    // The worker's end must not be one of the descriptors that are set up
    // in its place.
    if (pair[1] < 3) {
        int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
        close(pair[1]);
        pair[1] = moved;
        if (moved < 0) {
            *error = std::string("fcntl: ") + strerror(errno);
            close(pair[0]);
            return false;
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
#if defined(MSGPEER_HAVE_ADDCLOSEFROM)
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGALRM, SIGCHLD, SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string parent = std::to_string(getpid());
    std::string mode = pool.writable ? "rw" : "ro";
    char* argv[] = {const_cast<char*>("msgpeer"),         const_cast<char*>(kWorkerArgument),
                    const_cast<char*>(pool.file.c_str()), const_cast<char*>(mode.c_str()),
                    const_cast<char*>(parent.c_str()),    nullptr};
    char* envp[] = {nullptr};
    int rc = posix_spawn(pid, WorkerProgram(), &actions, &attr, argv, envp);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (rc != 0) {
        *error = std::string("posix_spawn: ") + strerror(rc);
        close(pair[0]);
        return false;
    }
    char ready[kAnswerPacketMax];
    size_t got = 0;
    Receipt r = ReceiveWithin(pair[0], ready, sizeof ready, &got, kWorkerStartMs);
    if (r != Receipt::kPacket || got != 1 || ready[0] != 'R') {
        int status = KillWorker(*pid);
        *error = r == Receipt::kLate ? "it did not start in time" : EndOf(status);
        close(pair[0]);
        return false;
    }
    *fd = pair[0];
    return true;
}

// The thread that starts every worker, and lives as long as serve: a
// worker's PR_SET_PDEATHSIG fires when this thread ends.
void Starter(Pool* pool) {
    std::unique_lock<std::mutex> lock(pool->mu);
    for (;;) {
        size_t i = 0;
        pool->changed.wait(lock, [&] {
            for (i = 0; i < pool->workers.size(); i++) {
                if (pool->workers[i].state == Slot::kEmpty)
                    return true;
            }
            return false;
        });
        pool->workers[i].state = Slot::kStarting;
        lock.unlock();
        pid_t pid = -1;
        int fd = -1;
        std::string error;
        bool started = Spawn(*pool, &pid, &fd, &error);
        if (!started && pool->notes != nullptr)
            pool->notes("an SQLite worker could not start: " + error);
        lock.lock();
        Worker& w = pool->workers[i];
        if (started) {
            w.state = Slot::kIdle;
            w.pid = pid;
            w.fd = fd;
            pool->start_error.clear();
        } else {
            w.state = Slot::kEmpty;
            pool->start_error = error;
        }
        pool->changed.notify_all();
        if (!started) {
            lock.unlock();
            std::this_thread::sleep_for(kWorkerRetryPause);
            lock.lock();
        }
    }
}

// Gives a slot's worker up: it is killed if need be, and the starter
// replaces it. Returns how the worker ended.
int Retire(Pool* pool, size_t i, pid_t pid, int fd) {
    close(fd);
    int status = KillWorker(pid);
    std::lock_guard<std::mutex> lock(pool->mu);
    Worker& w = pool->workers[i];
    w.state = Slot::kEmpty;
    w.pid = -1;
    w.fd = -1;
    pool->changed.notify_all();
    return status;
}

// Runs one statement in a worker by the deadline, or until its client has
// gone.
Answer RunInWorker(Pool* pool, const std::string& sql, Clock::time_point deadline,
                   ClientWatch* client) {
    for (;;) {
        size_t i = 0;
        pid_t pid;
        int fd;
        {
            // The wait for a worker looks at the client now and then.
            std::unique_lock<std::mutex> lock(pool->mu);
            bool got = false;
            while (!got && Clock::now() < deadline) {
                if (client != nullptr && client->gone)
                    return ErrorAnswer(kInterrupted);
                got = pool->changed.wait_until(
                    lock,
                    std::min(deadline, Clock::now() + std::chrono::milliseconds(kClientLookMs)),
                    [&] {
                        for (i = 0; i < pool->workers.size(); i++) {
                            if (pool->workers[i].state == Slot::kIdle)
                                return true;
                        }
                        return false;
                    });
            }
            if (!got)
                return ErrorAnswer(kInterrupted);
            Worker& w = pool->workers[i];
            w.state = Slot::kBusy;
            pid = w.pid;
            fd = w.fd;
        }
        auto left = [&] {
            return (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              Clock::now())
                .count();
        };
        uint32_t budget = (uint32_t)std::max(0, left() - kWorkerMarginMs);
        std::string request(reinterpret_cast<const char*>(&budget), sizeof budget);
        request += sql;
        if (request.size() > kRequestMax) {
            std::lock_guard<std::mutex> lock(pool->mu);
            pool->workers[i].state = Slot::kIdle;
            pool->changed.notify_all();
            return ErrorAnswer("the statement is longer than a request holds");
        }
        if (!SendPacket(fd, request)) {
            // The worker ended while it waited: the statement never reached
            // it, and another worker may run it.
            Retire(pool, i, pid, fd);
            continue;
        }
        char packet[kAnswerPacketMax];
        size_t got = 0;
        Receipt r = ReceiveWithin(fd, packet, sizeof packet, &got, left(), client);
        // An answer is whole, and a text that fits: a worker that sends
        // anything else breaks the exchange and is ended.
        Answer answer;
        if (r == Receipt::kPacket && ReadAnswerPacket(packet, got, &answer)) {
            std::lock_guard<std::mutex> lock(pool->mu);
            pool->workers[i].state = Slot::kIdle;
            pool->changed.notify_all();
            return answer;
        }
        // A statement past its time, or whose client has gone, is stopped
        // with its worker.
        int status = Retire(pool, i, pid, fd);
        if (r == Receipt::kLate || r == Receipt::kClientGone)
            return ErrorAnswer(kInterrupted);
        if (r == Receipt::kPacket || r == Receipt::kCut)
            return ErrorAnswer("the statement's worker sent no answer that fits");
        return ErrorAnswer(EndOf(status));
    }
}

} // namespace

void NoteProgram(const char* argv0) {
#if defined(MSGPEER_HAVE_PROC_EXE)
    (void)argv0;
#else
    // Found while the working directory and PATH are still those that
    // msgpeer was started with: a name without a slash through PATH, as
    // the shell found it.
    std::string name = argv0 != nullptr ? argv0 : "";
    const char* path = getenv("PATH");
    if (!name.empty() && name.find('/') == std::string::npos && path != nullptr) {
        std::string dirs = path;
        size_t at = 0;
        for (;;) {
            size_t end = dirs.find(':', at);
            std::string dir = dirs.substr(at, end == std::string::npos ? end : end - at);
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) {
                name = candidate;
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    char* real = name.empty() ? nullptr : realpath(name.c_str(), nullptr);
    if (real != nullptr) {
        g_program = real;
        free(real);
    }
#endif
}

int StartSqliteWorkers(const std::string& file, bool writable, int count, WorkerNotes notes,
                       std::string* error) {
#if !defined(MSGPEER_HAVE_PROC_EXE)
    if (g_program.empty()) {
        *error = "msgpeer's own program file was not found from the name it was started with";
        return 0;
    }
#endif
#if !defined(MSGPEER_HAVE_ADDCLOSEFROM)
    InheritedCloseOnExec();
#endif
    if (count <= 0)
        count = CpuCount();
    Pool* pool = new Pool;
    pool->file = file;
    pool->writable = writable;
    pool->notes = notes;
    pool->workers.resize((size_t)count);
    g_pool = pool;
    std::thread(Starter, pool).detach();
    // Serve starts once every worker has: one that cannot start is reported
    // before any client is taken.
    std::unique_lock<std::mutex> lock(pool->mu);
    pool->changed.wait(lock, [&] {
        if (!pool->start_error.empty())
            return true;
        for (const Worker& w : pool->workers) {
            if (w.state != Slot::kIdle)
                return false;
        }
        return true;
    });
    if (!pool->start_error.empty()) {
        *error = pool->start_error;
        return 0;
    }
    return count;
}

Answer RunSqliteStatement(const std::string& sql, ClientWatch* client) {
    // Refused before a worker is taken: the worker reads it the same way.
    std::vector<std::string> statements;
    std::string why;
    if (!ReadRequest(sql, SqlReading::kSqlite, g_pool->writable, &statements, &why))
        return ErrorAnswer(why);
    const int seconds = StatementSeconds();
    Answer answer = RunInWorker(g_pool, sql, Clock::now() + std::chrono::seconds(seconds), client);
    // Stopped at its time, by the worker or with it.
    if (answer.error && answer.text == kInterrupted)
        return ErrorAnswer(StatementTimedOut(seconds));
    return answer;
}
