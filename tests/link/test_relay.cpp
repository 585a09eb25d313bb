// Relay mode without the program: the relay thread between a listening socket,
// gateways and a network server, all on loopback; the test takes the copies
// for decoding as the receive thread does. Run under ThreadSanitizer by the
// test command (label unit).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "link/relay.h"
#include "link/relay_target.h"
#include "udp_endpoint.h"
#include "wire.h"

namespace {

using namespace std::chrono_literals;
using testudp::Bytes;
using testudp::UdpEndpoint;

constexpr std::uint64_t kEuiA = 0xB827EBFFFE510001ULL;
constexpr std::uint64_t kEuiB = 0xB827EBFFFE510002ULL;

// Long enough for loopback under ThreadSanitizer; waits for what must come
// end as soon as it comes.
constexpr auto kArrives = 5s;
// How long the tests watch for something that must not come.
constexpr auto kNothing = 300ms;

Bytes uplinkDatagram(std::uint16_t token, std::uint64_t eui) {
    wire::DataFrame frame;
    frame.payload = {1, 2, 3};
    const std::vector<wire::RxpkEntry> entries{wire::rxpk(wire::dataFrame(frame))};
    return wire::pushData(token, eui, entries);
}

class Relay : public testing::Test {
protected:
    // The relay to `upstream`, with `options`.
    void startRelay(const UdpEndpoint& upstream, GatewayRelay::Options options = {}) {
        const std::string host = upstream.length() == sizeof(sockaddr_in6) ? "::1" : "127.0.0.1";
        relay.emplace(listening.fd(), resolveRelayTarget(host, upstream.port()), options);
        relay->start();
    }

    // `gateway` sends `datagram` to the listening socket.
    void send(const UdpEndpoint& gateway, const Bytes& datagram) { gateway.sendTo(listening.port(), datagram); }

    // The datagrams handed over for decoding, until `count` are there or
    // nothing more comes.
    std::vector<Bytes> takeForDecoding(std::size_t count) {
        std::vector<Bytes> taken;
        std::vector<RelayedDatagram> batch;
        while (taken.size() < count) {
            relay->takeReceived(batch, 100, kArrives);
            if (batch.empty()) break;
            for (const RelayedDatagram& d : batch) taken.emplace_back(d.bytes.begin(), d.bytes.end());
        }
        return taken;
    }

