// Helpers of the unit tests of the platform seam and the message layer: real
// connected TCP sockets on 127.0.0.1, and capture of the console lines that
// the operations print.
#ifndef TESTS_SUPPORT_TEST_SUPPORT_H
#define TESTS_SUPPORT_TEST_SUPPORT_H

#include "platform/platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

// Every blocking socket call of a test gives up after this long.
const int kSocketTimeoutMs = 10000;

// Connects two TCP sockets over 127.0.0.1, both with bounded sends and
// receives. Returns false (sockets closed) when the pair cannot be made.
bool MakeSocketPair(plat_socket* mine, plat_socket* peer);

// Sends all of bytes. Returns false on a failed send.
bool SendAll(plat_socket s, const std::string& bytes);

// Receives until n bytes, end of stream or an error, whichever comes first.
std::string RecvUpTo(plat_socket s, size_t n);

// Waits until at least n bytes are waiting to be read on s, without
// consuming them. Returns false if they do not arrive within the timeout.
bool WaitPending(plat_socket s, size_t n);

// Ends the sending direction of s: the peer then reads end of stream, and
// a send on s fails.
void ShutdownSend(plat_socket s);

// A console file descriptor (1 or 2) redirected into a file of its own.
struct ConsoleCapture {
    int fd = -1;
    int saved = -1;
    std::string path;
};

void StartCapture(ConsoleCapture* c, int fd);

// What has been written so far; safe to call from another thread while the
// capture runs.
std::string CapturedSoFar(const ConsoleCapture& c);

// Restores the descriptor and returns everything written while captured.
std::string StopCapture(ConsoleCapture* c);

// Waits until text occurs at least count times in what the capture holds,
// the stop flag is set, or the timeout passes. Returns true in the first case.
bool WaitForCaptured(const ConsoleCapture& c, const std::string& text, int count,
                     const std::atomic<bool>& stop);

// A test with a connected pair of sockets: mine_ is the side under test,
// peer_ the other end. The console capture out_ is always ended.
class SocketPairTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(MakeSocketPair(&mine_, &peer_)); }
    void TearDown() override {
        StopCapture(&out_);
        plat_close_socket(mine_);
        plat_close_socket(peer_);
    }
    plat_socket mine_ = PLAT_INVALID_SOCKET;
    plat_socket peer_ = PLAT_INVALID_SOCKET;
    ConsoleCapture out_;
};

// Splits console output into lines, each without its line end ("\n", or
// "\r\n" on Windows consoles).
std::vector<std::string> Lines(const std::string& text);

#endif
