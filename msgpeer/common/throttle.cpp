// Lines said once a period at most.
#include "msgpeer/common/throttle.h"

bool LineThrottle::Due(const std::string& text, uint64_t now_ms) {
    auto it = said_.find(text);
    if (it != said_.end()) {
        // A clock that went back is taken as time passed: nothing is held
        // back for longer than a period.
        if (now_ms >= it->second && now_ms - it->second < period_ms_)
            return false;
        it->second = now_ms;
        return true;
    }
    if (texts_ == 0)
        return true;
    if (said_.size() >= texts_) {
        auto oldest = said_.begin();
        for (auto i = said_.begin(); i != said_.end(); ++i) {
            if (i->second < oldest->second)
                oldest = i;
        }
        said_.erase(oldest);
    }
    said_.emplace(text, now_ms);
    return true;
}
