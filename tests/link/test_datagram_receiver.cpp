// Batched receive on a loopback socket: datagrams come in arrival order with
// their sender, whole, and the kernel's drops are counted.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "link/datagram_receiver.h"
#include "udp_socket.h"

namespace {

// A UDP socket bound to an ephemeral port on 127.0.0.1, closed at the end.
struct LoopbackSocket {
    void sendTo(const LoopbackSocket& to, const std::string& bytes) const {
        socket.sendTo(to.socket.local(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }
    int fd() const { return socket.fd(); }
    std::uint16_t port() const { return socket.local().port(); }
    udp::Socket socket{udp::Address::loopback(AF_INET, 0)};
};

// Receives until `want` datagrams have come or a wait of the receiver's
// longest (DatagramReceiver::kMaxWait) brings none: a datagram lost on the
// way ends the loop instead of hanging the test.
template <class Handler>
std::size_t receiveUpTo(DatagramReceiver& receiver, std::size_t want, Handler handler) {
    std::size_t received = 0;
    while (received < want) {
        const std::size_t n = receiver.receive(true, want - received, handler);
        if (n == 0) break;
        received += n;
    }
    return received;
}

TEST(DatagramReceiver, HandsOnEveryWaitingDatagramInOrderWithItsSender) {
    LoopbackSocket listener;
    LoopbackSocket gateway;
    DatagramReceiver receiver(listener.fd());
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        // Sizes from empty to a full datagram, the largest first among them.
        sent.push_back(i == 3 ? std::string(65507, 'x') : std::string(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
        gateway.sendTo(listener, sent.back());
    }
    std::vector<std::string> got;
    std::vector<in_port_t> ports;
    receiveUpTo(receiver, sent.size(), [&](std::string_view d, const UdpPeer& from) {
        got.emplace_back(d);
        ASSERT_EQ(from.address.ss_family, AF_INET);
        ports.push_back(ntohs(reinterpret_cast<const sockaddr_in&>(from.address).sin_port));
    });
    EXPECT_EQ(got, sent);
    for (const in_port_t port : ports) EXPECT_EQ(port, gateway.port());
    EXPECT_EQ(receiver.kernelDrops(), 0U);
    // Nothing waiting: a receive that does not wait returns at once.
    EXPECT_EQ(receiver.receive(false, 1000, [](std::string_view, const UdpPeer&) {}), 0U);
}

TEST(DatagramReceiver, CountsWhatTheKernelDroppedForWantOfBuffer) {
    LoopbackSocket listener;
    LoopbackSocket gateway;
    const int small = 4096;  // the kernel's minimum: a few datagrams
    ::setsockopt(listener.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    DatagramReceiver receiver(listener.fd());
    for (int i = 0; i < 200; ++i) gateway.sendTo(listener, std::string(500, 'd'));
    std::size_t received = 0;
    while (receiver.receive(false, 1000, [&](std::string_view, const UdpPeer&) { ++received; }) > 0) {
    }
    ASSERT_GT(received, 0U);
    // The count comes with the first datagram queued after the drops.
    gateway.sendTo(listener, "after");
    ASSERT_EQ(receiveUpTo(receiver, 1, [&](std::string_view, const UdpPeer&) { ++received; }), 1U);
    EXPECT_EQ(received - 1 + receiver.kernelDrops(), 200U);
}

}  // namespace
