// msgpeer serve's connection logic fed any sequence of bytes, ends, checks,
// answers, sends, evictions and time: it never reads past its buffer, every
// console line it asks for is one whole line without a control byte, it
// asks for nothing once closed, and every state but a running check or
// statement has a deadline, so no peer holds a connection without a bound;
// only a connection without a whole login record may be evicted.
//
// Input: a list of steps, each a byte naming the step and its arguments.
#include "msgpeer/serve/core/connection.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void Fail(const char* what, const std::string& detail) {
    fprintf(stderr, "%s: %s\n", what, detail.c_str());
    abort();
}

// whole: a whole login record has come.
static void Check(const Connection& c, const Actions& acts, bool* closed, bool* whole) {
    for (const Action& a : acts) {
        if (*closed && a.type != ActionType::kPrint)
            Fail("an action after the close", std::to_string((int)a.type));
        if (a.type == ActionType::kClose)
            *closed = true;
        if (a.type == ActionType::kLoginWhole)
            *whole = true;
        if (a.type != ActionType::kPrint)
            continue;
        if (a.text.empty() || a.text.back() != '\n')
            Fail("a console line without its line end", a.text);
        for (size_t i = 0; i + 1 < a.text.size(); i++) {
            unsigned char ch = (unsigned char)a.text[i];
            if (ch < 0x20 || ch == 0x7f)
                Fail("a control byte on the console", a.text);
        }
    }
    if (c.Closed() != *closed)
        Fail("closed without its close action", "");
    // The door evicts only a connection that has sent no whole login.
    if (c.Evictable() && (*whole || *closed))
        Fail("evictable after its login record", "");
    if (c.Closed() && (c.Wanted() != 0 || c.Deadline() != 0))
        Fail("a closed connection still reads or waits", "");
    Connection::State s = c.state();
    if (!c.Closed() && s != Connection::State::kChecking && s != Connection::State::kRunning &&
        c.Deadline() == 0)
        Fail("a state without a deadline", std::to_string((int)s));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ConnectionSettings settings;
    settings.idle_seconds = 1 + (size > 0 ? data[0] % 60 : 0);
    uint64_t now = 1000;
    Actions acts;
    Connection c(&settings, 1, "127.0.0.1:40000", now, &acts);
    bool closed = false, whole = false;
    Check(c, acts, &closed, &whole);
    size_t i = 1;
    while (i < size && !closed) {
        acts.clear();
        uint8_t op = data[i++];
        uint8_t arg = i < size ? data[i] : 0;
        switch (op % 9) {
        case 0: { // bytes from the peer: at most what it wants
            i++;
            size_t n = arg;
            if (n > size - i)
                n = size - i;
            if (n > c.Wanted())
                n = c.Wanted();
            if (n > 0) {
                memcpy(c.Space(), data + i, n);
                i += n;
                c.Received(n, now, &acts);
            }
            break;
        }
        case 1:
            if (c.Wanted() > 0)
                c.Ended(arg & 1 ? PeerEnd::kFailed : PeerEnd::kClosed, now, &acts);
            i++;
            break;
        case 2:
            now += (uint64_t)arg * 97;
            i++;
            c.Tick(now, &acts);
            break;
        case 3:
            if (c.Deadline() != 0 && c.Deadline() > now)
                now = c.Deadline();
            c.Tick(now, &acts);
            break;
        case 4:
            c.LoginChecked(arg & 1, arg & 2 ? "the server is down" : "", now, &acts);
            i++;
            break;
        case 5: {
            i++;
            size_t n = arg % 32;
            if (n > size - i)
                n = size - i;
            Answer answer;
            answer.error = arg & 0x40;
            answer.text.assign(reinterpret_cast<const char*>(data + i), n);
            i += n;
            // A long answer: its bytes again and again, to a length about
            // the most a response holds, below it or beyond.
            if (arg & 0x20 && n > 0) {
                size_t want = SQL_RES_TEXT_MAX - 15 + n;
                while (answer.text.size() < want)
                    answer.text += answer.text.substr(0, want - answer.text.size());
            }
            c.Answered(answer, arg & 0x80, now, &acts);
            break;
        }
        case 6:
            c.Sent(arg & 1, now, &acts);
            i++;
            break;
        case 7:
            c.Evict(&acts);
            break;
        case 8: { // a flood of one byte, (arg + 1) * 512 of it, read until it
                  // makes the connection act
            i++;
            size_t left = ((size_t)arg + 1) * 512;
            size_t before = acts.size();
            while (left > 0 && c.Wanted() > 0 && acts.size() == before) {
                size_t n = c.Wanted() < left ? c.Wanted() : left;
                memset(c.Space(), i < size ? data[i] : 0, n);
                left -= n;
                c.Received(n, now, &acts);
            }
            i++;
            break;
        }
        }
        // A record to dump or check is read where it lies, whole.
        for (const Action& a : acts) {
            if (a.type == ActionType::kDump || a.type == ActionType::kCheckLogin) {
                uint16_t type;
                memcpy(&type, a.record, sizeof type);
                volatile char last = a.record[fnRecordSize(type) - 1];
                (void)last;
            }
        }
        Check(c, acts, &closed, &whole);
    }
    return 0;
}