    UdpEndpoint listening;  // plays UDP port 1700
    std::optional<GatewayRelay> relay;
};

TEST_F(Relay, EveryDatagramPassesUnchangedBothWaysWithOneUpstreamPortPerGateway) {
    Bytes big(60000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const std::vector<Bytes> uplinks = {
        uplinkDatagram(0x1111, kEuiA),
        wire::pullData(0x2222, kEuiA),
        wire::txAck(0x3333, kEuiA, R"({"txpk_ack":{"error":"NONE"}})"),
        wire::header(0x4444, 0x7F, kEuiA),  // an identifier the protocol does not know
        Bytes{2},
        Bytes{},
        big,
    };
    const Bytes pullResp = wire::pullResp(0x3333, wire::txpkJson(Bytes{0x60, 1, 2, 3, 4, 0, 1, 0}));

    for (const int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4 network server" : "IPv6 network server");
        UdpEndpoint upstream(family);
        startRelay(upstream);
        UdpEndpoint gatewayA;
        UdpEndpoint gatewayB;
        std::map<const UdpEndpoint*, std::set<std::uint16_t>> upstreamPorts;
        for (const Bytes& sent : uplinks) {
            for (const UdpEndpoint* gateway : {&gatewayA, &gatewayB}) {
                send(*gateway, sent);
                const auto received = upstream.receive(kArrives);
                ASSERT_TRUE(received.has_value()) << sent.size() << " bytes not passed on";
                EXPECT_EQ(received->bytes, sent);
                upstreamPorts[gateway].insert(received->port);
            }
        }
        // Each datagram that names its gateway (PUSH_DATA, PULL_DATA,
        // TX_ACK) is also handed over for decoding, in arrival order.
        std::vector<Bytes> decodable;
        for (const Bytes& sent : uplinks) {
            if (sent.size() >= proto::kHeaderSize && proto::fromGateway(sent[proto::kOffIdentifier])) {
                decodable.insert(decodable.end(), {sent, sent});
            }
        }
        ASSERT_EQ(decodable.size(), 6U);
        EXPECT_EQ(takeForDecoding(decodable.size()), decodable);
        ASSERT_EQ(upstreamPorts[&gatewayA].size(), 1U);
        ASSERT_EQ(upstreamPorts[&gatewayB].size(), 1U);
        const std::uint16_t portA = *upstreamPorts[&gatewayA].begin();
        const std::uint16_t portB = *upstreamPorts[&gatewayB].begin();
        EXPECT_NE(portA, portB);
        EXPECT_NE(portA, listening.port());

        // The server's answers reach the gateway whose socket they were sent
        // to, from the listening socket.
        const std::vector<std::pair<std::uint16_t, const UdpEndpoint*>> routes = {
            {portA, &gatewayA}, {portB, &gatewayB}, {portA, &gatewayA}};
        for (const Bytes& answer : {wire::ackFor(uplinks[0]), wire::ackFor(uplinks[1]), pullResp}) {
            for (const auto& [port, gateway] : routes) {
                upstream.sendTo(port, answer);
                const auto received = gateway->receive(kArrives);
                ASSERT_TRUE(received.has_value()) << "answer not passed back";
                EXPECT_EQ(received->bytes, answer);
                EXPECT_EQ(received->port, listening.port());
            }
        }
        EXPECT_FALSE(gatewayA.receive(kNothing).has_value());
        EXPECT_FALSE(gatewayB.receive(0ms).has_value());

        relay->stop();
        EXPECT_EQ(relay->totals().up, 2 * uplinks.size());
        EXPECT_EQ(relay->totals().down, 9U);
        EXPECT_EQ(relay->totals().dropped, 0U);
        EXPECT_EQ(relay->totals().failed, 0U);
        EXPECT_EQ(relay->totals().opened, 2U);
        relay.reset();
    }
}

TEST_F(Relay, DatagramsFromAnyoneButTheNetworkServerAreDroppedAndCounted) {
    UdpEndpoint upstream;
    startRelay(upstream);
    UdpEndpoint gateway;
    send(gateway, wire::pullData(0x1234, kEuiA));
    const auto pull = upstream.receive(kArrives);
    ASSERT_TRUE(pull.has_value());

    // Same address as the server, another port; and the gateway itself.
    UdpEndpoint stranger;
    const Bytes forged = wire::pullResp(0x9999, wire::txpkJson(Bytes{0x60, 9, 9, 9, 9}));
    stranger.sendTo(pull->port, forged);
    gateway.sendTo(pull->port, forged);
    EXPECT_FALSE(gateway.receive(kNothing).has_value());

    const Bytes ack = wire::ackFor(pull->bytes);
    upstream.sendTo(pull->port, ack);
    const auto answer = gateway.receive(kArrives);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes, ack);

    relay->stop();
    EXPECT_EQ(relay->totals().dropped, 2U);
    EXPECT_EQ(relay->totals().down, 1U);
    EXPECT_EQ(relay->totals().up, 1U);
}

TEST_F(Relay, ASilentGatewaysSocketIsClosedAndATalkingOnesIsKept) {
    UdpEndpoint upstream;
    GatewayRelay::Options options;
    // Ten keep-alives per idle timeout: one delayed by a loaded machine
    // still comes in time.
    options.idleTimeout = 1s;
    startRelay(upstream, options);
    UdpEndpoint talking;
    UdpEndpoint silent;
    send(silent, wire::pullData(1, kEuiB));
    const auto first = upstream.receive(kArrives);
    ASSERT_TRUE(first.has_value());

    // Keep-alives every 100 ms for two and a half idle timeouts.
    std::set<std::uint16_t> talkingPorts;
    for (int i = 0; i < 25; ++i) {
        send(talking, wire::pullData(static_cast<std::uint16_t>(100 + i), kEuiA));
        const auto received = upstream.receive(kArrives);
        ASSERT_TRUE(received.has_value());
        talkingPorts.insert(received->port);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(talkingPorts.size(), 1U);

    // The silent gateway's socket is gone: nothing sent to it arrives.
    upstream.sendTo(first->port, wire::ackFor(first->bytes));
    EXPECT_FALSE(silent.receive(kNothing).has_value());
    // It talks again: a new socket, and the answers reach it.
    send(silent, wire::pullData(2, kEuiB));
    const auto again = upstream.receive(kArrives);
    ASSERT_TRUE(again.has_value());
    upstream.sendTo(again->port, wire::ackFor(again->bytes));
    const auto answer = silent.receive(kArrives);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->bytes, wire::ackFor(again->bytes));

    relay->stop();
    EXPECT_EQ(relay->totals().opened, 3U);
    EXPECT_EQ(relay->totals().closed, 1U);
}

// Whether the server's answer to the upstream socket `port` reaches `gateway`.
bool answerReaches(const UdpEndpoint& upstream, std::uint16_t port, const UdpEndpoint& gateway) {
    const Bytes ack = wire::ackFor(wire::pullData(0x4242, kEuiA));
    upstream.sendTo(port, ack);
    const auto received = gateway.receive(kNothing);
    return received.has_value() && received->bytes == ack;
}

TEST_F(Relay, AFullTableClosesTheSocketOfTheGatewayHeardLeastRecently) {
    UdpEndpoint upstream;
    GatewayRelay::Options options;
    options.maxGateways = 3;
    startRelay(upstream, options);
    UdpEndpoint a, b, c, d;
    std::map<const UdpEndpoint*, std::uint16_t> port;
    const auto pull = [&](const UdpEndpoint& gateway) {
        send(gateway, wire::pullData(1, kEuiA));
        const auto received = upstream.receive(kArrives);
        if (!received) return false;
        port[&gateway] = received->port;
        return true;
    };
    ASSERT_TRUE(pull(a));
    ASSERT_TRUE(pull(b));
    ASSERT_TRUE(pull(c));
    ASSERT_TRUE(pull(a));  // b is now the one heard least recently
    // A new gateway is relayed: b's socket makes room.
    ASSERT_TRUE(pull(d)) << "a new gateway was not relayed";
    EXPECT_FALSE(answerReaches(upstream, port[&b], b));
    for (const UdpEndpoint* kept : {&a, &c, &d}) EXPECT_TRUE(answerReaches(upstream, port[kept], *kept));
    // b comes back with a new socket, in c's place.
    ASSERT_TRUE(pull(b));
    EXPECT_TRUE(answerReaches(upstream, port[&b], b));
    EXPECT_FALSE(answerReaches(upstream, port[&c], c));

    relay->stop();
    EXPECT_EQ(relay->totals().up, 6U);
    EXPECT_EQ(relay->totals().failed, 0U);
    EXPECT_EQ(relay->totals().opened, 5U);
    EXPECT_EQ(relay->totals().evictedTableFull, 2U);
    EXPECT_EQ(relay->totals().evictedAddressFull, 0U);
}

// One host cannot fill the table: a new port of an address at its share
// takes the socket of that address's gateway heard least recently (such as
// the port a NAT has rebound), and other hosts keep theirs.
TEST_F(Relay, ASourceAddressAtItsShareMakesRoomAmongItsOwnGateways) {
    UdpEndpoint upstream;
    GatewayRelay::Options options;
    options.maxGateways = 10;
    options.maxPerAddress = 2;
    startRelay(upstream, options);
    UdpEndpoint first, second, third;  // 127.0.0.1
    UdpEndpoint other("127.0.0.2");
    std::map<const UdpEndpoint*, std::uint16_t> port;
    for (const UdpEndpoint* gateway : {&first, &other, &second, &first, &third}) {
        send(*gateway, wire::pullData(1, kEuiA));
        const auto received = upstream.receive(kArrives);
        ASSERT_TRUE(received.has_value());
        port[gateway] = received->port;
    }
    // second was heard least recently of 127.0.0.1; other longer ago, but
    // it is of another address.
    EXPECT_FALSE(answerReaches(upstream, port[&second], second));
    for (const UdpEndpoint* kept : {&first, &third, &other}) EXPECT_TRUE(answerReaches(upstream, port[kept], *kept));

    relay->stop();
    EXPECT_EQ(relay->totals().evictedAddressFull, 1U);
    EXPECT_EQ(relay->totals().evictedTableFull, 0U);
    EXPECT_EQ(relay->totals().failed, 0U);
}

TEST_F(Relay, RelayingGoesOnWhileDecodingIsBehindAndWhatDecodingMissesIsCounted) {
    UdpEndpoint upstream;
    const auto datagram = [](int i) { return wire::pushDataJson(static_cast<std::uint16_t>(i), kEuiA, "{}"); };
    GatewayRelay::Options options;
    // The bound is in bytes: room for ten of these.
    options.decodeBytes = 10 * (datagram(0).size() + sizeof(RelayedDatagram));
    startRelay(upstream, options);
    UdpEndpoint gateway;
    constexpr int kDatagrams = 300;
    for (int i = 0; i < kDatagrams; ++i) send(gateway, datagram(i));
    // Nothing is taken for decoding meanwhile: all pass on, in order.
    for (int i = 0; i < kDatagrams; ++i) {
        const auto received = upstream.receive(kArrives);
        ASSERT_TRUE(received.has_value()) << i;
        ASSERT_EQ(wire::ackToken(std::string_view(reinterpret_cast<const char*>(received->bytes.data()),
                                                  received->bytes.size())),
                  i);
    }
    // The copies of a turn are handed over after its datagrams are passed
    // on: once the relay has stopped, the queue holds all it will.
    relay->stop();
    std::vector<RelayedDatagram> rest;
    relay->takeReceived(rest, 100, 0ms);
    ASSERT_EQ(rest.size(), 10U);
    EXPECT_EQ(Bytes(rest.front().bytes.begin(), rest.front().bytes.end()), datagram(0));
    EXPECT_EQ(relay->totals().up, static_cast<std::uint64_t>(kDatagrams));
    EXPECT_EQ(relay->totals().undecoded, static_cast<std::uint64_t>(kDatagrams) - 10);
    EXPECT_EQ(relay->totals().failed, 0U);
}

TEST_F(Relay, CountsLineOnlyForIntervalsWithTraffic) {
    UdpEndpoint upstream;
    GatewayRelay::Options options;
    options.reportInterval = 100ms;
    testing::internal::CaptureStdout();
    startRelay(upstream, options);
    UdpEndpoint gateway;
    send(gateway, wire::pullData(1, kEuiA));
    send(gateway, wire::pullData(2, kEuiA));
    const auto received = upstream.receive(kArrives);
    std::this_thread::sleep_for(500ms);
    relay->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(received.has_value());
    // The two datagrams may fall into one interval or two; the intervals
    // after them, with nothing relayed, write nothing.
    const std::regex counts(
        "Relay: (\\d) datagrams passed on to the network server, 0 back to gateways, 0 dropped \\(not from the "
        "network server\\), 0 failed in the last \\d+ s; 1 gateways\\.\n");
    int lines = 0;
    int up = 0;
    for (auto it = std::sregex_iterator(out.begin(), out.end(), counts); it != std::sregex_iterator(); ++it) {
        ++lines;
        up += std::stoi((*it)[1]);
    }
    EXPECT_EQ(up, 2) << out;
    EXPECT_LE(lines, 2) << out;
    EXPECT_NE(out.find("Relay stopped: 2 datagrams passed on to the network server, 0 back to gateways, 0 dropped "
                       "(not from the network server), 0 failed in all; 1 gateways had an upstream socket.\n"),
              std::string::npos)
        << out;
}

// ---------------------------------------------------------------------------
// The network server's address.

TEST(RelayTarget, ResolvesAddressesAndNamesAndRefusesBadOnes) {
    const struct {
        const char* host;
        int port;
        const char* address;  // null: refused with `error`
        const char* error;
    } cases[] = {
        {"127.0.0.1", 1700, "127.0.0.1:1700", nullptr},
        {"localhost", 1, "127.0.0.1:1", nullptr},
        {"::1", 65535, "[::1]:65535", nullptr},
        {"[::1]", 1700, "[::1]:1700", nullptr},
        {"2001:db8::17", 1700, "[2001:db8::17]:1700", nullptr},
        {"127.0.0.1", 0, nullptr, "Port value out of range (1 to 65535) for key: port"},
        {"127.0.0.1", 65536, nullptr, "Port value out of range (1 to 65535) for key: port"},
        {"127.0.0.1", -1700, nullptr, "Port value out of range (1 to 65535) for key: port"},
        {"", 1700, nullptr, "[Relay] host is empty"},
        {"[]", 1700, nullptr, "[Relay] host is empty"},
        {"no-such-host.invalid", 1700, nullptr, "[Relay] host 'no-such-host.invalid' does not resolve: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " port " + std::to_string(c.port));
        if (c.address != nullptr) {
            const RelayTarget target = resolveRelayTarget(c.host, c.port);
            EXPECT_EQ(socketAddressText(target.address), c.address);
            EXPECT_EQ(target.addressLength, target.address.ss_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                                 : sizeof(sockaddr_in));
            continue;
        }
        try {
            resolveRelayTarget(c.host, c.port);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0U) << e.what();
        }
    }
}

TEST(RelayTarget, AddressesAreEqualOnlyInFamilyAddressAndPort) {
    const UdpEndpoint v4;
    const UdpEndpoint v6(AF_INET6);
    const sockaddr_storage a = v4.address(1700);
    sockaddr_storage otherHost = a;
    reinterpret_cast<sockaddr_in*>(&otherHost)->sin_addr.s_addr = htonl(0x7F000002);
    sockaddr_storage mapped{};  // ::ffff:127.0.0.1 port 1700
    auto* m = reinterpret_cast<sockaddr_in6*>(&mapped);
    m->sin6_family = AF_INET6;
    m->sin6_port = htons(1700);
    m->sin6_addr.s6_addr[10] = 0xFF;
    m->sin6_addr.s6_addr[11] = 0xFF;
    m->sin6_addr.s6_addr[12] = 127;
    m->sin6_addr.s6_addr[15] = 1;
    EXPECT_TRUE(sameSocketAddress(a, v4.address(1700)));
    EXPECT_FALSE(sameSocketAddress(a, v4.address(1701)));
    EXPECT_FALSE(sameSocketAddress(a, otherHost));
    EXPECT_FALSE(sameSocketAddress(a, mapped));
    EXPECT_TRUE(sameSocketAddress(v6.address(9), v6.address(9)));
    EXPECT_FALSE(sameSocketAddress(v6.address(9), v6.address(10)));
    EXPECT_EQ(socketAddressText(mapped), "127.0.0.1:1700");
}

}  // namespace
