// serve's login check.
#include "msgpeer/serve/core/login_check.h"

#include "msgpeer/common/answer.h"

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

} // namespace

void ReadLogin(const char* rec, Login* login) {
    login->user = FieldText(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user));
    login->password =
        FieldText(rec + offsetof(auth_req_msg, password), sizeof(auth_req_msg::password));
    login->database =
        FieldText(rec + offsetof(auth_req_msg, db_name), sizeof(auth_req_msg::db_name));
}

bool LoginCheck::Accepts(const char* rec) const {
    if (rules_.user.empty())
        return true;
    // Both fields are compared whatever the first gives: no early way out.
    bool user = FieldMatches(rec + offsetof(auth_req_msg, db_user), sizeof(auth_req_msg::db_user),
                             rules_.user.data(), rules_.user.size());
    bool password =
        FieldMatches(rec + offsetof(auth_req_msg, password), sizeof(auth_req_msg::password),
                     rules_.password, rules_.password_len);
    return user & password;
}

LoginRoute LoginCheck::Route(const char* rec, const SessionPools* pools, uint64_t now_ms) const {
    const bool accepted = Accepts(rec);
    if (pools == nullptr)
        return accepted ? LoginRoute::kAccepted : LoginRoute::kDenied;
    if (!accepted)
        return LoginRoute::kDenied;
    // --user: serve checked the login; the pool's sessions are the
    // connection string's role's.
    if (!rules_.user.empty())
        return LoginRoute::kJoinPool;
    // A login that the database accepted a moment ago joins its pool at
    // once, while the pool has a session.
    if (Caches() && pools->Serves(PoolKeyOf(rec))) {
        Login login;
        ReadLogin(rec, &login);
        if (proofs_->Proves(login, now_ms))
            return LoginRoute::kJoinPool;
    }
    return LoginRoute::kOpenSession;
}

void LoginCheck::Opened(const char* rec, bool accepted, uint64_t now_ms) {
    if (!Caches())
        return;
    Login login;
    ReadLogin(rec, &login);
    if (accepted)
        proofs_->Keep(login, now_ms, now_ms + (uint64_t)rules_.cache_seconds * 1000);
    else
        proofs_->Drop(login);
}

std::string LoginCheck::PoolKeyOf(const char* rec) const {
    if (!rules_.user.empty())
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
