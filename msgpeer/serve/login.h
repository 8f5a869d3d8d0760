// serve's logins: the check of --user and its password, and the database
// session that a login opens with --postgres.
#ifndef MSGPEER_SERVE_LOGIN_H
#define MSGPEER_SERVE_LOGIN_H

#include "msgpeer/database.h"
#include "msgpeer/serve/config.h"

#include <memory>
#include <string>

// The login check, on an authentication request as it lies in rec: its
// fields are read where they are, never copied.
bool Accepts(const ServeConfig& cfg, const char* rec);

// Opens the database session of a login, from the authentication request
// as it lies in rec.
bool OpenSession(const char* rec, std::unique_ptr<Database>* db, std::string* why,
                 std::string* note);

#endif
