// What serve and an SQLite worker say to each other.
#include "msgpeer/sqlite/exchange.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

bool SendPacket(int fd, const std::string& packet) {
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, where SIGPIPE could end the
        // process.
        sent = send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == (ssize_t)packet.size();
}

Receipt ReceivePacket(int fd, char* buf, size_t size, int flags, size_t* got) {
    struct iovec part = {buf, size};
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = &part;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0)
        return Receipt::kFailed;
    // An empty packet would look the same as a closed peer, so every message carries at least one
    // byte.
    if (n == 0)
        return Receipt::kClosed;
    // *got stays untouched here: buf holds only the packet's start.
    if ((msg.msg_flags & MSG_TRUNC) != 0)
        return Receipt::kCut;
    *got = (size_t)n;
    return Receipt::kPacket;
}

std::string AnswerPacket(const Answer& answer) { return (answer.error ? "E" : "A") + answer.text; }

bool ReadAnswerPacket(const char* packet, size_t size, Answer* answer) {
    if (size < 1 || (packet[0] != 'A' && packet[0] != 'E') ||
        memchr(packet + 1, 0, size - 1) != nullptr)
        return false;
    answer->error = packet[0] == 'E';
    answer->text.assign(packet + 1, size - 1);
    // The wire form is measured, so an 'E' text of kAnswerMax bytes fails where an 'A' text that
    // long passes; *answer is overwritten either way.
    return WireText(*answer).size() <= kAnswerMax;
}
