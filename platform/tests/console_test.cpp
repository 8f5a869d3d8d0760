// Console lines: whole, in order, never cut, whatever the line's length,
// the other threads, the heap or a standard output that is not ready.
#include "platform/console_internal.h"
#include "platform/platform.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <thread>
#include <vector>
#if __has_include(<sys/poll.h>)
#include <chrono>
#include <fcntl.h>
#include <sys/poll.h>
#include <unistd.h>
#define HAVE_POSIX_PIPES 1
#endif

namespace {

std::string Rendered(const std::string& text, unsigned flags) {
    std::vector<char> out(PLAT_RENDER_SIZE(text.size()));
    size_t n = plat_render_text(out.data(), text.data(), text.size(), flags);
    return std::string(out.data(), n);
}

// Console output with the CR that Windows consoles put before each line
// feed taken out.
std::string WithoutCr(const std::string& got) {
    std::string flat;
    for (size_t i = 0; i < got.size(); i++) {
        if (!(got[i] == '\r' && i + 1 < got.size() && got[i + 1] == '\n'))
            flat += got[i];
    }
    return flat;
}

std::string RandomText(std::mt19937* rng, size_t max_len) {
    const unsigned char kPick[] = {0x00, 0x09, 0x0a, 0x0d, 0x1b, 0x5c, 0x80, 0x9b,
                                   0xa9, 0xc2, 0xc3, 0xe2, 0xed, 0xf0, 0xf4, 0xff};
    std::string text((*rng)() % (max_len + 1), '\0');
    for (char& c : text)
        c = (char)((*rng)() % 2 ? kPick[(*rng)() % sizeof kPick] : 0x20 + (*rng)() % 0x5f);
    return text;
}

// Written a slice at a time, a line still shows what the one rendering of
// the whole text gives: no sequence is cut where a slice ends.
TEST(Console, PrintTextWritesTheRenderingOfTheWholeText) {
    std::mt19937 rng(4);
    std::vector<std::string> texts = {"", std::string(64, 'a') + "\xe2\x82\xac",
                                      std::string(63, 'a') + "\xe2\x82\xac",
                                      std::string(62, 'a') + "\xf0\x9f\x98\x80"};
    for (int i = 0; i < 300; i++)
        texts.push_back(RandomText(&rng, 1500));
    for (unsigned flags : {0u, PLAT_RENDER_KEEP_LAYOUT}) {
        ConsoleCapture out;
        StartCapture(&out, 1);
        for (const std::string& t : texts)
            plat_print_text("label: ", t.data(), t.size(), flags);
        std::string got = StopCapture(&out);
        std::string want;
        for (const std::string& t : texts)
            want += "label: " + Rendered(t, flags) + "\n";
        EXPECT_EQ(WithoutCr(got), want) << "flags " << flags;
    }
}

void PutFormat(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    plat_console_hold();
    plat_console_put_format(fmt, ap);
    plat_console_release();
    va_end(ap);
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::vector<char> buf((size_t)n + 1);
    va_start(ap, fmt);
    vsnprintf(buf.data(), buf.size(), fmt, ap);
    va_end(ap);
    return std::string(buf.data(), (size_t)n);
}

// The way out when the heap cannot hold a line formats it in pieces: it
// must give every byte that the whole formatting gives.
TEST(Console, FormatInPiecesMatchesTheWholeFormatting) {
    std::string big(5000, 'b');
    std::string want;
    ConsoleCapture out;
    StartCapture(&out, 1);
#define BOTH(...)                                                                                  \
    do {                                                                                           \
        PutFormat(__VA_ARGS__);                                                                    \
        want += Format(__VA_ARGS__);                                                               \
    } while (0)
    BOTH("%s\n", big.c_str());
    BOTH("[%-10s|%10s|%.3s|%.*s|%*s|%-*s]\n", "ab", "cd", "efghij", 2, "klmn", 6, "op", -6, "qr");
    BOTH("[%d %i %5d %-5d| %05d %+d % d %x %X %#x %o %u %%]\n", -1, 2, 3, 4, 5, 6, 7, 255, 255, 255,
         8, 4000000000u);
    BOTH("[%hhd %hd %ld %lld %zu %jd %lu %llx]\n", 300, 70000, -5L, -6LL, (size_t)7, (intmax_t)-8,
         9UL, 0xfedcba9876543210ULL);
    BOTH("[%c%3c%-3c|%.2f %e %g %10.3f %Lg]\n", 'a', 'b', 'c', 3.14159, 1e300, 0.0001, -2.5,
         (long double)1.5);
    BOTH("[%*d|%-*d|%.*d]\n", 4, 1, 4, 2, 3, 3);
    BOTH("ub      %x    %d\n", 300u, 300);
    BOTH("%s%s%s\n", big.c_str(), "", big.c_str());
#undef BOTH
    std::string got = StopCapture(&out);
    EXPECT_EQ(WithoutCr(got), want);
}

// A line that the heap cannot hold comes out as its start, whole UTF-8
// sequences only, a mark that it was cut, and a line end.
TEST(Console, CutLineKeepsWholeSequencesAndSaysSo) {
    const std::string mark = " [cut: no memory for the whole line]\n";
    for (size_t pad = 0; pad < 8; pad++) {
        std::string text = std::string(200 + pad, 'a');
        while (text.size() < 400)
            text += "\xe2\x82\xac\xf0\x9f\x98\x80";
        char line[256];
        snprintf(line, sizeof line, "%s\n", text.c_str());
        size_t n = plat_console_cut(line, sizeof line);
        std::string got(line, n);
        ASSERT_LT(n, sizeof line);
        ASSERT_GE(got.size(), mark.size());
        size_t kept = got.size() - mark.size();
        EXPECT_EQ(got.substr(kept), mark) << "pad " << pad;
        EXPECT_EQ(got.substr(0, kept), text.substr(0, kept)) << "pad " << pad;
        EXPECT_GT(kept, sizeof line - mark.size() - 5) << "pad " << pad;
        // The kept text ends where a sequence ends.
        unsigned char next = (unsigned char)text[kept];
        EXPECT_TRUE(next < 0x80 || next >= 0xC0) << "pad " << pad;
    }
}

#ifdef HAVE_POSIX_PIPES

// Standard output redirected into a pipe that a thread of the test drains,
// after an optional pause in which the pipe fills.
struct PipeConsole {
    int saved = -1;
    int read_end = -1;
    std::string got;
    std::thread reader;

