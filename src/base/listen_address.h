#pragma once
// The address and port a TCP server of Quellmere listens on, as written in
// config.ini: an IPv4 address, or an IPv6 address in brackets, then ':' and
// the port ("127.0.0.1:9170", "[::1]:9170", "0.0.0.0:9170", "[::]:9170").

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

struct ListenAddress {
    sockaddr_storage address{};  // a sockaddr_in or a sockaddr_in6
    socklen_t length = 0;
    std::uint16_t port = 0;
    // The address in its usual form, for messages: "127.0.0.1:9170", "[::1]:9170".
    std::string text;
};

// Reads `text` (blanks around it are not allowed: config.ini removes them).
// Only numeric addresses are taken, so that the listening address never
// depends on name resolution. Throws std::invalid_argument with the reason
// (no address, a malformed address, a missing, malformed or out-of-range port).
ListenAddress parseListenAddress(std::string_view text);
