// msgpeer query: the client end, with its options.
#ifndef MSGPEER_QUERY_QUERY_H
#define MSGPEER_QUERY_QUERY_H

#include "msgpeer/common/limits.h"

#include <string>
#include <vector>

struct QueryOptions {
    std::string address = kDefaultAddress;
    int port = kDefaultPort;
    std::string user;
    std::string program = kDefaultProgram;
    std::string database;
    std::vector<std::string> sql;
};

// Sends the requests and prints the answers; the exit status.
int RunQuery(const QueryOptions& opts);

#endif
