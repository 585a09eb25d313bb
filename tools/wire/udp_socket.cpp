// The shared UDP socket of the tests, the simulator and the bench.
#include "udp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "link/protocol.h"

namespace udp {

namespace {

std::runtime_error systemError(const std::string& what) {
    return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

std::optional<Address> Address::parse(std::string_view host, std::uint16_t port) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    const std::string text(host);
    Address a;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&a.storage, &v4, sizeof v4);
        a.length = sizeof v4;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(&a.storage, &v6, sizeof v6);
        a.length = sizeof v6;
        return a;
    }
    return std::nullopt;
}

Address Address::resolve(const std::string& host, std::uint16_t port, int family) {
    if (std::optional<Address> numeric = parse(host, port); numeric && (family == AF_UNSPEC || numeric->family() == family)) {
        return *numeric;
    }
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) throw std::runtime_error("cannot resolve '" + host + "': " + gai_strerror(rc));
    Address a;
    std::memcpy(&a.storage, found->ai_addr, found->ai_addrlen);
    a.length = found->ai_addrlen;
    ::freeaddrinfo(found);
    return a;
}

Address Address::loopback(int family, std::uint16_t port) {
    return *parse(family == AF_INET6 ? "::1" : "127.0.0.1", port);
}

std::uint16_t Address::port() const {
    if (storage.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in&>(storage).sin_port);
}

std::string Address::host() const {
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

Socket::Socket(const Address& local, int receiveBuffer) {
    fd_ = ::socket(local.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw systemError("socket");
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local.storage), local.length) != 0) {
        const std::runtime_error error = systemError("bind " + local.host() + " port " + std::to_string(local.port()));
        ::close(fd_);
        throw error;
    }
    local_.length = sizeof local_.storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_.storage), &local_.length);
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)), local_(other.local_) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        local_ = other.local_;
    }
    return *this;
}

void Socket::connect(const Address& peer) {
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer.storage), peer.length) != 0) {
        throw systemError("connect " + peer.host() + " port " + std::to_string(peer.port()));
    }
}

void Socket::sendTo(const Address& peer, std::span<const std::uint8_t> datagram) const {
    const ssize_t sent = ::sendto(fd_, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<const sockaddr*>(&peer.storage), peer.length);
    if (sent != static_cast<ssize_t>(datagram.size())) {
        throw systemError("sendto " + peer.host() + " port " + std::to_string(peer.port()));
    }
}

std::optional<Datagram> Socket::receive(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Datagram d;
    d.bytes.resize(proto::kMaxDatagramSize);
    d.from.length = sizeof d.from.storage;
    const ssize_t n = ::recvfrom(fd_, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&d.from.storage), &d.from.length);
    if (n < 0) return std::nullopt;
    d.bytes.resize(static_cast<std::size_t>(n));
    return d;
}

}  // namespace udp
