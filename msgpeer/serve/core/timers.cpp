// serve's deadlines.
#include "msgpeer/serve/core/timers.h"

bool Deadlines::Set(uint64_t id, uint64_t when) {
    auto it = of_id_.find(id);
    const uint64_t at = it == of_id_.end() ? 0 : it->second;
    if (when == at)
        return false;
    // The set is ordered by time and id, so the old pair must go first, or Due would still report
    // id at its old time.
    if (at != 0)
        by_time_.erase(std::make_pair(at, id));
    if (when != 0) {
        by_time_.insert(std::make_pair(when, id));
        of_id_[id] = when;
    } else {
        // Here when is 0 and at is not, so it points at an entry.
        of_id_.erase(it);
    }
    return true;
}

uint64_t Deadlines::At(uint64_t id) const {
    auto it = of_id_.find(id);
    return it == of_id_.end() ? 0 : it->second;
}

std::vector<uint64_t> Deadlines::Due(uint64_t now) const {
    std::vector<uint64_t> due;
    // Equal times come out by ascending id.
    for (auto it = by_time_.begin(); it != by_time_.end() && it->first <= now; ++it)
        due.push_back(it->second);
    return due;
}

uint64_t Earliest(std::initializer_list<uint64_t> deadlines) {
    uint64_t next = 0;
    for (uint64_t d : deadlines) {
        if (d != 0 && (next == 0 || d < next))
            next = d;
    }
    return next;
}

bool Alarm::Arm(uint64_t next) {
    // Set for 5000, a next of 7000 changes nothing, while 2000 moves it earlier.
    if (next == 0 || (at_ != 0 && at_ <= next))
        return false;
    at_ = next;
    return true;
}
