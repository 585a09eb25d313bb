// The MQTT feed end to end: the real program with [MQTT] and a private
// Mosquitto broker, a subscriber that sees exactly the messages a known mix of
// traffic gives, the retained gateway states, the last will when the program
// is killed, and a broker outage that loses no answer and no row.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "http_client.h"
#include "link/protocol.h"
#include "mqtt_support.h"
#include "prometheus_support.h"
#include "udp_endpoint.h"

namespace {

using namespace e2e;
using mqtt_test::Message;
using mqtt_test::PrivateBroker;
using mqtt_test::Subscriber;
using nlohmann::json;
using testudp::UdpEndpoint;

constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
constexpr Eui kGatewayA{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x00, 0x0A};
constexpr Eui kGatewayB{0x00, 0x80, 0x00, 0x00, 0xA0, 0x00, 0x0B, 0x0B};
const std::string kGatewayAText = "b827ebfffe00000a";
const std::string kGatewayBText = "00800000a0000b0b";

RxpkEntry dataEntry(std::uint32_t devAddr, std::uint16_t fcnt, int stat = 1) {
    DataFrame frame;
    frame.devAddr = devAddr;
    frame.fcnt = fcnt;
    frame.fport = 5;
    frame.payload = {0x01, 0x02};
    RxpkEntry entry = rxpk(dataFrame(frame));
    entry.stat = stat;
    entry.chan = 2;
    entry.rfch = 1;
    return entry;
}

std::string stateOf(const Message& m) { return json::parse(m.payload).value("state", ""); }

class MqttE2e : public testing::Test {
protected:
    void start(const std::string& mqttSection, const std::string& extra = "") {
        dir.writeConfig(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + "\n[MQTT]\nhost=127.0.0.1\nport=" +
                        std::to_string(broker.port()) + "\n" + mqttSection + extra);
        program.emplace(dir.path());
        ASSERT_TRUE(program->waitForStdout(kReady)) << program->describe();
        ASSERT_TRUE(program->waitForStdout("MQTT: connected to 127.0.0.1:" + std::to_string(broker.port())))
            << program->describe();
    }

    void exchange(const GatewaySocket& gateway, const Bytes& datagram) {
        const auto reply = gateway.exchange(datagram, 2s);
        ASSERT_TRUE(reply.has_value()) << "unanswered" << program->describe();
        ASSERT_EQ((*reply)[proto::kOffIdentifier], proto::kPushAck);
    }

    std::string storedUplinks() {
        return db.scalar("SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog");
    }

