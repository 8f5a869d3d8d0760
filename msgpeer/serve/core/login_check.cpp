// serve's logins.
#include "msgpeer/serve/core/login_check.h"

#include "msgpeer/common/answer.h"
#include "msgpeer/postgres/postgres.h"

#include "message/records.h"

#include <stddef.h>

namespace {

// Compares a received text field with an expected text in time that does
// not depend on where they differ. want is shorter than the field; the bytes
// after the field's terminating zero carry no meaning and are not compared.
bool FieldMatches(const char* field, size_t width, const char* want, size_t want_len) {
    unsigned diff = 0;
    bool ended = false;
    for (size_t i = 0; i < width; i++) {
        unsigned char got = ended ? 0 : (unsigned char)field[i];
        ended = ended || got == 0;
        unsigned char expected = i < want_len ? (unsigned char)want[i] : 0;
        diff |= (unsigned)(got ^ expected);
    }
    return diff == 0;
}

// What a login carries to PostgreSQL, from the authentication request.
void ReadLogin(const char* rec, PostgresLogin* login) {
    login->user = FieldText(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user));
    login->password =
        FieldText(rec + offsetof(auth_req_msg, password), sizeof(auth_req_msg::password));
    login->database =
        FieldText(rec + offsetof(auth_req_msg, db_name), sizeof(auth_req_msg::db_name));
}

} // namespace

bool Accepts(const ServeConfig& cfg, const char* rec) {
    if (cfg.opts.user.empty())
        return true;
    // Both fields are compared whatever the first gives: no early way out.
    bool user = FieldMatches(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user),
                             cfg.opts.user.data(), cfg.opts.user.size());
    bool password = FieldMatches(rec + offsetof(auth_req_msg, password),
                                 sizeof(auth_req_msg::password), cfg.password, cfg.password_len);
    return user & password;
}

bool OpenSession(const char* rec, std::unique_ptr<Database>* db, std::string* why,
                 std::string* note) {
    PostgresLogin login;
    ReadLogin(rec, &login);
    *db = OpenPostgres(login, why, note);
    return *db != nullptr;
}

bool ProvenLogin(const char* rec, uint64_t now_ms) {
    PostgresLogin login;
    ReadLogin(rec, &login);
    return HasLoginProof(login, now_ms);
}

void ProveLogin(const char* rec, uint64_t now_ms, uint64_t until_ms) {
    PostgresLogin login;
    ReadLogin(rec, &login);
    KeepLoginProof(login, now_ms, until_ms);
}

void UnproveLogin(const char* rec) {
    PostgresLogin login;
    ReadLogin(rec, &login);
    DropLoginProof(login);
}

std::string PoolKeyOf(const ServeConfig& cfg, const char* rec) {
    if (!cfg.opts.user.empty())
        return std::string();
    std::string key =
        FieldText(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user));
    key += '\0';
    key += FieldText(rec + offsetof(auth_req_msg, db_name), sizeof(auth_req_msg::db_name));
    return key;
}

std::string ProgramOf(const char* rec) {
    return FieldText(rec + offsetof(auth_req_msg, program_name),
                     sizeof(auth_req_msg::program_name));
}
