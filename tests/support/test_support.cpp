#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <string.h>
#include <thread>
#if __has_include(<unistd.h>)
#include <unistd.h>
#else
#include <io.h> // dup, dup2 and close of the Microsoft runtime
#endif

// The flag is set only on success, so a failed startup is tried again at the next call.
static void SocketLayerOnce() {
    static bool started = false;
    if (!started) {
        started = plat_socket_startup() == 0;
    }
}

// One thread can play both ends because the system completes the connection from the listen queue
// before accept is called. Both outputs stay PLAT_INVALID_SOCKET unless every step succeeds.
bool MakeSocketPair(plat_socket* mine, plat_socket* peer) {
    SocketLayerOnce();
    *mine = PLAT_INVALID_SOCKET;
    *peer = PLAT_INVALID_SOCKET;
    plat_socket listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == PLAT_INVALID_SOCKET)
        return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0; // the system picks a free port
    plat_socklen len = sizeof addr;
    plat_socket a = PLAT_INVALID_SOCKET;
    plat_socket b = PLAT_INVALID_SOCKET;
    // getsockname writes the port the system chose back into addr, which connect then uses; until
    // then the port there is 0.
    bool ok = bind(listener, (struct sockaddr*)&addr, sizeof addr) == 0 &&
              listen(listener, 1) == 0 && getsockname(listener, (struct sockaddr*)&addr, &len) == 0;
    if (ok) {
        b = socket(AF_INET, SOCK_STREAM, 0);
        ok = b != PLAT_INVALID_SOCKET && plat_set_timeouts(b, kSocketTimeoutMs) == 0 &&
             connect(b, (struct sockaddr*)&addr, sizeof addr) == 0;
    }
    if (ok) {
        // The connection is already queued, so accept does not wait.
        a = accept(listener, nullptr, nullptr);
        ok = a != PLAT_INVALID_SOCKET && plat_set_timeouts(a, kSocketTimeoutMs) == 0;
    }
    // The accepted socket does not depend on the listener, so this is closed on success and
    // failure alike.
    plat_close_socket(listener);
    if (!ok) {
        if (a != PLAT_INVALID_SOCKET)
            plat_close_socket(a);
        if (b != PLAT_INVALID_SOCKET)
            plat_close_socket(b);
        return false;
    }
    *mine = a;
    *peer = b;
    return true;
}

bool SendAll(plat_socket s, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = (int)send(s, bytes.data() + done, (int)(bytes.size() - done), PLAT_SEND_FLAGS);
        if (n <= 0)
            return false;
        // send may take only part of the data, so the next round starts after the bytes already
        // accepted.
        done += (size_t)n;
    }
    return true;
}

std::string RecvUpTo(plat_socket s, size_t n) {
    std::string got;
    char buf[4096];
    while (got.size() < n) {
        // Asking for no more than is missing leaves later bytes in the socket. For n = 5000 the
        // first request is 4096 bytes and, if that is filled, the next is 904.
        size_t want = n - got.size() < sizeof buf ? n - got.size() : sizeof buf;
        int r = (int)recv(s, buf, (int)want, 0);
        if (r <= 0)
            break;
        got.append(buf, (size_t)r);
    }
    return got;
}

bool WaitPending(plat_socket s, size_t n) {
    std::vector<char> buf(n > 0 ? n : 1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSocketTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // A peek returns what has arrived so far, possibly fewer than n bytes, and the same bytes
        // again next time. Hence r is compared with n afresh, never summed, and the sleep keeps
        // the loop from spinning.
        int r = (int)recv(s, buf.data(), (int)n, MSG_PEEK);
        if (r < 0)
            return false;
        if ((size_t)r >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void ShutdownSend(plat_socket s) {
    shutdown(s, 1); // SHUT_WR on POSIX, SD_SEND on Windows
}

static std::string ReadFile(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    fclose(f);
    return text;
}

void StartCapture(ConsoleCapture* c, int fd) {
    std::random_device rd;
    c->fd = fd;
    // The temporary directory first; where it does not exist (a Wine prefix
    // without TEMP gives gtest's fallback \temp\), the working directory,
    // which CTest makes the build directory.
    std::string name =
        "message_console_" + std::to_string(rd()) + "_" + std::to_string(rd()) + ".txt";
    FILE* f = nullptr;
    for (const std::string& dir : {testing::TempDir(), std::string()}) {
        c->path = dir + name;
        f = fopen(c->path.c_str(), "wb");
        if (f != nullptr)
            break;
    }
    ASSERT_NE(f, nullptr) << c->path;
    fflush(stdout);
    fflush(stderr);
    c->saved = dup(fd);
    ASSERT_GE(c->saved, 0);
    ASSERT_GE(dup2(fileno(f), fd), 0);
    fclose(f);
}

std::string CapturedSoFar(const ConsoleCapture& c) { return ReadFile(c.path); }

std::string StopCapture(ConsoleCapture* c) {
    // A negative saved means no capture is active, so a second stop, as in TearDown after a test
    // has stopped it itself, does nothing.
    if (c->saved < 0)
        return std::string();
    // Buffered output has to be flushed while fd still points at the file, or it would go to the
    // restored console and be absent from the result.
    fflush(stdout);
    fflush(stderr);
    dup2(c->saved, c->fd);
    close(c->saved);
    c->saved = -1;
    std::string text = ReadFile(c->path);
    remove(c->path.c_str());
    return text;
}

// Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
static int Occurrences(const std::string& hay, const std::string& needle) {
    int count = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        count++;
    return count;
}

bool WaitForCaptured(const ConsoleCapture& c, const std::string& text, int count,
                     const std::atomic<bool>& stop) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSocketTimeoutMs);
    while (!stop.load() && std::chrono::steady_clock::now() < deadline) {
        // The whole file is read again each round, so text written in several pieces is still
        // found.
        if (Occurrences(CapturedSoFar(c), text) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        // Steps past the newline, so a final one adds no empty line, while blank lines in between
        // are kept: "a\r\n\nb\n" gives "a", "" and "b".
        start = end + 1;
    }
    return lines;
}
