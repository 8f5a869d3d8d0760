// Feeds arbitrary bytes, in pieces that the input chooses, over a real
// loopback connection to fnRecv, and dumps whatever it hands back.
//
// Input: a sequence of pieces, each one length byte L followed by L + 1
// bytes (the last piece may be cut short). The peer sends a piece only once
// the one before has been read, so that the receive sees the pieces one
// read at a time, then closes its side.
#include "message/message.h"
#include "platform/platform.h"

#include <atomic>
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>
#include <vector>

static plat_socket g_listener = PLAT_INVALID_SOCKET;
static struct sockaddr_in g_addr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The console lines are not what is checked here; the sanitizers are.
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        close(devnull);
    }
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    memset(&g_addr, 0, sizeof g_addr);
    g_addr.sin_family = AF_INET;
    g_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    plat_socklen len = sizeof g_addr;
    if (g_listener == PLAT_INVALID_SOCKET ||
        bind(g_listener, (struct sockaddr*)&g_addr, sizeof g_addr) != 0 ||
        listen(g_listener, 8) != 0 || getsockname(g_listener, (struct sockaddr*)&g_addr, &len) != 0)
        abort();
    return 0;
}

// Closes with a reset, so that the many short connections of a run leave
// no TIME_WAIT behind to run out of ports.
static void CloseAbortively(plat_socket s) {
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    plat_close_socket(s);
}

static int Pending(plat_socket s) {
    int n = 0;
    return ioctl(s, FIONREAD, &n) == 0 ? n : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::pair<size_t, size_t>> pieces; // offset, length
    for (size_t i = 0; i < size;) {
        size_t len = (size_t)data[i] + 1;
        i++;
        if (len > size - i)
            len = size - i;
        if (len > 0)
            pieces.push_back({i, len});
        i += len;
    }

    plat_socket peer = socket(AF_INET, SOCK_STREAM, 0);
    if (peer == PLAT_INVALID_SOCKET || connect(peer, (struct sockaddr*)&g_addr, sizeof g_addr) != 0)
        abort();
    plat_socket mine = accept(g_listener, nullptr, nullptr);
    if (mine == PLAT_INVALID_SOCKET)
        abort();
    // A receive that never ends would show as a fuzzer timeout, not a hang.
    plat_set_timeouts(mine, 10000);
    plat_set_timeouts(peer, 10000);

    std::atomic<bool> done(false);
    std::thread feeder([&] {
        for (size_t k = 0; k < pieces.size() && !done.load(); k++) {
            while (k > 0 && !done.load() && Pending(mine) > 0)
                sched_yield();
            if (done.load())
                break;
            if (send(peer, data + pieces[k].first, pieces[k].second, PLAT_SEND_FLAGS) < 0)
                break;
        }
        shutdown(peer, SHUT_WR);
    });
    char* buf = fnRecv((unsigned int)mine);
    done = true;
    fnMSG_TYPE(buf);
    free(buf);
    feeder.join();
    CloseAbortively(mine);
    CloseAbortively(peer);

    // The dump also takes buffers that fnRecv never returns.
    char raw[MSG_RECV_BUF_SIZE];
    memset(raw, 0, sizeof raw);
    memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
    fnMSG_TYPE(raw);
    return 0;
}
