// Where a request that a session carried is handed back on serve's side:
// the ends that a session's turn gives go to the connections whose they
// are, and each either takes its answer or goes to another session.
#ifndef MSGPEER_SERVE_HANDBACK_H
#define MSGPEER_SERVE_HANDBACK_H

#include "msgpeer/backend/backend.h"
#include "msgpeer/common/answer.h"

#include <stdint.h>

#include <utility>
#include <vector>

// The ends in done, each with the connection whose request it is, taken off
// on (the connections whose requests a session carries); an end whose tag
// is not there is dropped.
std::vector<std::pair<uint64_t, Finished>> Claim(std::vector<uint64_t>* on,
                                                 std::vector<Finished>* done);

// What becomes of a request at its end.
enum class AfterEnd {
    kAnswer,     // its client hears AnswerOf
    kSendAgain,  // its session was lost or stopped before any of it was
                 // written: it goes to another, counted against its resends
    kWaitForOwn, // held behind one that runs long: it waits in its pool's
                 // queue for a session of its own, no one passing it
};

// A request goes again at most this often for a failure.
const int kResendsMax = 2;

// The end f of a request already sent again resent times for a failure;
// client_left: its client closed or went, and no one waits for it.
AfterEnd After(const Finished& f, bool client_left, int resent);

// The answer of a request that ends here: its own, or, when none of it ever
// reached the server, that its session was lost.
Answer AnswerOf(const Finished& f);

#endif
