// Addresses for msgpeer's two ends: numeric ones, host names, their text,
// and socket errors in words.
#ifndef MSGPEER_NET_H
#define MSGPEER_NET_H

#include "platform/socket.h"

#include <string>
#include <vector>

// A socket address, IPv4 or IPv6, with its length.
struct Endpoint {
    struct sockaddr_storage addr;
    plat_socklen len;
};

// The address and port of a socket address: "a.b.c.d:port" for IPv4,
// "[v6]:port" for IPv6.
std::string AddressText(const struct sockaddr_storage& addr);

// Fills *end from a numeric IPv4 address (dotted, four parts) or IPv6
// address and a port; false for any other text, trailing junk included.
bool ParseNumericAddress(const std::string& text, int port, Endpoint* end);

// The addresses to connect to for a numeric address or a host name, in the
// order the resolver gives them. False with *why set when there are none.
bool ResolveAddress(const std::string& text, int port, std::vector<Endpoint>* ends,
                    std::string* why);

// A socket error code in words, then its number: "connection refused
// (error 111)".
std::string SocketErrorText(int code);

#endif