    UdpPortLock lock;
    TestDatabase db{"qm_mqtt"};
    PrivateBroker broker;
    WorkDir dir;
    std::optional<ChildProcess> program;
};

TEST_F(MqttE2e, KnownTrafficGivesExactlyItsMessagesAndTheWillWhenKilled) {
    Subscriber sub(broker.port(), "site1/#");
    start("topic_prefix=site1\nqos=1\n");
    ASSERT_TRUE(sub.waitForCount("site1/quellmere/state/conn", 1));

    GatewaySocket a;
    GatewaySocket b;
    const RxpkEntry first = dataEntry(0x26000010, 7);
    wire::JoinRequest join;
    join.devEui = 1;
    // Gateway A: two uplinks, a CRC failure and a join request (neither of
    // which is published), then its status; gateway B: one uplink.
    exchange(a, pushData(kGatewayA, {first, dataEntry(0x26000011, 8), dataEntry(0x26000012, 9, proto::kStatCrcFailed),
                                     rxpk(wire::joinRequest(join))}, 0x0101));
    exchange(a, pushDataJson(kGatewayA, R"({"stat":{"time":"2024-05-01 10:00:00 GMT","rxnb":4,"rxok":3,"dwnb":1,"txnb":1}})",
                             0x0102));
    exchange(b, pushData(kGatewayB, {dataEntry(0x26000020, 1)}, 0x0201));
    ASSERT_TRUE(a.exchange(pullData(kGatewayA, 0x0301), 2s).has_value());

    const std::map<std::string, std::size_t> expected{
        {"site1/quellmere/state/conn", 1},
        {"site1/gateway/" + kGatewayAText + "/state/conn", 1},
        {"site1/gateway/" + kGatewayAText + "/event/up", 2},
        {"site1/gateway/" + kGatewayAText + "/event/stats", 1},
        {"site1/gateway/" + kGatewayBText + "/state/conn", 1},
        {"site1/gateway/" + kGatewayBText + "/event/up", 1},
        {"site1/quellmere/uplink", 3},
    };
    for (const auto& [topic, count] : expected) ASSERT_TRUE(sub.waitForCount(topic, count)) << topic;
    std::this_thread::sleep_for(500ms);  // nothing more comes
    std::map<std::string, std::size_t> got;
    for (const Message& m : sub.messages()) ++got[m.topic];
    EXPECT_EQ(got, expected);

    const json up = json::parse(sub.on("site1/gateway/" + kGatewayAText + "/event/up")[0].payload);
    EXPECT_EQ(up["phyPayload"], first.data);
    EXPECT_EQ(up["txInfo"], json::parse(R"({"frequency":868100000,"modulation":{"lora":{"bandwidth":125000,
                                            "spreadingFactor":7,"codeRate":"CR_4_5"}}})"));
    const json& rx = up["rxInfo"];
    EXPECT_EQ(rx["gatewayId"], kGatewayAText);
    EXPECT_EQ(rx["gwTime"], *first.time);
    EXPECT_EQ(rx["rssi"], -57);
    EXPECT_EQ(rx["snr"], 9.5);
    EXPECT_EQ(rx["channel"], 2);
    EXPECT_EQ(rx["rfChain"], 1);
    EXPECT_EQ(rx["context"], "0Vovww==");  // tmst 3512348611
    EXPECT_EQ(rx["crcStatus"], "CRC_OK");
    const json own = json::parse(sub.on("site1/quellmere/uplink")[0].payload);
    EXPECT_EQ(own["devAddr"], "26000010");
    EXPECT_EQ(own["fCnt"], 7);
    EXPECT_EQ(own["fPort"], 5);
    EXPECT_EQ(own["gateway"], kGatewayAText);
    EXPECT_EQ(own["dataRate"], "SF7BW125");
    EXPECT_EQ(own["frequency"], 868100000);
    EXPECT_TRUE(own.contains("airtimeMs"));
    const json stats = json::parse(sub.on("site1/gateway/" + kGatewayAText + "/event/stats")[0].payload);
    EXPECT_EQ(stats["rxPacketsReceived"], 4);
    EXPECT_EQ(stats["rxPacketsReceivedOk"], 3);
    EXPECT_EQ(stats["txPacketsEmitted"], 1);

    {
        // Retained: a client that subscribes now learns both gateways are ONLINE.
        Subscriber late(broker.port(), "site1/gateway/+/state/conn");
        ASSERT_TRUE(late.waitFor([](const std::vector<Message>& all) { return all.size() >= 2; }, 5s));
        for (const Message& m : late.messages()) {
            EXPECT_TRUE(m.retained) << m.topic;
            EXPECT_EQ(stateOf(m), "ONLINE") << m.topic;
        }
    }
    EXPECT_EQ(pollUntil([&] { return storedUplinks(); }, [](const std::string& s) { return s == "3"; }), "3");

    // Killed: no clean stop, the broker sends the last will.
    ASSERT_EQ(::kill(program->pid(), SIGKILL), 0);
    ASSERT_TRUE(sub.waitForCount("site1/quellmere/state/conn", 2, 10s));
    const Message will = sub.on("site1/quellmere/state/conn")[1];
    EXPECT_EQ(stateOf(will), "OFFLINE");
}

