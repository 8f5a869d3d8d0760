// What a role may do on the server, as serve asks before it lets a login
// through: what a read-only transaction cannot hold back, and whether it
// may end its own backends.
#ifndef MSGPEER_POSTGRES_ROLES_H
#define MSGPEER_POSTGRES_ROLES_H

#include <libpq-fe.h>

#include <string>

// In read-only mode a role that reaches the server's files or programs, or
// is a superuser, is refused: a read-only transaction stops neither COPY ...
// TO PROGRAM nor writing a server file. So is one that may grant itself
// such a role (CREATEROLE, its own or that of a role it is a member of).
// Empty when the role may serve, else why not. Every name is qualified, so
// that no search_path of the role's can put its own function in the way.
std::string ForbiddenRole(PGconn* conn);

// The server's log level for serve's sessions in read-only mode: no RAISE
// reaches it, so that no request writes the log (a loop of RAISE WARNING
// writes hundreds of megabytes a second), and neither do its errors.
extern const char kQuietLogLevel[];

// What a session's role does to the server's log.
struct LogFacts {
    bool read = false;    // the facts could be read
    bool quiet = false;   // its log_min_messages is kQuietLogLevel or above already
    bool may_set = false; // it may set log_min_messages (GRANT SET ON PARAMETER)
    std::string role;     // its name, quoted as an identifier
};
LogFacts ReadLogFacts(PGconn* conn);

// The warning, with the statements that end it, for a role whose requests
// may write the log: empty when its log is quiet already.
std::string QuietLogAdvice(const LogFacts& facts);

// The functions of kWritesOutside that the role may run, as the advice to
// revoke them: empty when there are none. Asked in read-only mode, where
// they are what a rollback leaves done.
std::string WritesOutsideAdvice(PGconn* conn);

// Whether the role may end its own backends (pg_terminate_backend), as serve
// does with a statement it has given up.
bool MayEndBackends(PGconn* conn);

#endif
