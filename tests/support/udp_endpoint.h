#pragma once
// A UDP socket on loopback (127.0.0.1 or ::1, its own ephemeral port) for the
// tests that play a network server, a gateway or a stranger: it sends to a
// port of the same loopback address and receives with the sender's port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace testudp {

using Bytes = std::vector<std::uint8_t>;

struct Received {
    Bytes bytes;
    std::uint16_t port = 0;  // the sender's
};

class UdpEndpoint {
public:
    explicit UdpEndpoint(int family = AF_INET) : family_(family) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
        // Room for every datagram a test sends before it reads them (past
        // net.core.rmem_max where the test may).
        const int buffer = 4 << 20;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        }
        const sockaddr_storage local = address(0);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), length()) != 0) {
            const std::string reason = std::strerror(errno);
            ::close(fd_);
            throw std::runtime_error("bind: " + reason);
        }
        sockaddr_storage bound{};
        socklen_t size = sizeof bound;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &size);
        port_ = portOf(bound);
    }
    ~UdpEndpoint() { ::close(fd_); }
    UdpEndpoint(const UdpEndpoint&) = delete;
    UdpEndpoint& operator=(const UdpEndpoint&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

    // This endpoint's loopback address with `port`.
    sockaddr_storage address(std::uint16_t port) const {
        sockaddr_storage a{};
        if (family_ == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(port);
            v6->sin6_addr = in6addr_loopback;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(port);
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        return a;
    }
    socklen_t length() const { return family_ == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    void sendTo(std::uint16_t port, const Bytes& datagram) const {
        const sockaddr_storage target = address(port);
        const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                      reinterpret_cast<const sockaddr*>(&target), length());
        if (sent != static_cast<ssize_t>(datagram.size())) {
            throw std::runtime_error("sendto port " + std::to_string(port) + ": " + std::strerror(errno));
        }
    }

    // The next datagram, or nullopt after `timeout`.
    std::optional<Received> receive(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
        Received r;
        r.bytes.resize(65536);
        sockaddr_storage from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(fd_, r.bytes.data(), r.bytes.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &size);
        if (n < 0) return std::nullopt;
        r.bytes.resize(static_cast<std::size_t>(n));
        r.port = portOf(from);
        return r;
    }

    static std::uint16_t portOf(const sockaddr_storage& a) {
        if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
        return ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    }

private:
    int family_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace testudp
