// serve's options, and what every connection of serve reads.
#ifndef MSGPEER_SERVE_CONFIG_H
#define MSGPEER_SERVE_CONFIG_H

#include "msgpeer/common/limits.h"

#include <stddef.h>

#include <memory>
#include <string>

class StartedBackend; // see serve/backends.h

struct ServeOptions {
    std::string address = kDefaultAddress;
    int port = kDefaultPort;
    std::string user; // empty: every authentication request is accepted
    std::string sqlite;
    std::string postgres; // a libpq connection string
    bool writable = false;
    std::string auth_reply = kDefaultAuthReply;
    std::string sql_reply = kDefaultSqlReply;
    int idle_timeout = kDefaultIdleSeconds;
    int max_connections = 0; // 0: kMaxConnections, or fewer when descriptors run short
    int max_per_address = kDefaultMaxPerAddress; // waiting for their login, from one address
    int max_open_per_address = kDefaultMaxOpenPerAddress; // open, logged in or not
    int login_queue = kDefaultLoginQueue;                 // whole logins waiting for their check
    int login_queue_per_address = kDefaultLoginQueuePerAddress; // the same, from one address
    int workers = 0;                                            // SQLite workers; 0: one per CPU
    int statement_timeout = kDefaultStatementSeconds; // seconds a request's statements may take
    bool quiet = false; // only start-up, refusals and errors on the console
    // --postgres: the shared sessions (see docs/msgpeer.md).
    int pool_size = 0;              // backends of one pool; 0: kPoolPerCpu per CPU
    int pool_max = kDefaultPoolMax; // backends of every pool together, login checks included
    int pool_idle = kDefaultPoolIdleSeconds; // seconds before an idle backend closes
    int pool_depth = kDefaultPoolDepth;      // read-only requests in flight on one backend at once
    int login_cache = 0; // pass-through: seconds a proof of an accepted login is kept; 0: none
};

// What every connection reads; fixed before the first one is accepted.
struct ServeConfig {
    ServeOptions opts;
    char password[33]; // with --user; never copied anywhere else
    size_t password_len;
    std::shared_ptr<StartedBackend> postgres; // with --postgres, from its start-up
};

#endif