    void Start(bool nonblocking, int pause_ms, size_t expect) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        fflush(stdout);
        saved = dup(1);
        ASSERT_GE(saved, 0);
        if (nonblocking) {
            ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
        }
        ASSERT_GE(dup2(fds[1], 1), 0);
        close(fds[1]);
        read_end = fds[0];
        reader = std::thread([this, pause_ms, expect] {
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            char buf[65536];
            while (got.size() < expect && std::chrono::steady_clock::now() < deadline) {
                struct pollfd in = {read_end, POLLIN, 0};
                if (poll(&in, 1, 1000) <= 0)
                    continue;
                ssize_t n = read(read_end, buf, sizeof buf);
                if (n <= 0)
                    break;
                got.append(buf, (size_t)n);
            }
        });
    }

    std::string Stop() {
        if (saved >= 0) {
            dup2(saved, 1);
            close(saved);
            saved = -1;
        }
        if (reader.joinable())
            reader.join();
        close(read_end);
        return got;
    }
};

// Lines of several threads, each far longer than a pipe writes in one
// piece: every line arrives whole, none inside another.
TEST(Console, LongLinesOfManyThreadsStayWhole) {
    const int kThreads = 4, kLines = 150;
    std::string text(1500, '\x1b'); // 6000 characters once rendered
    std::string line = "t: " + Rendered(text, 0) + "\n";
    PipeConsole pc;
    pc.Start(false, 0, line.size() * kThreads * kLines);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < kLines; i++)
                plat_print_text("t: ", text.data(), text.size(), 0);
        });
    }
    for (std::thread& th : threads)
        th.join();
    std::string got = pc.Stop();
    ASSERT_EQ(got.size(), line.size() * kThreads * kLines);
    for (size_t at = 0; at < got.size(); at += line.size())
        ASSERT_EQ(got.compare(at, line.size(), line), 0) << "line at byte " << at;
}

// A non-blocking standard output that is full answers EAGAIN: the writer
// waits until the reader makes room and finishes every line.
TEST(Console, NonBlockingStandardOutputLosesNothing) {
    const int kLines = 400;
    std::string text(700, '\x01');
    std::string want;
    for (int i = 0; i < kLines; i++)
        want += "n " + std::to_string(i) + ": " + Rendered(text, 0) + "\n";
    PipeConsole pc;
    pc.Start(true, 300, want.size()); // 1.1 MB against a 64 KiB pipe, read late
    for (int i = 0; i < kLines; i++) {
        if (i % 2)
            plat_printf("n %d: %s\n", i, Rendered(text, 0).c_str());
        else
            plat_print_text(("n " + std::to_string(i) + ": ").c_str(), text.data(), text.size(), 0);
    }
    EXPECT_EQ(pc.Stop(), want);
}

#endif

} // namespace
