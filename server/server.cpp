// server [-p:x] [-i:IP] [-o]
//
// A console TCP test server: listens on one IPv4 address and port, prints a
// line for every client, and serves each client on a thread of its own with
// a fixed exchange of seven "test" sends and two reads.
#include "server/args.h"

#include "platform/platform.h"

#include <stdint.h>
#include <string.h>

static const char kPayload[] = {'t', 'e', 's', 't'};
static const int kReadMax = 100;

// The text of one read: the n bytes it delivered (none when it failed or
// the peer closed) up to the first zero byte, as one console line that the
// peer can neither forge nor use to drive the terminal.
static void PrintReadText(const char* buf, int n) {
    size_t len = n > 0 ? (size_t)n : 0;
    const void* zero = memchr(buf, 0, len);
    if (zero != nullptr)
        len = (size_t)(static_cast<const char*>(zero) - buf);
    plat_print_text("", buf, len, 0);
}

plat_thread_result PLAT_THREAD_API ClientThread(void* arg) {
    plat_socket s = (plat_socket)(uintptr_t)arg;
    char buf[4096];

    // Six small sends in a row before the peer answers: without this each
    // would wait for the peer's delayed acknowledgement.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);

    plat_socket_no_sigpipe(s);

    send(s, kPayload, sizeof kPayload, PLAT_SEND_FLAGS);
    plat_printf("send()\n");

    int n = (int)recv(s, buf, kReadMax, 0);
    plat_printf("read()\n");
    PrintReadText(buf, n);

    // The six answers leave together in one segment where the platform can
    // say that more follows; the last send lets them go.
    for (int i = 0; i < 6; i++) {
        plat_printf("send()\n");
        send(s, kPayload, sizeof kPayload, PLAT_SEND_FLAGS | (i < 5 ? PLAT_SEND_MORE : 0));
    }

    n = (int)recv(s, buf, kReadMax, 0);
    plat_printf("read()\n");
    PrintReadText(buf, n);

    plat_close_socket(s);
    plat_printf("closesocket()\n");
    return 0;
}

int main(int argc, char** argv) {
    // Started with a standard stream closed, the listener would take its
    // descriptor and the console lines would go to it.
    if (plat_std_streams_open() != 0)
        return 1;
    ValidateArgs(argc, argv);

    if (plat_socket_startup() != 0) {
        plat_printf("Failed to load Winsock!\n");
        return 1;
    }

    plat_socket listener = plat_socket_open(AF_INET, SOCK_STREAM, 0);
    if (listener == PLAT_INVALID_SOCKET) {
        plat_printf("socket() failed: %d\n", plat_socket_error());
        return 1;
    }

    struct sockaddr_in local;
    ListenAddress(&local);

    plat_listener_options(listener);
    if (bind(listener, (struct sockaddr*)&local, sizeof local) == PLAT_SOCKET_ERROR) {
        plat_printf("bind() failed: %d\n", plat_socket_error());
        return 1;
    }
    listen(listener, plat_listen_backlog());

    // Only a broken listener ends the loop. Running short of descriptors,
    // memory or threads pauses it until clients leave: a peer that holds
    // connections open must never be able to end the server.
    plat_accept_guard guard;
    plat_accept_guard_init(&guard);
    for (;;) {
        struct sockaddr_storage from;
        plat_socket client = plat_accept_next(listener, &guard, &from);
        if (client == PLAT_INVALID_SOCKET)
            break;
        // The listener is IPv4: so is every peer.
        const struct sockaddr_in* peer = (const struct sockaddr_in*)&from;
        plat_printf("Accepted client: %s:%d\n", inet_ntoa(peer->sin_addr), ntohs(peer->sin_port));

        // A thread that has served its client and parked takes the next
        // one; a new thread only when none is parked.
        int err = plat_thread_run(ClientThread, (void*)(uintptr_t)client);
        if (err != 0) {
            // This client is turned away; the next one waits for a thread
            // to park.
            plat_printf("CreateThread() failed: %d\n", err);
            plat_close_socket(client);
            plat_shortage_pause(&guard, listener, 0);
            continue;
        }
        plat_shortage_over(&guard);
    }

    // Client threads may still be serving: the process ends at once, with
    // nothing torn down under them (every console line is out already).
    plat_accept_guard_release(&guard);
    plat_close_socket(listener);
    plat_exit_now(0);
}
