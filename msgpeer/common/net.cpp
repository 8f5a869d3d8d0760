// Addresses for msgpeer's two ends.
#include "msgpeer/common/net.h"

#include <string.h>

// Converts socket addresses to text and text to socket addresses, and puts socket error codes into
// words. ResolveAddress first hands its text to ParseNumericAddress, so a literal address is
// answered without the resolver; other text must pass IsHostName before getaddrinfo sees it. Both
// ways give Endpoints that carry the length of the address they hold. AddressText takes a family
// other than AF_INET6 as IPv4. No state is kept between calls.
std::string AddressText(const struct sockaddr_storage& addr) {
    char host[INET6_ADDRSTRLEN] = "?";
    unsigned port = 0;
    if (addr.ss_family == AF_INET6) {
        const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
}

bool ParseNumericAddress(const std::string& text, int port, Endpoint* end) {
    // Fields not set below, such as the scope and flow label of an IPv6 address, stay 0. *end is
    // overwritten even when the answer is false.
    memset(end, 0, sizeof *end);
    // inet_pton takes the whole text or nothing: no trailing junk, no short
    // forms such as 127.1; a zero byte would end the text early.
    if (text.find('\0') != std::string::npos)
        return false;
    struct sockaddr_in* v4 = reinterpret_cast<struct sockaddr_in*>(&end->addr);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // port must be 0 to 65535, as the cast keeps only the low 16 bits. Network order puts the
        // high byte first: 5151 is 0x141F and is stored as 14 1F.
        v4->sin_port = htons((unsigned short)port);
        end->len = sizeof *v4;
        return true;
    }
    struct sockaddr_in6* v6 = reinterpret_cast<struct sockaddr_in6*>(&end->addr);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons((unsigned short)port);
        end->len = sizeof *v6;
        return true;
    }
    return false;
}

namespace {

// A host name as the resolver takes it: labels of letters, digits, '-' and
// '_' between dots. Anything else (a blank, a second word) is refused before
// any look-up.
bool IsHostName(const std::string& text) {
    // 253 characters is the longest a DNS name can be as text. Refusing a leading dot here also
    // keeps the loop's text[i - 1] within the string: at i = 0 the character is no dot, so it is
    // not evaluated.
    if (text.empty() || text.size() > 253 || text.front() == '.' || text.front() == '-')
        return false;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        // An empty label is refused at its second dot, as in "a..b"; one dot at the very end, as
        // in "a.b.", passes.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || (c == '.' && text[i - 1] != '.');
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool ResolveAddress(const std::string& text, int port, std::vector<Endpoint>* ends,
                    std::string* why) {
    // Cleared first, so a false return leaves no addresses of an earlier call behind.
    ends->clear();
    Endpoint one;
    if (ParseNumericAddress(text, port, &one)) {
        ends->push_back(one);
        return true;
    }
    if (!IsHostName(text)) {
        *why = "is no IPv4 or IPv6 address or host name";
        return false;
    }
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Asks for both families. Fixing the socket type and protocol keeps the resolver from listing
    // an address once for each type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    struct addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(text.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        *why = std::string("cannot be resolved: ") + plat_resolve_error_words(rc);
        return false;
    }
    for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // The size test bounds the memcpy below to the storage it fills.
        if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) ||
            (size_t)a->ai_addrlen > sizeof one.addr)
            continue;
        // one is reused for each address: without this, an IPv4 address after an IPv6 one would
        // keep the tail of the longer one.
        memset(&one, 0, sizeof one);
        memcpy(&one.addr, a->ai_addr, a->ai_addrlen);
        one.len = (plat_socklen)a->ai_addrlen;
        ends->push_back(one);
    }
    // The Endpoints hold copies, so the resolver's list can go before they are used.
    freeaddrinfo(found);
    if (ends->empty()) {
        *why = "has no IPv4 or IPv6 address";
        return false;
    }
    return true;
}

std::string SocketErrorText(int code) {
    return std::string(plat_socket_error_words(code)) + " (error " + std::to_string(code) + ")";
}
