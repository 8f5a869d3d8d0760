// msgpeer query: the client end, with its options.
#ifndef MSGPEER_QUERY_QUERY_H
#define MSGPEER_QUERY_QUERY_H

#include <string>
#include <vector>

struct QueryOptions {
    std::string address = "127.0.0.1";
    int port = 5151;
    std::string user;
    std::string program = "msgpeer";
    std::string database;
    std::vector<std::string> sql;
};

// Sends the requests and prints the answers; the exit status.
int RunQuery(const QueryOptions& opts);

#endif
