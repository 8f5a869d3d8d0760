// Preloaded into a server under test (LD_PRELOAD, Linux): accept and accept4
// work for the first ACCEPT_FAILS_AFTER calls, and from then on fail with
// EINVAL, as on a listener that has broken.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>

namespace {

std::atomic<long> g_calls{0};

bool Broken() {
    static const long after = [] {
        const char* v = getenv("ACCEPT_FAILS_AFTER");
        return v != nullptr ? atol(v) : -1;
    }();
    return after >= 0 && g_calls.fetch_add(1) >= after;
}

} // namespace

// Declared as glibc declares them (a transparent union of address types in
// C, a pointer in C++).
extern "C" int accept(int fd, __SOCKADDR_ARG addr, socklen_t* __restrict len) {
    using Accept = int (*)(int, __SOCKADDR_ARG, socklen_t*);
    static Accept real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
    if (Broken()) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, addr, len);
}

extern "C" int accept4(int fd, __SOCKADDR_ARG addr, socklen_t* __restrict len, int flags) {
    using Accept4 = int (*)(int, __SOCKADDR_ARG, socklen_t*, int);
    static Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    if (Broken()) {
        errno = EINVAL;
        return -1;
    }
    return real(fd, addr, len, flags);
}
