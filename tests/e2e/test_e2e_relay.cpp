// Relay mode end to end: the real program between gateways and a network
// server played by the test, all on loopback, with a real MariaDB. Each test
// holds the UDP port 1700 lock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "link/protocol.h"
#include "udp_endpoint.h"

namespace {

using namespace e2e;
using testudp::UdpEndpoint;

constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
constexpr Eui kGatewayA{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
constexpr Eui kGatewayB{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
// How long a test watches for a datagram that must not come.
constexpr Duration kNothing = 500ms;

using Rows = std::vector<std::vector<std::string>>;

Bytes uplink(const Eui& eui, std::uint32_t devAddr, std::uint16_t fcnt, std::uint16_t token = 0x4321) {
    DataFrame frame;
    frame.devAddr = devAddr;
    frame.fcnt = fcnt;
    frame.payload = {0x01, 0x02, 0xAB};
    return pushData(eui, {rxpk(dataFrame(frame))}, token);
}

Bytes pullResp(std::uint16_t token) {
    return wire::pullResp(token, wire::txpkJson(Bytes{0x60, 0x34, 0x12, 0x0B, 0x26, 0x00, 0x01, 0x00}));
}

std::string relaySection(const std::string& host, const std::string& port) {
    return "\n[Relay]\nhost=" + host + "\nport=" + port + "\n";
}

class RelayMode : public testing::Test {
protected:
    // Starts the program relaying to 127.0.0.1:`upstreamPort`; returns once it listens.
    void start(std::uint16_t upstreamPort, int loglevel = 2) {
        dir.writeConfig(configText(ConfigSettings::forDatabase(db.settings(), db.name(), loglevel)) +
                        relaySection("127.0.0.1", std::to_string(upstreamPort)));
        program.emplace(dir.path());
        if (!program->waitForStdout(kReady)) throw std::runtime_error("the program did not start" + program->describe());
    }

    // `gateway` sends `datagram` to the program; the network server receives
    // it unchanged. Returns the port it came from.
    std::uint16_t passUp(const UdpEndpoint& gateway, const Bytes& datagram, const UdpEndpoint& upstream) {
        gateway.sendTo(kGatewayPort, datagram);
        const auto received = upstream.receive(kAnswerTimeout);
        if (!received) throw std::runtime_error("not passed on to the network server" + program->describe());
        EXPECT_EQ(received->bytes, datagram);
        return received->port;
    }

    // Waits until the device's row holds `fcnt`; returns its columns.
    Rows storedRow(std::uint32_t devAddr, const std::string& fcnt) {
        const std::string query = "SELECT device_addr, network, fcnt, packet_counter, dir, rssi, snr, gateway_eui, "
                                  "payload FROM devicelog WHERE device_addr = '" +
                                  devAddrText(devAddr) + "'";
        return pollUntil([&] { return db.rows(query); },
                         [&](const Rows& r) { return r.size() == 1 && r[0][2] == fcnt; });
    }

    UdpPortLock lock;
    TestDatabase db{"qm_relay"};
    WorkDir dir;
    std::optional<ChildProcess> program;
};

TEST_F(RelayMode, GatewaysAndTheNetworkServerTalkThroughItAndUplinksAreStored) {
    UdpEndpoint upstream;
    start(upstream.port(), 3);
    EXPECT_TRUE(program->waitForStdout("Relay mode: every datagram is passed on to the network server 127.0.0.1:" +
                                           std::to_string(upstream.port()) +
                                           " ([Relay] host 127.0.0.1), which answers the gateways.\n",
                                       0ms))
        << program->describe();
    UdpEndpoint gatewayA;
    UdpEndpoint gatewayB;
    const std::vector<Bytes> fromA = {
        uplink(kGatewayA, 0x260B1234, 513),
        pullData(kGatewayA, 0x1111),
        header(2, 0x2222, proto::kTxAck, kGatewayA),
        header(2, 0x3333, 0x7F, kGatewayA),  // an identifier the protocol does not know
        Bytes{2, 0x44},
    };
    const std::vector<Bytes> fromB = {pullData(kGatewayB, 0x5555), uplink(kGatewayB, 0x260B9999, 7, 0x6666)};
    std::vector<std::uint16_t> portsA;
    std::vector<std::uint16_t> portsB;
    for (const Bytes& d : fromA) portsA.push_back(passUp(gatewayA, d, upstream));
    for (const Bytes& d : fromB) portsB.push_back(passUp(gatewayB, d, upstream));
    // One source port per gateway, as if each talked to the server itself.
    EXPECT_EQ(portsA, std::vector<std::uint16_t>(fromA.size(), portsA[0]));
    EXPECT_EQ(portsB, std::vector<std::uint16_t>(fromB.size(), portsB[0]));
    EXPECT_NE(portsA[0], portsB[0]);
    EXPECT_NE(portsA[0], kGatewayPort);

    // The server's answers reach their gateway unchanged, from port 1700, and
    // they are the only answers: the program sends none of its own.
    const struct {
        std::uint16_t port;
        const UdpEndpoint* gateway;
        Bytes answer;
    } answers[] = {
        {portsA[0], &gatewayA, wire::ackFor(fromA[0])},
        {portsA[0], &gatewayA, wire::ackFor(fromA[1])},
        {portsB[0], &gatewayB, wire::ackFor(fromB[0])},
        {portsB[0], &gatewayB, pullResp(0x2222)},
        {portsB[0], &gatewayB, wire::ackFor(fromB[1])},
    };
    for (const auto& a : answers) {
        upstream.sendTo(a.port, a.answer);
        const auto received = a.gateway->receive(kAnswerTimeout);
        ASSERT_TRUE(received.has_value()) << "not passed back" << program->describe();
        EXPECT_EQ(received->bytes, a.answer);
        EXPECT_EQ(received->port, kGatewayPort);
    }
    EXPECT_FALSE(gatewayA.receive(kNothing).has_value());
    EXPECT_FALSE(gatewayB.receive(0ms).has_value());

    // Stored as without the relay.
    EXPECT_EQ(storedRow(0x260B1234, "513"), (Rows{{"260b1234", "The Things Network", "513", "1", "up", "-57", "9.5",
                                                   hexText(kGatewayA), "0102ab"}}));
    EXPECT_EQ(storedRow(0x260B9999, "7"), (Rows{{"260b9999", "The Things Network", "7", "1", "up", "-57", "9.5",
                                                 hexText(kGatewayB), "0102ab"}}));
    const std::string out = program->stdoutText();
    EXPECT_EQ(countOccurrences(out, "' received.\n"), 2U) << out;
    EXPECT_EQ(countOccurrences(out, "ACK sent"), 0U) << out;
    EXPECT_EQ(countOccurrences(out, "-> Relayed "), fromA.size() + fromB.size()) << out;
    EXPECT_EQ(countOccurrences(out, " bytes from the network server to gateway 127.0.0.1:"), std::size(answers)) << out;

    program->stop();
    EXPECT_NE(program->stdoutText().find("Relay stopped: 7 datagrams passed on to the network server, 5 back to "
                                         "gateways, 0 dropped (not from the network server), 0 failed in all; 2 "
                                         "gateways had an upstream socket.\n"),
              std::string::npos)
        << program->describe();
}

TEST_F(RelayMode, WithoutAnswersFromTheNetworkServerTheGatewayGetsNoneAndUplinksAreStillStored) {
    struct Case {
        const char* what;
        bool listening;  // a server that receives and never answers, or none at all
    };
    for (const Case c : {Case{"silent server", true}, Case{"nobody on the port", false}}) {
        SCOPED_TRACE(c.what);
        std::optional<UdpEndpoint> upstream(std::in_place);
        const std::uint16_t port = upstream->port();
        if (!c.listening) upstream.reset();
        start(port);
        UdpEndpoint gateway;
        const std::uint16_t fcnt = c.listening ? 1 : 2;
        const std::vector<Bytes> sent = {uplink(kGatewayA, 0x260B0001, fcnt), pullData(kGatewayA)};
        for (const Bytes& d : sent) {
            if (upstream) {
                passUp(gateway, d, *upstream);
            } else {
                gateway.sendTo(kGatewayPort, d);
            }
        }
        EXPECT_FALSE(gateway.receive(kNothing).has_value());
        const Rows row = storedRow(0x260B0001, std::to_string(fcnt));
        ASSERT_EQ(row.size(), 1U) << program->describe();
        EXPECT_EQ(row[0][3], std::to_string(fcnt));  // packet_counter: one per frame counter
        EXPECT_TRUE(program->running()) << program->describe();
        program->stop();
    }
}

TEST_F(RelayMode, DatagramsToAGatewaysSocketFromAnyoneButTheNetworkServerAreDroppedAndCounted) {
    UdpEndpoint upstream;
    start(upstream.port(), 3);
    UdpEndpoint gateway;
    const Bytes pull = pullData(kGatewayA, 0x7777);
    const std::uint16_t port = passUp(gateway, pull, upstream);

    // A stranger on the server's address (another port) sends a downlink of
    // its own to the gateway's socket.
    UdpEndpoint stranger;
    stranger.sendTo(port, pullResp(0x0BAD));
    EXPECT_FALSE(gateway.receive(kNothing).has_value());
    EXPECT_TRUE(program->waitForStdout("Relay: dropped " + std::to_string(pullResp(0x0BAD).size()) +
                                       " bytes from 127.0.0.1:" + std::to_string(stranger.port()) +
                                       " to the upstream socket of gateway 127.0.0.1:" +
                                       std::to_string(gateway.port()) + ": not the network server\n"))
        << program->describe();

    upstream.sendTo(port, wire::ackFor(pull));
    const auto answer = gateway.receive(kAnswerTimeout);
    ASSERT_TRUE(answer.has_value()) << program->describe();
    EXPECT_EQ(answer->bytes, wire::ackFor(pull));

    program->stop();
    EXPECT_NE(program->stdoutText().find("Relay stopped: 1 datagrams passed on to the network server, 1 back to "
                                         "gateways, 1 dropped (not from the network server), 0 failed in all; 1 "
                                         "gateways had an upstream socket.\n"),
              std::string::npos)
        << program->describe();
}

TEST_F(RelayMode, BadRelaySettingsEndTheStartUp) {
    const std::string base = configText(ConfigSettings::forDatabase(db.settings(), db.name(), 2));
    struct Case {
        const char* what;
        std::string relay;
        std::string out;
        std::string err;
    };
    const std::vector<Case> cases = {
        {"host that does not resolve", relaySection("no-such-host.invalid", "1700"), "",
         "Initialization error: [Relay] host 'no-such-host.invalid' does not resolve: "},
        {"port 0", relaySection("127.0.0.1", "0"),
         "Port out of range (1 to 65535) for key: [Relay] port with value: 0\n",
         "Initialization error: Port value out of range (1 to 65535) for key: port\n"},
        {"port 65536", relaySection("127.0.0.1", "65536"),
         "Port out of range (1 to 65535) for key: [Relay] port with value: 65536\n",
         "Initialization error: Port value out of range (1 to 65535) for key: port\n"},
        {"port not a number", relaySection("127.0.0.1", "udp"),
         "Invalid integer format for key: [Relay] port with value: udp\n",
         "Initialization error: Invalid integer value for key: port\n"},
        {"host missing", "\n[Relay]\nport=1700\n", "Key not found: host\n",
         "Initialization error: Missing or empty value for key: host\n"},
        {"host empty", relaySection("", "1700"), "", "Initialization error: Missing or empty value for key: host\n"},
        {"port missing", "\n[Relay]\nhost=127.0.0.1\n", "Key not found: port\nKey not found or empty value for: [Relay] port\n",
         "Initialization error: Missing or empty value for key: port\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.writeConfig(base + c.relay);
        ChildProcess child(dir.path());
        const auto status = child.waitForExit(60s);
        ASSERT_TRUE(status.has_value()) << child.describe();
        EXPECT_EQ(*status, 1);
        EXPECT_EQ(child.stdoutText(), c.out);
        EXPECT_EQ(child.stderrText().rfind(c.err, 0), 0U) << child.stderrText();
    }
}

}  // namespace
