// Batched receive on a loopback socket: datagrams come in arrival order with
// their sender, whole, and the kernel's drops are counted.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "link/datagram_receiver.h"

namespace {

// A UDP socket bound to an ephemeral port on 127.0.0.1, closed at the end.
struct LoopbackSocket {
    LoopbackSocket() {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &n);
    }
    ~LoopbackSocket() { ::close(fd); }
    void sendTo(const LoopbackSocket& to, const std::string& bytes) const {
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address);
    }
    int fd = -1;
    sockaddr_in address{};
};

TEST(DatagramReceiver, HandsOnEveryWaitingDatagramInOrderWithItsSender) {
    LoopbackSocket listener;
    LoopbackSocket gateway;
    DatagramReceiver receiver(listener.fd);
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        // Sizes from empty to a full datagram, the largest first among them.
        sent.push_back(i == 3 ? std::string(65507, 'x') : std::string(static_cast<std::size_t>(i), static_cast<char>('a' + i % 26)));
        gateway.sendTo(listener, sent.back());
    }
    std::vector<std::string> got;
    std::vector<in_port_t> ports;
    while (got.size() < sent.size()) {
        const std::size_t n = receiver.receive(true, 1000, [&](std::string_view d, const UdpPeer& from) {
            got.emplace_back(d);
            ASSERT_EQ(from.address.ss_family, AF_INET);
            ports.push_back(reinterpret_cast<const sockaddr_in&>(from.address).sin_port);
        });
        ASSERT_GT(n, 0U);
    }
    EXPECT_EQ(got, sent);
    for (const in_port_t port : ports) EXPECT_EQ(port, gateway.address.sin_port);
    EXPECT_EQ(receiver.kernelDrops(), 0U);
    // Nothing waiting: a receive that does not wait returns at once.
    EXPECT_EQ(receiver.receive(false, 1000, [](std::string_view, const UdpPeer&) {}), 0U);
}

TEST(DatagramReceiver, CountsWhatTheKernelDroppedForWantOfBuffer) {
    LoopbackSocket listener;
    LoopbackSocket gateway;
    const int small = 4096;  // the kernel's minimum: a few datagrams
    ::setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    DatagramReceiver receiver(listener.fd);
    for (int i = 0; i < 200; ++i) gateway.sendTo(listener, std::string(500, 'd'));
    std::size_t received = 0;
    while (receiver.receive(false, 1000, [&](std::string_view, const UdpPeer&) { ++received; }) > 0) {
    }
    ASSERT_GT(received, 0U);
    // The count comes with the first datagram queued after the drops.
    gateway.sendTo(listener, "after");
    while (receiver.receive(true, 1000, [&](std::string_view, const UdpPeer&) { ++received; }) == 0) {
    }
    EXPECT_EQ(received - 1 + receiver.kernelDrops(), 200U);
}

}  // namespace
