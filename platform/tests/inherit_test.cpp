// Sockets that a started program does not inherit: those that the seam
// opens and those that its accept takes.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <string.h>

#ifndef _WIN32
#include <fcntl.h>
#endif

namespace {

// Checks on a live loopback connection that no socket made through the seam would pass to a
// started program. The helper reads the handle's inherit flag on Windows and the close-on-exec
// flag on POSIX, so no child process is needed. The test applies it to an opened listener, the
// accept guard's spare and an accepted socket.
bool Inherited(plat_socket s) {
#ifdef _WIN32
    DWORD flags = 0;
    return GetHandleInformation((HANDLE)s, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
#else
    return (fcntl(s, F_GETFD) & FD_CLOEXEC) == 0;
#endif
}

TEST(Inherit, OpenedAndAcceptedSocketsStayWithThisProcess) {
    ASSERT_EQ(plat_socket_startup(), 0);
    plat_socket listener = plat_socket_open(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(listener, PLAT_INVALID_SOCKET);
    EXPECT_FALSE(Inherited(listener));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (struct sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    plat_socklen len = sizeof addr;
    ASSERT_EQ(getsockname(listener, (struct sockaddr*)&addr, &len), 0);

    plat_socket client = plat_socket_open(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(client, PLAT_INVALID_SOCKET);
    ASSERT_EQ(connect(client, (struct sockaddr*)&addr, sizeof addr), 0);
    plat_accept_guard guard;
    plat_accept_guard_init(&guard);
    // The spare stays open as long as the guard holds it, so a child could inherit it like any
    // other socket.
    EXPECT_FALSE(Inherited(guard.spare));
    struct sockaddr_storage peer;
    // The client is already queued, so this has a connection to take.
    plat_socket taken = plat_accept_next(listener, &guard, &peer);
    ASSERT_NE(taken, PLAT_INVALID_SOCKET);
    EXPECT_FALSE(Inherited(taken));

    plat_close_socket(taken);
    plat_close_socket(client);
    plat_accept_guard_release(&guard);
    plat_close_socket(listener);
    plat_socket_cleanup();
}

} // namespace
