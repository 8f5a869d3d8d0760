// accept(2) on Linux and the BSDs.
#include "accept_codes.h"

#include "platform/platform.h"

#include <errno.h>

#define CODE(e, action, fds)                                                                       \
    { #e, e, action, fds }

const AcceptCode kAcceptCodes[] = {
    // The connection being taken failed, or was refused by a firewall rule.
    CODE(EINTR, PLAT_ACCEPT_PASS, false),
    CODE(ECONNABORTED, PLAT_ACCEPT_PASS, false),
    CODE(EPROTO, PLAT_ACCEPT_PASS, false),
    CODE(EPERM, PLAT_ACCEPT_PASS, false),
    CODE(ENETDOWN, PLAT_ACCEPT_PASS, false),
    CODE(ENOPROTOOPT, PLAT_ACCEPT_PASS, false),
    CODE(EHOSTDOWN, PLAT_ACCEPT_PASS, false),
#ifdef ENONET
    CODE(ENONET, PLAT_ACCEPT_PASS, false),
#endif
#ifdef ENOSR
    CODE(ENOSR, PLAT_ACCEPT_PASS, false),
#endif
    CODE(ESOCKTNOSUPPORT, PLAT_ACCEPT_PASS, false),
    CODE(EPROTONOSUPPORT, PLAT_ACCEPT_PASS, false),
    CODE(ETIMEDOUT, PLAT_ACCEPT_PASS, false),
    CODE(EHOSTUNREACH, PLAT_ACCEPT_PASS, false),
    CODE(EOPNOTSUPP, PLAT_ACCEPT_PASS, false),
    CODE(ENETUNREACH, PLAT_ACCEPT_PASS, false),
    // The system is short of something that comes back.
    CODE(EMFILE, PLAT_ACCEPT_WAIT, true),
    CODE(ENFILE, PLAT_ACCEPT_WAIT, true),
    CODE(ENOBUFS, PLAT_ACCEPT_WAIT, false),
    CODE(ENOMEM, PLAT_ACCEPT_WAIT, false),
    // The listener is broken; EAGAIN cannot come from a blocking one.
    CODE(EBADF, PLAT_ACCEPT_END, false),
    CODE(EINVAL, PLAT_ACCEPT_END, false),
    CODE(ENOTSOCK, PLAT_ACCEPT_END, false),
    CODE(EFAULT, PLAT_ACCEPT_END, false),
    CODE(EAGAIN, PLAT_ACCEPT_END, false),
    CODE(EWOULDBLOCK, PLAT_ACCEPT_END, false),
    CODE(0, PLAT_ACCEPT_END, false),
    CODE(-1, PLAT_ACCEPT_END, false),
};
const int kAcceptCodeCount = sizeof kAcceptCodes / sizeof kAcceptCodes[0];

const int kOutOfDescriptors = EMFILE;
