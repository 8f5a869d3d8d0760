// The kernel's struct tcp_info has tcpi_bytes_received (since Linux 4.1);
// the C library's copy of the struct in <netinet/tcp.h> stops before it, and
// the two headers cannot be included together: this file includes the
// kernel's alone.
#include "msgpeer/postgres/tcp_bytes.h"

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#endif
#include <sys/ioctl.h>

long long BytesReceived(int fd) {
#if defined(__linux__)
    // The struct only ever grows at its end: an older kernel fills less of
    // it, and says how much.
    struct tcp_info info;
    socklen_t len = sizeof info;
    memset(&info, 0, sizeof info);
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        (size_t)len >=
            offsetof(struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return (long long)info.tcpi_bytes_received;
#else
    (void)fd;
#endif
    return -1;
}

long long BytesWaiting(int fd) {
#if defined(FIONREAD)
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) == 0)
        return n;
#else
    (void)fd;
#endif
    return 0;
}
