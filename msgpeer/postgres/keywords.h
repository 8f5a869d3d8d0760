// libpq's connection keywords, built as pairs, and a connection opened
// from them.
#ifndef MSGPEER_POSTGRES_KEYWORDS_H
#define MSGPEER_POSTGRES_KEYWORDS_H

#include "platform/secret.h"

#include <libpq-fe.h>

#include <string>
#include <utility>
#include <vector>

// Keyword arrays for PQconnectdbParams, built as pairs.
struct Keywords {
    std::vector<std::pair<std::string, std::string>> pairs;

    void Set(const std::string& key, const std::string& value) {
        for (auto& p : pairs) {
            if (p.first == key) {
                p.second = value;
                return;
            }
        }
        pairs.emplace_back(key, value);
    }
    std::string Get(const std::string& key) const {
        for (const auto& p : pairs) {
            if (p.first == key)
                return p.second;
        }
        return "";
    }
    // The null-terminated arrays that libpq takes; they point into pairs.
    void Arrays(std::vector<const char*>* keys, std::vector<const char*>* values) const {
        for (const auto& p : pairs) {
            keys->push_back(p.first.c_str());
            values->push_back(p.second.c_str());
        }
        keys->push_back(nullptr);
        values->push_back(nullptr);
    }
    // Wipes the values (a password among them) before they go.
    ~Keywords() {
        for (auto& p : pairs)
            plat_wipe(&p.second[0], p.second.size());
    }
};

// Opens a connection from keywords, never expanding a value as a
// connection string. Returns the connection whatever its state.
PGconn* Connect(const Keywords& k);

#endif
