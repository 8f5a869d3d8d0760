// What a role may do on the server, as serve asks before it lets a login
// through: what a read-only transaction cannot hold back, and whether it
// may end its own backends.
#ifndef MSGPEER_POSTGRES_ROLES_H
#define MSGPEER_POSTGRES_ROLES_H

#include <libpq-fe.h>

#include <string>

// In read-only mode a role that reaches the server's files or programs, or
// is a superuser, is refused: a read-only transaction stops neither COPY ...
// TO PROGRAM nor writing a server file. Empty when the role may serve,
// else why not. Every name is qualified, so that no search_path of the
// role's can put its own function in the way.
std::string ForbiddenRole(PGconn* conn);

// The functions of kWritesOutside that the role may run, as the advice to
// revoke them: empty when there are none. Asked in read-only mode, where
// they are what a rollback leaves done.
std::string WritesOutsideAdvice(PGconn* conn);

// Whether the role may end its own backends (pg_terminate_backend), as serve
// does with a statement it has given up.
bool MayEndBackends(PGconn* conn);

#endif
