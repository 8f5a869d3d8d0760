// An SQLite worker: msgpeer started anew by serve, that runs one statement
// at a time on the served file and sends its answer back (exchange.h).
#include "msgpeer/sqlite/workers.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/common/limits.h"
#include "msgpeer/common/tool.h"
#include "msgpeer/sqlite/exchange.h"
#include "msgpeer/sqlite/sqlite.h"

#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
#if defined(MSGPEER_HAVE_PDEATHSIG)
#include <sys/prctl.h>
#endif

#include <memory>
#include <string>
#include <thread>

namespace {

#if !defined(MSGPEER_HAVE_PDEATHSIG)
// serve's end of the socket pair closes as serve ends: a thread waits for
// that hang-up and ends the worker, in the middle of a statement too.
void WatchServe(int fd) {
    std::thread([fd] {
        for (;;) {
            struct pollfd p = {fd, 0, 0};
            if (poll(&p, 1, -1) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
                _exit(kExitTrouble);
        }
    }).detach();
}
#endif

} // namespace

// A worker: msgpeer --sqlite-worker FILE ro|rw SERVE_PID, its socket pair's
// end as standard input. It answers one statement at a time until serve
// closes its end or ends.
WorkerEnd RunSqliteWorker(int argc, char** argv) {
    if (argc != 5)
        return WorkerEnd::kNotServe;
    const int fd = 0;
    // Killed when serve's starting thread ends; and if serve has already
    // gone, this worker goes too.
#if defined(MSGPEER_HAVE_PDEATHSIG)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (std::to_string(getppid()) != argv[4])
        return WorkerEnd::kNotServe;
#if !defined(MSGPEER_HAVE_PDEATHSIG)
    // Without that call: ended once serve's end of the socket pair closes.
    WatchServe(fd);
#endif
    const std::string file = argv[2];
    const bool writable = strcmp(argv[3], "rw") == 0;
    if (send(fd, "R", 1, MSG_NOSIGNAL) != 1)
        return WorkerEnd::kBroken;
    // One connection for every statement; it is opened again only if it
    // could not be opened.
    std::unique_ptr<SqliteFile> db;
    char request[kRequestMax];
    for (;;) {
        size_t got = 0;
        Receipt r = ReceivePacket(fd, request, sizeof request, 0, &got);
        if (r == Receipt::kClosed)
            return WorkerEnd::kDone;
        if (r != Receipt::kPacket || got < 4)
            return WorkerEnd::kBroken;
        uint32_t budget;
        memcpy(&budget, request, sizeof budget);
        std::string sql(request + 4, got - 4);
        // The backstop: a worker that serve has not stopped ends itself
        // soon after its deadline.
        alarm(budget / 1000 + kWorkerBackstopSeconds);
        std::string error;
        if (!db)
            db = OpenSqlite(file, writable, &error);
        Answer answer = db ? db->RunWithin(sql, (int)budget) : ErrorAnswer(error);
        alarm(0);
        if (WireText(answer).size() > kAnswerMax) // never: every answer is made to fit
            answer = ErrorAnswer("the answer does not fit");
        if (!SendPacket(fd, AnswerPacket(answer)))
            return WorkerEnd::kBroken;
    }
}
