// What every connection of serve reads.
#ifndef MSGPEER_SERVE_CONFIG_H
#define MSGPEER_SERVE_CONFIG_H

#include "msgpeer/serve/serve.h"

#include <stddef.h>

#include <memory>

class PostgresBackend;

// What every connection reads; fixed before the first one is accepted.
struct ServeConfig {
    ServeOptions opts;
    char password[33]; // with --user; never copied anywhere else
    size_t password_len;
    std::shared_ptr<PostgresBackend> postgres; // with --postgres, from its start-up
};

#endif
