// accept on Windows Sockets 2.
#include "accept_codes.h"

#include "platform/platform.h"

#define CODE(e, action, fds)                                                                       \
    { #e, e, action, fds }

const AcceptCode kAcceptCodes[] = {
    // The connection being taken failed (Wine says WSAENOTCONN for a peer
    // that reset before it was taken).
    CODE(WSAECONNRESET, PLAT_ACCEPT_PASS, false),
    CODE(WSAECONNABORTED, PLAT_ACCEPT_PASS, false),
    CODE(WSAENOTCONN, PLAT_ACCEPT_PASS, false),
    CODE(WSAEINTR, PLAT_ACCEPT_PASS, false),
    // The system is short of something that comes back.
    CODE(WSAEMFILE, PLAT_ACCEPT_WAIT, true),
    CODE(WSAENOBUFS, PLAT_ACCEPT_WAIT, false),
    // The listener or the socket layer is broken.
    CODE(WSAENOTSOCK, PLAT_ACCEPT_END, false),
    CODE(WSAEINVAL, PLAT_ACCEPT_END, false),
    CODE(WSAEFAULT, PLAT_ACCEPT_END, false),
    CODE(WSAENETDOWN, PLAT_ACCEPT_END, false),
    CODE(WSAEOPNOTSUPP, PLAT_ACCEPT_END, false),
    CODE(WSAEINPROGRESS, PLAT_ACCEPT_END, false),
    CODE(WSANOTINITIALISED, PLAT_ACCEPT_END, false),
    CODE(WSAEWOULDBLOCK, PLAT_ACCEPT_END, false),
    CODE(0, PLAT_ACCEPT_END, false),
};
const int kAcceptCodeCount = sizeof kAcceptCodes / sizeof kAcceptCodes[0];

const int kOutOfDescriptors = WSAEMFILE;
