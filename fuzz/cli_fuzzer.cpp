// ValidateArgs and the start-up's address parse on any command line. Every
// input starts from the Settings' initial values. A usage error ends the
// product at once; here its end (plat_exit_now, -Wl,--wrap=plat_exit_now)
// jumps back to the target, which checks the status.
//
// Input: the arguments after "server", separated by zero bytes (at most 32).
#include "console_sink.h"
#include "server/args.h"

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>

static jmp_buf g_exit;
static int g_status;

extern "C" PLAT_NORETURN void __wrap_plat_exit_now(int status) {
    g_status = status;
    longjmp(g_exit, 1);
}

static int g_port0, g_interface0, g_recv_only0;
static char g_address0[sizeof szAddress];

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_port0 = iPort;
    g_interface0 = bInterface;
    g_recv_only0 = bRecvOnly;
    memcpy(g_address0, szAddress, sizeof szAddress);
    return 0;
}

static void Check(bool ok, const char* what) {
    if (!ok) {
        fprintf(stderr, "%s\n", what);
        abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    iPort = g_port0;
    bInterface = g_interface0;
    bRecvOnly = g_recv_only0;
    memcpy(szAddress, g_address0, sizeof szAddress);

    // Each argument in a heap block of its exact size.
    std::vector<char*> argv;
    argv.push_back(strdup("server"));
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (p < end && argv.size() < 33) {
        const char* zero = static_cast<const char*>(memchr(p, 0, (size_t)(end - p)));
        size_t len = zero != nullptr ? (size_t)(zero - p) : (size_t)(end - p);
        char* arg = static_cast<char*>(malloc(len + 1));
        memcpy(arg, p, len);
        arg[len] = '\0';
        argv.push_back(arg);
        p += len + 1;
    }
    argv.push_back(nullptr);

    g_status = -1;
    if (setjmp(g_exit) == 0) {
        ValidateArgs((int)argv.size() - 1, argv.data());
        struct sockaddr_in local;
        ListenAddress(&local);
        Check(memchr(szAddress, 0, sizeof szAddress) != nullptr, "szAddress not terminated");
        Check(local.sin_family == AF_INET, "address family");
        Check(local.sin_port == htons((unsigned short)(iPort & 0xFFFF)), "port");
        Check(bInterface || local.sin_addr.s_addr == htonl(INADDR_ANY), "every local address");
    } else {
        Check(g_status == 1, "usage ends with a status other than 1");
    }
    Check(memchr(szAddress, 0, sizeof szAddress) != nullptr, "szAddress not terminated");
    TakeConsole();
    for (char* arg : argv)
        free(arg);
    return 0;
}
