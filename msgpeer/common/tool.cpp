// What msgpeer's two ends share as command-line tools.
#include "msgpeer/common/tool.h"

#include <stdio.h>

void Complain(const std::string& message) {
    std::string line = "msgpeer: " + message + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    fflush(stderr);
}
