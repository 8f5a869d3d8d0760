// pgpipeline: how many requests of a given shape PostgreSQL ends per second
// over a few sessions, each request sent in libpq's pipeline mode, with up
// to DEPTH requests in flight on a session at once.
//
// A request is the statements given on the command line, in order, with a
// sync point wherever the word SYNC stands and at its end. Its shape is the
// question: what a reset costs, whether two sync points cost more than one,
// whether sending the next request before the answer of the last pays.
//
//   pgpipeline -s 8 -d 2 "BEGIN READ ONLY" "select 1" SYNC "ROLLBACK" "DISCARD ALL"
//
// The server is libpq's environment's (PGHOST, PGPORT, PGUSER, PGPASSWORD,
// PGDATABASE). Every session logs in before the clock starts; a request
// counts once its last sync is back within the time.
#include <libpq-fe.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] = "usage: pgpipeline [-s SESSIONS] [-d DEPTH] [-t SECONDS] STATEMENT|SYNC...\n"
                      "  -s SESSIONS  sessions, one thread each (default 8)\n"
                      "  -d DEPTH     requests in flight on a session at once (default 1)\n"
                      "  -t SECONDS   how long to run (default 5)\n"
                      "Prints one line: requests=N errors=N seconds=S requests_per_s=R\n";

struct Session {
    PGconn* conn = nullptr;
    long done = 0;   // requests whose last sync came back in time
    long errors = 0; // statements that failed
    bool broken = false;
};

std::atomic<bool> gStop{false};

bool SendRequest(PGconn* c, const std::vector<std::string>& steps) {
    for (const std::string& step : steps) {
        int ok = step == "SYNC"
                     ? PQpipelineSync(c)
                     : PQsendQueryParams(c, step.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        if (ok != 1)
            return false;
    }
    return PQflush(c) == 0;
}

// Reads one request's results, up to its last sync.
bool ReadRequest(Session* s, int syncs) {
    while (syncs > 0) {
        PGresult* r = PQgetResult(s->conn);
        if (r == nullptr) {
            if (PQstatus(s->conn) == CONNECTION_BAD)
                return false;
            continue; // the end of one statement's results
        }
        ExecStatusType st = PQresultStatus(r);
        PQclear(r);
        if (st == PGRES_PIPELINE_SYNC)
            syncs--;
        else if (st == PGRES_FATAL_ERROR)
            s->errors++;
    }
    return true;
}

void Drive(Session* s, const std::vector<std::string>& steps, int syncs, int depth) {
    int in_flight = 0;
    while (!gStop.load(std::memory_order_relaxed) || in_flight > 0) {
        while (!gStop.load(std::memory_order_relaxed) && in_flight < depth) {
            if (!SendRequest(s->conn, steps)) {
                s->broken = true;
                return;
            }
            in_flight++;
        }
        if (!ReadRequest(s, syncs)) {
            s->broken = true;
            return;
        }
        in_flight--;
        if (!gStop.load(std::memory_order_relaxed))
            s->done++;
    }
}

} // namespace

int main(int argc, char** argv) {
    int sessions = 8, depth = 1;
    double seconds = 5;
    std::vector<std::string> steps;
    for (int i = 1; i < argc; i++) {
        bool option = argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][2] == '\0';
        if (option && i + 1 < argc && strchr("sdt", argv[i][1]) != nullptr) {
            double v = atof(argv[++i]);
            if (argv[i - 1][1] == 's')
                sessions = (int)v;
            else if (argv[i - 1][1] == 'd')
                depth = (int)v;
            else
                seconds = v;
        } else if (option) {
            fputs(kUsage, argv[i][1] == 'h' ? stdout : stderr);
            return argv[i][1] == 'h' ? 0 : 2;
        } else {
            steps.push_back(argv[i]);
        }
    }
    if (steps.empty() || sessions < 1 || sessions > 1000 || depth < 1 || depth > 64 ||
        !(seconds > 0)) {
        fputs(kUsage, stderr);
        return 2;
    }
    if (steps.back() != "SYNC")
        steps.push_back("SYNC");
    int syncs = 0;
    for (const std::string& step : steps)
        syncs += step == "SYNC";

    std::vector<Session> all((size_t)sessions);
    for (Session& s : all) {
        s.conn = PQconnectdb("");
        if (PQstatus(s.conn) != CONNECTION_OK || PQenterPipelineMode(s.conn) != 1) {
            fprintf(stderr, "pgpipeline: %s", PQerrorMessage(s.conn));
            return 2;
        }
    }
    std::vector<std::thread> threads;
    auto t0 = std::chrono::steady_clock::now();
    for (Session& s : all)
        threads.emplace_back(Drive, &s, std::cref(steps), syncs, depth);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    gStop = true;
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (std::thread& t : threads)
        t.join();
    long done = 0, errors = 0;
    bool broken = false;
    for (Session& s : all) {
        done += s.done;
        errors += s.errors;
        broken = broken || s.broken;
        PQfinish(s.conn);
    }
    printf("requests=%ld errors=%ld seconds=%.3f requests_per_s=%.0f\n", done, errors, took,
           (double)done / took);
    return broken ? 1 : 0;
}
