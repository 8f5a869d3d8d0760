// fnRecv in one thread against a scripted receive, then fnMSG_TYPE on what
// it returns and on the input itself, each from a heap block of exactly the
// size that the dump may read. Deterministic: no thread, no socket.
//
// The input is a script of receives, one step each:
//   op % 4 == 0  the receive fails (connection reset)
//   op % 4 == 1  the peer has closed: 0 bytes
//   op % 4 == 2  a piece of (op >> 2) + 1 bytes follows (1 to 64)
//   op % 4 == 3  a piece of ((op >> 2) + 1) * 16 bytes follows (16 to 1024)
// A piece is cut short where the input ends. A receive that asks for less
// than the piece takes its front and leaves the rest to the next receive.
// Once the script is done, every receive finds the peer closed.
#include "console_sink.h"
#include "message/message.h"
#include "platform/tests/render_check.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

static const uint8_t* g_script;
static size_t g_left;
static const uint8_t* g_piece;
static size_t g_piece_left;

// Takes the place of recv(2) for the message layer (-Wl,--wrap=recv).
extern "C" ssize_t __wrap_recv(int, void* buf, size_t len, int) {
    if (g_piece_left == 0) {
        if (g_left == 0)
            return 0;
        uint8_t op = *g_script++;
        g_left--;
        size_t n = 0;
        switch (op % 4) {
        case 0:
            errno = ECONNRESET;
            return -1;
        case 1:
            return 0;
        case 2:
            n = (size_t)(op >> 2) + 1;
            break;
        default:
            n = ((size_t)(op >> 2) + 1) * 16;
            break;
        }
        if (n > g_left)
            n = g_left;
        g_piece = g_script;
        g_piece_left = n;
        g_script += n;
        g_left -= n;
        if (n == 0)
            return 0;
    }
    size_t n = len < g_piece_left ? len : g_piece_left;
    memcpy(buf, g_piece, n);
    g_piece += n;
    g_piece_left -= n;
    return (ssize_t)n;
}

// The receive's error line goes to standard error through perror; the
// fuzzer's own reports go there too, so the line is formatted and dropped.
extern "C" void __wrap_perror(const char* s) {
    char line[256];
    snprintf(line, sizeof line, "%s: %s\n", s, strerror(errno));
}

// The dump reads 164 bytes of a type 1, 1033 of a type 3, else 2: it gets
// exactly those, the bytes it was given and zeros behind them.
static void DumpExact(const uint8_t* bytes, size_t avail) {
    uint8_t head[2] = {0, 0};
    memcpy(head, bytes, avail < 2 ? avail : 2);
    unsigned type = head[0] | (unsigned)head[1] << 8;
    size_t need = type == AUTH_REQ_MSG_TYPE  ? (size_t)AUTH_REQ_MSG_SIZE
                  : type == SQL_REQ_MSG_TYPE ? (size_t)SQL_REQ_MSG_SIZE
                                             : 2;
    char* block = static_cast<char*>(calloc(1, need));
    memcpy(block, bytes, avail < need ? avail : need);
    fnMSG_TYPE(block);
    free(block);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KeepConsole(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_script = data;
    g_left = size;
    g_piece_left = 0;
    char* buf = fnRecv(7);
    if (buf != nullptr) {
        DumpExact(reinterpret_cast<const uint8_t*>(buf), MSG_RECV_BUF_SIZE);
        free(buf);
    }
    DumpExact(data, size);

    // Whatever came in, the console holds whole lines and nothing that
    // acts on a terminal.
    std::string console = TakeConsole();
    if (!console.empty() && console.back() != '\n') {
        fprintf(stderr, "console output does not end with a line end\n");
        abort();
    }
    std::string offence = RenderedOffence(console, true);
    if (!offence.empty() || console.find('\t') != std::string::npos) {
        fprintf(stderr, "console output: %s\n", offence.c_str());
        abort();
    }
    return 0;
}
