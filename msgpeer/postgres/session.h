// One database session with the PostgreSQL server, for one protocol
// connection: its requests through libpq's pipeline.
#ifndef MSGPEER_POSTGRES_SESSION_H
#define MSGPEER_POSTGRES_SESSION_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/postgres/postgres.h"

#include <libpq-fe.h>

#include <memory>
#include <string>

// The session over conn, a connection in pipeline mode that it owns from
// now on, whose backend started at backend_start (see ReadBackendFacts). Each
// request runs in a transaction of its own that is rolled back unless
// writable, and the session is reset after it: DISCARD ALL, then links (a
// statement that closes the connections that extensions keep beyond
// DISCARD ALL), unless empty. note takes its warnings.
std::unique_ptr<Database> NewPostgresSession(PGconn* conn, const std::string& backend_start,
                                             const std::string& links, bool writable,
                                             PostgresNoteSink note);

// The warning that libpq's reads cannot be counted in this build (see
// LibpqReadsCounted), for the console once.
std::string ReadsUncountedNote();

#endif
