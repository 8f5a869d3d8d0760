// msgpeer serve: the serving end; its options are in core/config.h.
#ifndef MSGPEER_SERVE_SERVE_H
#define MSGPEER_SERVE_SERVE_H

#include "msgpeer/serve/core/config.h"

#include <string>

// Serves until the listener fails; the exit status. Threads that it started
// may still run when it returns: the caller ends the process with
// plat_exit_now, which runs no destructors.
int RunServe(const ServeOptions& opts);

#endif
