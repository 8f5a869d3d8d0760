// libpq reads its socket with recv() alone (pqsecure_raw_read, beneath SSL
// and GSS encryption too). This program defines recv(): libpq's calls bind
// to the program's own definition before the C library's, as every shared
// library's do on an ELF system. The definition counts and limits the
// reads of the socket that a CountingLibpqReads names on the calling
// thread, and hands every call to the next recv() in line (the C
// library's, or a sanitizer's in front of it).
#include "msgpeer/postgres/libpq_reads.h"

#include <sys/ioctl.h>

#if defined(__linux__)
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#define MSGPEER_COUNTS_LIBPQ_READS 1
#endif

namespace {

thread_local LibpqReads* counting = nullptr;

} // namespace

CountingLibpqReads::CountingLibpqReads(LibpqReads* reads) : outer_(counting) { counting = reads; }

CountingLibpqReads::~CountingLibpqReads() { counting = outer_; }

#if defined(MSGPEER_COUNTS_LIBPQ_READS)

// Not from <sys/socket.h>: a fortified build declares recv() there as an
// inline function of its own.
extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags);

namespace {

typedef ssize_t (*RecvCall)(int, void*, size_t, int);

RecvCall NextRecv() {
    static const RecvCall next = reinterpret_cast<RecvCall>(dlsym(RTLD_NEXT, "recv"));
    return next;
}

} // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    RecvCall next = NextRecv();
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    LibpqReads* reads = counting;
    if (reads == nullptr || reads->fd != fd || fd < 0)
        return next(fd, buf, len, flags);
    long long room = reads->limit - reads->received;
    if (room <= 0) {
        errno = EAGAIN;
        return -1;
    }
    if ((unsigned long long)room < (unsigned long long)len)
        len = (size_t)room;
    ssize_t n = next(fd, buf, len, flags);
    if (n > 0)
        reads->received += n;
    return n;
}

bool LibpqReadsCounted() {
    // libpq's calls reach this definition only if the program exports it,
    // which the linker does for a symbol that a shared library uses.
    static const bool counted = dlsym(RTLD_DEFAULT, "recv") == reinterpret_cast<void*>(&recv);
    return counted;
}

#else

bool LibpqReadsCounted() { return false; }

#endif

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
