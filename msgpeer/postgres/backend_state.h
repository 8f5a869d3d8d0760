// What every session of --postgres is opened from: fixed at start-up, but
// for what the logins since have found (the quiet roles, the server's
// slots). Shared by start.cpp and open.cpp.
#ifndef MSGPEER_POSTGRES_BACKEND_STATE_H
#define MSGPEER_POSTGRES_BACKEND_STATE_H

#include "msgpeer/postgres/keywords.h"
#include "msgpeer/postgres/postgres.h"

#include "platform/secret.h"

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class PostgresBackend {
  public:
    PostgresBackend() = default;
    PostgresBackend(const PostgresBackend&) = delete;
    PostgresBackend& operator=(const PostgresBackend&) = delete;
    ~PostgresBackend() { plat_wipe(&role_secret[0], role_secret.size()); }

    // Read-only: whether the role's sessions open with the quiet log level,
    // as its last login found that it may set it (with --user the
    // connection string's role, as "", an empty name that no login has). A
    // role is marked only once PostgreSQL accepted its login, so the set
    // holds real roles alone.
    bool QuietRole(const std::string& role) const;
    void MarkQuietRole(const std::string& role, bool quiet);

    std::vector<std::pair<std::string, std::string>> conninfo; // as parsed, no password
    std::string dbname;                                        // the connection string's, or empty
    bool writable = false;
    bool own_role = false;     // --user: sessions use the connection string's role
    std::string role_secret;   // that role's password, from PGPASSWORD; may be empty
    bool require_auth = false; // this libpq knows require_auth
    bool started = false;      // the start-up's own checks are done
    PostgresNoteSink note;     // the runtime warnings; never empty
    // The connections the server takes for roles that are no superuser, as
    // the last session opened read them; 0 until then.
    std::atomic<int> server_slots{0};
    // Whether the console was told that libpq's reads are not counted.
    std::atomic<bool> reads_warned{false};

  private:
    mutable std::mutex quiet_mu_;
    std::set<std::string> quiet_roles_;
};

// The connection string's values and serve's own settings for every
// session: the statement limit, bytea in hex, UTF-8.
Keywords SessionKeywords(const PostgresBackend& backend);

#endif