TEST_F(MqttE2e, BrokerDownForTenSecondsLosesNoAnswerNoRowAndTheFeedResumes) {
    const std::uint16_t httpPort = freeListeningPort();
    start("", "\n[HTTP]\nlisten=127.0.0.1:" + std::to_string(httpPort) + "\n");
    const auto metric = [&](const std::string& name) {
        const testhttp::Reply reply = testhttp::get("http://127.0.0.1:" + std::to_string(httpPort) + "/metrics");
        const std::map<std::string, double> samples = exposedSamples(reply.body);
        const auto it = samples.find(name);
        return it == samples.end() ? -1.0 : it->second;
    };
    EXPECT_EQ(metric("quellmere_mqtt_connected"), 1.0);

    GatewaySocket a;
    std::uint16_t fcnt = 0;
    const auto sendUplink = [&] {
        ++fcnt;
        exchange(a, pushData(kGatewayA, {dataEntry(0x26000100 + fcnt % 10U, fcnt)},
                             static_cast<std::uint16_t>(0x1000 + fcnt)));
    };
    sendUplink();
    broker.stop();
    // About 10 s of 20 uplinks a second while the broker is away: every one
    // is answered at once (exchange allows 2 s) and stored.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        sendUplink();
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(50ms);
    }
    const std::uint16_t sentWhileDown = static_cast<std::uint16_t>(fcnt - 1);
    EXPECT_GT(sentWhileDown, 150);
    EXPECT_EQ(metric("quellmere_mqtt_connected"), 0.0);
    EXPECT_TRUE(program->waitForStdout("cannot be reached", 0ms)) << program->describe();

    broker.start();
    ASSERT_TRUE(program->waitForStdout("is back after", 30s)) << program->describe();
    Subscriber sub(broker.port(), "#");
    sendUplink();
    ASSERT_TRUE(sub.waitFor([&](const std::vector<Message>& all) {
        for (const Message& m : all) {
            if (m.topic == "quellmere/uplink" && json::parse(m.payload)["fCnt"] == fcnt) return true;
        }
        return false;
    }));
    EXPECT_EQ(metric("quellmere_mqtt_connected"), 1.0);
    // Two messages per uplink sent while the broker was away.
    EXPECT_GE(metric("quellmere_mqtt_messages_dropped_total"), 2.0 * sentWhileDown);
    EXPECT_GE(metric("quellmere_mqtt_messages_published_total"), 4.0);
    // One line when the outage began and one when it ended.
    EXPECT_EQ(countOccurrences(program->stdoutText() + program->stderrText(), "cannot be reached"), 1U);
    EXPECT_EQ(countOccurrences(program->stdoutText() + program->stderrText(), "is back after"), 1U);
    const std::string all = std::to_string(fcnt);
    EXPECT_EQ(pollUntil([&] { return storedUplinks(); }, [&](const std::string& s) { return s == all; }), all);

    // A clean stop: OFFLINE for the gateway and for Quellmere, retained.
    ASSERT_EQ(::kill(program->pid(), SIGTERM), 0);
    ASSERT_EQ(program->waitForExit(), std::optional<int>(0)) << program->describe();
    ASSERT_TRUE(sub.waitForCount("quellmere/state/conn", 1, 5s));
    EXPECT_EQ(stateOf(sub.on("quellmere/state/conn").back()), "OFFLINE");
    const std::vector<Message> gateway = sub.on("gateway/" + kGatewayAText + "/state/conn");
    ASSERT_FALSE(gateway.empty());
    EXPECT_EQ(stateOf(gateway.back()), "OFFLINE");
}

TEST_F(MqttE2e, RelayModePublishesWhatTheNetworkServerSentAndTheGatewaysAcknowledged) {
    UdpEndpoint upstream;
    Subscriber sub(broker.port(), "gateway/#");
    start("", "\n[Relay]\nhost=127.0.0.1\nport=" + std::to_string(upstream.port()) + "\n");
    UdpEndpoint gateway;
    // The PULL_DATA tells which gateway listens on that socket.
    gateway.sendTo(kGatewayPort, pullData(kGatewayA, 0x1111));
    const auto pulled = upstream.receive(kAnswerTimeout);
    ASSERT_TRUE(pulled.has_value()) << program->describe();
    const Bytes frame{0x60, 0x34, 0x12, 0x0B, 0x26, 0x00, 0x01, 0x00};
    upstream.sendTo(pulled->port, wire::pullResp(0x2222, wire::txpkJson(frame)));
    ASSERT_TRUE(gateway.receive(kAnswerTimeout).has_value()) << program->describe();
    gateway.sendTo(kGatewayPort, wire::txAck(0x2222, euiValue(kGatewayA), R"({"txpk_ack":{"error":"TOO_LATE"}})"));
    ASSERT_TRUE(upstream.receive(kAnswerTimeout).has_value()) << program->describe();

    const std::string topic = "gateway/" + kGatewayAText + "/";
    ASSERT_TRUE(sub.waitForCount(topic + "command/down", 1)) << program->describe();
    const json down = json::parse(sub.on(topic + "command/down")[0].payload);
    EXPECT_EQ(down["gatewayId"], kGatewayAText);
    EXPECT_EQ(down["downlinkId"], 0x2222);
    EXPECT_EQ(down["items"][0]["phyPayload"], base64Encode(frame));
    ASSERT_TRUE(sub.waitForCount(topic + "event/ack", 1)) << program->describe();
    EXPECT_EQ(json::parse(sub.on(topic + "event/ack")[0].payload),
              json::parse(R"({"gatewayId":")" + kGatewayAText + R"(","downlinkId":8738,"items":[{"status":"TOO_LATE"}]})"));
}

TEST_F(MqttE2e, BadMqttSettingsEndTheStartUp) {
    for (const auto& [section, message] : std::vector<std::pair<std::string, std::string>>{
             {"[MQTT]\nport=1883\n", "Initialization error: Invalid [MQTT] host is required"},
             {"[MQTT]\nhost=127.0.0.1\nqos=3\n", "Initialization error: Invalid [MQTT] qos '3': must be 0, 1 or 2"},
         }) {
        SCOPED_TRACE(section);
        dir.writeConfig(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + "\n" + section);
        ChildProcess refused(dir.path());
        EXPECT_EQ(refused.waitForExit(), std::optional<int>(1)) << refused.describe();
        EXPECT_NE(refused.stderrText().find(message), std::string::npos) << refused.describe();
    }
}

}  // namespace
