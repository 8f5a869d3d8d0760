// serve's logins: the check of --user and its password, and the database
// session that a login opens with --postgres.
#ifndef MSGPEER_SERVE_LOGIN_CHECK_H
#define MSGPEER_SERVE_LOGIN_CHECK_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/serve/config.h"

#include <stdint.h>

#include <memory>
#include <string>

// The login check, on an authentication request as it lies in rec: its
// fields are read where they are, never copied.
bool Accepts(const ServeConfig& cfg, const char* rec);

// Opens the database session that checks a login, from the authentication
// request as it lies in rec.
bool OpenSession(const char* rec, std::unique_ptr<Database>* db, std::string* why,
                 std::string* note);

// --login-cache, on the authentication request as it lies in rec: whether
// it matches the proof of a login that PostgreSQL accepted, unexpired;
// keeps the proof of one it accepted now; drops the proof of its role and
// database when PostgreSQL refused it.
bool ProvenLogin(const char* rec, uint64_t now_ms);
void ProveLogin(const char* rec, uint64_t now_ms, uint64_t until_ms);
void UnproveLogin(const char* rec);

// The pool of sessions that a login's requests share (see pools.h): its
// role and database in pass-through, one pool with --user.
std::string PoolKeyOf(const ServeConfig& cfg, const char* rec);

// The program that a login names.
std::string ProgramOf(const char* rec);

#endif
