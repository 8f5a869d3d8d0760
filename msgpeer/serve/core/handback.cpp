// Where a request is handed back on serve's side.
#include "msgpeer/serve/core/handback.h"

#include "msgpeer/common/texts.h"

// Pairs ends with connections by tag, moving each match out of done; After then picks what becomes
// of an end, and AnswerOf gives the reply for one that goes no further.
std::vector<std::pair<uint64_t, Finished>> Claim(std::vector<uint64_t>* on,
                                                 std::vector<Finished>* done) {
    std::vector<std::pair<uint64_t, Finished>> answers;
    for (Finished& f : *done) {
        for (size_t i = 0; i < on->size(); i++) {
            if ((*on)[i] == f.tag) {
                answers.emplace_back((*on)[i], std::move(f));
                // One entry claims one end: a second end with the same tag is dropped unless on
                // lists it twice.
                on->erase(on->begin() + (long)i);
                break;
            }
        }
    }
    return answers;
}

AfterEnd After(const Finished& f, bool client_left, int resent) {
    if (!f.again || client_left)
        return AfterEnd::kAnswer;
    // Tested before the count, so a held request waits even when its resends are used up.
    if (f.held)
        return AfterEnd::kWaitForOwn;
    // With kResendsMax at 2, resent 0 or 1 goes again and 2 is answered.
    return resent < kResendsMax ? AfterEnd::kSendAgain : AfterEnd::kAnswer;
}

Answer AnswerOf(const Finished& f) { return f.again ? ErrorAnswer(kSessionLost) : f.answer; }
