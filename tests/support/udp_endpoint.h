#pragma once
// A UDP socket on loopback (127.0.0.1 or ::1, its own ephemeral port) for the
// tests that play a network server, a gateway or a stranger: the shared
// udp::Socket, addressed by the port of the same loopback address.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "udp_socket.h"

namespace testudp {

using Bytes = std::vector<std::uint8_t>;

struct Received {
    Bytes bytes;
    std::uint16_t port = 0;  // the sender's
};

class UdpEndpoint {
public:
    explicit UdpEndpoint(int family = AF_INET) : family_(family), socket_(udp::Address::loopback(family, 0)) {}
    // On another loopback address (127.0.0.2, or any of 127.0.0.0/8), still
    // sending to 127.0.0.1: a second host.
    explicit UdpEndpoint(std::string_view ipv4Loopback)
        : family_(AF_INET), socket_(*udp::Address::parse(ipv4Loopback, 0)) {}

    int fd() const { return socket_.fd(); }
    std::uint16_t port() const { return socket_.local().port(); }

    // This endpoint's loopback address with `port`.
    sockaddr_storage address(std::uint16_t port) const { return udp::Address::loopback(family_, port).storage; }
    socklen_t length() const { return udp::Address::loopback(family_, 0).length; }

    void sendTo(std::uint16_t port, const Bytes& datagram) const {
        socket_.sendTo(udp::Address::loopback(family_, port), datagram);
    }

    // The next datagram, or nullopt after `timeout`.
    std::optional<Received> receive(std::chrono::milliseconds timeout) const {
        std::optional<udp::Datagram> d = socket_.receive(timeout);
        if (!d) return std::nullopt;
        return Received{std::move(d->bytes), d->from.port()};
    }

private:
    int family_;
    udp::Socket socket_;
};

}  // namespace testudp
