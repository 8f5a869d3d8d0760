// --login-cache: the proofs of accepted logins (see postgres.h).
#include "msgpeer/postgres/postgres.h"

#include "msgpeer/common/limits.h"

#include "platform/secret.h"

#ifdef MSGPEER_OPENSSL
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#endif

#include <string.h>

#include <string>
#include <unordered_map>

#ifdef MSGPEER_OPENSSL

namespace {

const size_t kKeyBytes = 32;
const size_t kSaltBytes = 16;
const size_t kProofBytes = 32; // SHA-256

struct Proof {
    unsigned char salt[kSaltBytes];
    unsigned char mac[kProofBytes];
    uint64_t until_ms;
};

struct Proofs {
    bool keyed = false;
    bool broken = false; // no random key could be drawn: no proof is kept
    unsigned char key[kKeyBytes];
    std::unordered_map<std::string, Proof> kept; // by role and database
};

Proofs& State() {
    static Proofs proofs; // never freed: it lives as long as serve
    return proofs;
}

std::string Owner(const PostgresLogin& login) { return login.user + '\0' + login.database; }

// The keyed hash of salt, role, database and password; false when it
// cannot be made.
bool Mac(const unsigned char* salt, const PostgresLogin& login, unsigned char* mac) {
    Proofs& p = State();
    if (!p.keyed && !p.broken) {
        p.keyed = RAND_bytes(p.key, (int)sizeof p.key) == 1;
        p.broken = !p.keyed;
    }
    if (!p.keyed)
        return false;
    // Room for the whole text at once, so that the password lies in one
    // buffer alone, wiped below.
    std::string text;
    text.reserve(kSaltBytes + login.user.size() + login.database.size() + login.password.size() +
                 2);
    text.append((const char*)salt, kSaltBytes);
    text += login.user;
    text += '\0';
    text += login.database;
    text += '\0';
    text += login.password;
    unsigned int len = 0;
    bool made = HMAC(EVP_sha256(), p.key, (int)sizeof p.key, (const unsigned char*)text.data(),
                     text.size(), mac, &len) != nullptr &&
                len == kProofBytes;
    plat_wipe(&text[0], text.size());
    return made;
}

} // namespace

bool LoginProofsAvailable() { return true; }

void KeepLoginProof(const PostgresLogin& login, uint64_t now_ms, uint64_t until_ms) {
    Proofs& p = State();
    std::string owner = Owner(login);
    if (p.kept.size() >= kProofsMax && p.kept.count(owner) == 0) {
        for (auto it = p.kept.begin(); it != p.kept.end();) {
            if (it->second.until_ms <= now_ms)
                it = p.kept.erase(it);
            else
                ++it;
        }
        if (p.kept.size() >= kProofsMax)
            return;
    }
    Proof proof;
    if (RAND_bytes(proof.salt, (int)sizeof proof.salt) != 1 || !Mac(proof.salt, login, proof.mac)) {
        p.kept.erase(owner);
        return;
    }
    proof.until_ms = until_ms;
    p.kept[owner] = proof;
}

bool HasLoginProof(const PostgresLogin& login, uint64_t now_ms) {
    Proofs& p = State();
    auto it = p.kept.find(Owner(login));
    if (it == p.kept.end())
        return false;
    if (it->second.until_ms <= now_ms) {
        p.kept.erase(it);
        return false;
    }
    unsigned char mac[kProofBytes];
    return Mac(it->second.salt, login, mac) && CRYPTO_memcmp(mac, it->second.mac, sizeof mac) == 0;
}

void DropLoginProof(const PostgresLogin& login) { State().kept.erase(Owner(login)); }

#else

bool LoginProofsAvailable() { return false; }
void KeepLoginProof(const PostgresLogin&, uint64_t, uint64_t) {}
bool HasLoginProof(const PostgresLogin&, uint64_t) { return false; }
void DropLoginProof(const PostgresLogin&) {}

#endif
