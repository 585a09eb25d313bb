// The listening socket for IPv4 and IPv6 and answers sent from the address a
// datagram was sent to. Each test opens its own listener on a port the kernel
// picks, never port 1700, and talks to it over loopback only.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/datagram_receiver.h"
#include "link/network.h"
#include "udp_socket.h"

namespace {

// "address port" of a socket address; an IPv4-mapped IPv6 address as IPv4.
std::string textOf(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + " " + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return std::string(text) + " " + std::to_string(ntohs(v6.sin6_port));
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    return address.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A gateway on loopback of `target`'s family (127.0.0.1 or ::1, own port).
class Gateway {
public:
    explicit Gateway(const std::string& target)
        : socket_(udp::Address::loopback(udp::Address::parse(target, 0)->family(), 0)),
          own(textOf(socket_.local().storage)) {}

    void send(std::string_view bytes, const std::string& target, std::uint16_t port) const {
        socket_.sendTo(*udp::Address::parse(target, port),
                       std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    // The next datagram and "address port" of its sender.
    std::optional<std::pair<std::string, std::string>> receive() const {
        const std::optional<udp::Datagram> d = socket_.receive(std::chrono::seconds(5));
        if (!d) return std::nullopt;
        return std::make_pair(std::string(d->bytes.begin(), d->bytes.end()), textOf(d->from.storage));
    }

private:
    udp::Socket socket_;

public:
    const std::string own;  // "address port" of this gateway
};

// Sends "ping" from a gateway to `target`, answers it with "pong" through
// the receiver and sendToPeer, and checks what the gateway gets back.
void expectAnswerFrom(int listener, const std::string& target) {
    SCOPED_TRACE(target);
    const std::uint16_t port = boundPort(listener);
    Gateway gateway(target);
    gateway.send("ping", target, port);

    DatagramReceiver receiver(listener);
    std::vector<std::string> senders;
    receiver.receive(true, 1, [&](std::string_view datagram, const UdpPeer& from) {
        EXPECT_EQ(datagram, "ping");
        senders.push_back(textOf(from.address));
        EXPECT_EQ(sendToPeer(listener, "pong", 4, from), 4) << std::strerror(errno);
    });
    ASSERT_EQ(senders, std::vector<std::string>{gateway.own});

    const auto answer = gateway.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->first, "pong");
    // From the address and port the gateway sent to, not from whatever
    // address the routing would pick for the way back.
    EXPECT_EQ(answer->second, target + " " + std::to_string(port));
}

TEST(UdpListener, DualStackSocketAnswersIpv4AndIpv6FromTheAddressSentTo) {
    const int listener = openUdpListener(0);
    ASSERT_GE(listener, 0);
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    EXPECT_EQ(bound.ss_family, AF_INET6) << "this host has IPv6 on loopback, so the listener must be dual-stack";
    for (const std::string target : {"127.0.0.1", "127.0.0.2", "127.3.4.5", "::1"}) expectAnswerFrom(listener, target);
    close(listener);
}

TEST(UdpListener, Ipv4SocketAnswersFromTheAddressSentTo) {
    const int listener = openUdpListener(0, AF_INET);
    ASSERT_GE(listener, 0);
    for (const std::string target : {"127.0.0.1", "127.0.0.2"}) expectAnswerFrom(listener, target);
    close(listener);
}

// A local address that is gone from the host (here one that never was) is
// not a source the kernel sends from: the answer still goes out, from the
// address the routing picks.
TEST(UdpListener, AnswerGoesOutWhenTheLocalAddressIsGone) {
    for (const int family : {AF_INET6, AF_INET}) {
        SCOPED_TRACE(family);
        const int listener = openUdpListener(0, family);
        ASSERT_GE(listener, 0);
        Gateway gateway("127.0.0.1");
        UdpPeer peer;
        const std::string own = gateway.own.substr(0, gateway.own.find(' '));
        const auto ownPort = static_cast<std::uint16_t>(std::stoi(gateway.own.substr(gateway.own.find(' ') + 1)));
        const udp::Address address = *udp::Address::parse(family == AF_INET ? own : "::ffff:" + own, ownPort);
        peer.address = address.storage;
        peer.addressLength = address.length;
        peer.hasLocal4 = true;
        ASSERT_EQ(inet_pton(AF_INET, "192.0.2.1", &peer.local4.ipi_spec_dst), 1);  // documentation range
        ASSERT_EQ(sendToPeer(listener, "pong", 4, peer), 4) << std::strerror(errno);
        const auto answer = gateway.receive();
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->first, "pong");
        EXPECT_EQ(answer->second, "127.0.0.1 " + std::to_string(boundPort(listener)));
        close(listener);
    }
}

// A port someone else holds is an error, not a reason to fall back to IPv4.
TEST(UdpListener, TakenPortFailsWithTheBindMessage) {
    const int taken = openUdpListener(0, AF_INET);
    ASSERT_GE(taken, 0);
    const std::uint16_t port = boundPort(taken);
    testing::internal::CaptureStderr();
    const int second = openUdpListener(port);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error binding socket to port " + std::to_string(port) + ".\n");
    EXPECT_EQ(second, -1);
    close(taken);
}

// A listener on one address hears datagrams to that address only, and
// answers from it.
TEST(UdpListener, ListenerOnOneAddressHearsThatAddressOnly) {
    for (const std::string address : {"127.0.0.2", "::1"}) {
        SCOPED_TRACE(address);
        const int listener = openUdpListener(address, 0);
        ASSERT_GE(listener, 0);
        const std::uint16_t port = boundPort(listener);
        // Sent to another address of the same port first: never received.
        const std::string other = address == "::1" ? "127.0.0.1" : "127.0.0.3";
        Gateway stranger(other);
        stranger.send("stray", other, port);
        expectAnswerFrom(listener, address);
        pollfd pending{listener, POLLIN, 0};
        EXPECT_EQ(poll(&pending, 1, 100), 0) << "a datagram to " << other << " reached the listener";
        close(listener);
    }
}

TEST(UdpListener, ListenerOnOneAddressNamesItWhenItCannotBind) {
    const int taken = openUdpListener("127.0.0.1", 0);
    ASSERT_GE(taken, 0);
    const std::uint16_t port = boundPort(taken);
    const struct {
        std::string address;
        std::string message;
    } cases[] = {
        {"127.0.0.1", "Error binding socket to port " + std::to_string(port) + " on 127.0.0.1: Address already in use.\n"},
        // An address of no interface of the host (a documentation address).
        {"192.0.2.1", "Error binding socket to port " + std::to_string(port) + " on 192.0.2.1: Cannot assign requested address.\n"},
        {"localhost", "Error binding socket to port " + std::to_string(port) + " on localhost: not a numeric address.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        testing::internal::CaptureStderr();
        const int second = openUdpListener(c.address, port);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(second, -1);
    }
    close(taken);
}

}  // namespace
