// What msgpeer's two ends share as command-line tools.
#include "msgpeer/common/tool.h"

#include <stdio.h>

#if defined(MSGPEER_HAVE_AFFINITY)
#include <sched.h>
#endif

#include <thread>

// Writes complaints to standard error and counts the CPUs open to this process.
void Complain(const std::string& message) {
    // Built whole and written with one call, so that the message and its line end stay together.
    std::string line = "msgpeer: " + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}

int CpuCount() {
#if defined(MSGPEER_HAVE_AFFINITY)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
#endif
    unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency gives 0 when it cannot tell.
    return n > 0 ? (int)n : 1;
}
