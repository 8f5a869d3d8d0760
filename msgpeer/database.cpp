// The seam between serve and a backend: the watch on a statement's client.
#include "msgpeer/database.h"

bool ClientGone(ClientWatch* watch) {
    if (watch->gone)
        return true;
    if (watch->more || watch->sock == PLAT_INVALID_SOCKET ||
        plat_wait_readable(watch->sock, 0) == 0)
        return false;
    // Readable: bytes of a next request, or the end of the connection.
    char byte;
    if (recv(watch->sock, &byte, 1, MSG_PEEK) > 0)
        watch->more = true;
    else
        watch->gone = true;
    return watch->gone;
}
