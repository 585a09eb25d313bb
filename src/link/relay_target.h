#pragma once
// The network server that relay mode passes every gateway datagram on to,
// resolved once at start-up from the [Relay] settings, and socket addresses
// as text and compared.

#include <sys/socket.h>

#include <string>

struct RelayTarget {
    std::string host;  // as configured
    int port = 0;
    sockaddr_storage address{};  // IPv4 or IPv6, port set
    socklen_t addressLength = 0;
};

// Resolves `host` (a name, an IPv4 address, or an IPv6 address with or
// without brackets) with getaddrinfo and takes its first address. Throws
// std::runtime_error naming the host and the resolver's reason when it does
// not resolve, and for a port outside 1 to 65535.
RelayTarget resolveRelayTarget(const std::string& host, int port);

// "192.0.2.1:1700", "[2001:db8::1]:1700"; an IPv4 address held as an IPv6
// one (::ffff:a.b.c.d) is written as IPv4.
std::string socketAddressText(const sockaddr_storage& address);

// Same family, address and port (and IPv6 scope).
bool sameSocketAddress(const sockaddr_storage& a, const sockaddr_storage& b);
