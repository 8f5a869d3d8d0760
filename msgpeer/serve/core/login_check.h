// serve's login check: --user and its password, and where a login goes
// once its turn comes (accepted or denied here, into its pool at once, or
// to the database, which checks it in a session of its own).
#ifndef MSGPEER_SERVE_LOGIN_CHECK_H
#define MSGPEER_SERVE_LOGIN_CHECK_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/serve/backends.h"
#include "msgpeer/serve/core/pools.h"

#include <stddef.h>
#include <stdint.h>

#include <string>

// Where a login goes, decided on its record.
enum class LoginRoute {
    kDenied,      // serve's own check refused it
    kAccepted,    // serve's own check accepted it, and no pool serves it
    kJoinPool,    // accepted, and it joins its pool with no session of its
                  // own: --user's check passed, or --login-cache's proof
    kOpenSession, // the database checks it, in the session that the login
                  // opens once a slot is free; that session joins the pool
};

// What a login is checked against.
struct LoginRules {
    std::string user;               // --user; empty: the database checks each login
    const char* password = nullptr; // --user's, password_len bytes
    size_t password_len = 0;
    int cache_seconds = 0; // --login-cache; 0: none
};

class LoginCheck {
  public:
    // proofs: --login-cache's, or null; outlives the check.
    LoginCheck(const LoginRules& rules, LoginProofs* proofs) : rules_(rules), proofs_(proofs) {}

    // --user's check, on an authentication request as it lies in rec: its
    // fields are read where they are, never copied. Without --user every
    // login passes it.
    bool Accepts(const char* rec) const;

    // Where the login of rec goes; pools: with --postgres, else null. A
    // proof is looked at only while the login's pool has a session.
    LoginRoute Route(const char* rec, const SessionPools* pools, uint64_t now_ms) const;

    // The database's verdict on a login that opened its session: its proof
    // is kept (accepted) or dropped, with --login-cache.
    void Opened(const char* rec, bool accepted, uint64_t now_ms);

    // The pool of sessions that a login's requests share (see pools.h): its
    // role and database when the database checks logins, one pool with
    // --user.
    std::string PoolKeyOf(const char* rec) const;

  private:
    bool Caches() const { return rules_.cache_seconds > 0 && proofs_ != nullptr; }

    LoginRules rules_;
    LoginProofs* proofs_;
};

// What a login carries to the database, from the authentication request.
void ReadLogin(const char* rec, Login* login);

// The program that a login names.
std::string ProgramOf(const char* rec);

#endif
