#pragma once
// The UDP socket of the tests, the simulator and the bench: one owned socket
// bound to an address of its own, that sends to and receives from socket
// addresses of either family, and the socket address as text and back.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace udp {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;

    // A numeric IPv4 ("127.0.0.1") or IPv6 ("::1", brackets allowed)
    // address and a port; nullopt for any other text.
    static std::optional<Address> parse(std::string_view host, std::uint16_t port);
    // `host` resolved as getaddrinfo does (a name too), its first address of
    // `family` (AF_UNSPEC: any). Throws std::runtime_error naming the host.
    static Address resolve(const std::string& host, std::uint16_t port, int family = AF_UNSPEC);
    // The loopback address of `family` (127.0.0.1 or ::1) and `port`.
    static Address loopback(int family, std::uint16_t port);

    int family() const { return storage.ss_family; }
    std::uint16_t port() const;
    // The address without the port; an IPv4 address held as IPv6
    // (::ffff:a.b.c.d) is written as IPv4.
    std::string host() const;
};

struct Datagram {
    std::vector<std::uint8_t> bytes;
    Address from;
};

class Socket {
public:
    // Bound to `local` (port 0: a port the kernel picks), asking for a
    // receive buffer of `receiveBuffer` bytes (past net.core.rmem_max where
    // the process may). Throws std::runtime_error.
    explicit Socket(const Address& local, int receiveBuffer = 4 << 20);
    ~Socket();
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return fd_; }
    // The address it is bound to, with the port the kernel picked.
    const Address& local() const { return local_; }

    // Sends only to `peer` and receives only from it from now on.
    void connect(const Address& peer);
    // Sends the whole datagram; throws std::runtime_error when it is not sent.
    void sendTo(const Address& peer, std::span<const std::uint8_t> datagram) const;
    // The next datagram and its sender, or nullopt after
    // `timeout` or on a receive error (such as an ICMP port unreachable).
    std::optional<Datagram> receive(std::chrono::milliseconds timeout) const;

private:
    int fd_ = -1;
    Address local_;
};

}  // namespace udp
