// Texts that more than one part of msgpeer gives, each written once: the
// answers that clients and scripts read, and the console's words for the
// same event, so that every place that reports it says the same.
#ifndef MSGPEER_COMMON_TEXTS_H
#define MSGPEER_COMMON_TEXTS_H

#include "message/records.h"

#include <stddef.h>

#include <string>

// The text of the answer to a refused login, which clients take for a
// refusal: no accepted login may be answered with it.
const char kDenied[] = "denied";
// The answer to a request whose database session is gone for good, and the
// reason given on the console for the connection that ends with it.
const char kSessionLost[] = "the database session was lost";
// The answer to a request that waited past its bound for a worker or a
// session.
const char kBusy[] = "busy";
// The answer to a request that holds no statement, only blanks and
// comments.
const char kNoStatement[] = "no SQL statement in the request";
// The error of a statement stopped at its time limit, or because its
// client left.
const char kInterrupted[] = "interrupted";
// Why a backend or a library failed: it could not allocate.
const char kOutOfMemory[] = "out of memory";
// Why either end could not start: the platform's sockets did not.
const char kSocketLayerFailed[] = "the socket layer did not start";
// Why a connection ended: its answer did not reach the peer.
const char kAnswerNotSent[] = "the answer could not be sent";
// The start of the console lines about one connection.
const char kConnectionFrom[] = "connection from ";

// The error of a backend whose rows do not fit an SQL response.
inline const std::string kTooLong =
    "result longer than " + std::to_string(SQL_RES_TEXT_MAX) + " characters";

// Why an option or a backend is refused: this build was made without what
// it needs.
inline std::string NotInBuild(const std::string& what) {
    return what + " is not available in this build";
}

// Why a text is refused: it is longer than a record's field holds. unit
// names what max counts ("characters", "bytes").
inline std::string LongerThan(const std::string& what, size_t max, const char* unit) {
    return what + " is longer than " + std::to_string(max) + " " + unit;
}

#endif
