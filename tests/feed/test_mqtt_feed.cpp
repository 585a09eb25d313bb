// The MQTT feed against a private Mosquitto broker: what it publishes for
// uplinks, reports and events, the gateway states (ONLINE, quiet OFFLINE,
// OFFLINE at a clean stop, stale retained ONLINE of an earlier run), the
// bounded queue dropping its oldest items, and a broker outage.

#include <gtest/gtest.h>

#include <mosquitto.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "feed/mqtt_feed.h"
#include "mqtt_support.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Message;
using mqtt_test::PrivateBroker;
using mqtt_test::Subscriber;
using nlohmann::json;

const std::string kEui = "0016c001f153a14c";

feed::MqttFeed::Options optionsFor(const PrivateBroker& broker, const std::string& prefix = "") {
    feed::MqttFeed::Options o;
    o.host = "127.0.0.1";
    o.port = broker.port();
    o.topicPrefix = prefix;
    o.clientId = "quellmere-test-" + std::to_string(broker.port());
    o.retainedWindow = 300ms;
    o.reconnectMin = 1s;
    o.reconnectMax = 1s;
    return o;
}

Uplink uplinkNumber(int fcnt, const std::string& eui = kEui) {
    Uplink u;
    u.device_addr = "26011bda";
    u.network = "TTN";
    u.fcnt = std::to_string(fcnt);
    u.fPort = 1;
    u.gateway_eui = eui;
    u.receivedAtUs = 1714557600000000;
    u.datr = "SF7BW125";
    u.codr = "4/5";
    u.size = 20;
    u.freq = 868.1F;
    u.radio = std::make_shared<const Uplink::Radio>(Uplink::Radio{"QNobASY=", "", "", "LORA", 0, 0, 1});
    return u;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string stateOf(const Message& m) { return json::parse(m.payload).value("state", ""); }

TEST(MqttFeed, PublishesTrafficAndGatewayStatesUnderItsPrefix) {
    PrivateBroker broker;
    Subscriber sub(broker.port(), "site/#");
    feed::MqttFeed::Options options = optionsFor(broker, "site");
    options.gatewayQuiet = 2s;
    feed::MqttFeed mqtt(options);
    mqtt.start();
    ASSERT_TRUE(waitUntil([&] { return mqtt.connected.load() == 1; }));

    mqtt.uplink(uplinkNumber(7));
    GatewayReport report;
    report.gateway_eui = kEui;
    report.receivedAtUs = 1714557600000000;
    report.status = GatewayStatus{};
    report.status->rxnb = 3;
    mqtt.report(report);
    mqtt.publishEvent(R"({"type":"test"})");

    const std::string gw = "site/gateway/" + kEui + "/";
    ASSERT_TRUE(sub.waitForCount("site/quellmere/event", 1));
    const std::vector<Message> up = sub.on(gw + "event/up");
    ASSERT_EQ(up.size(), 1U);
    EXPECT_EQ(json::parse(up[0].payload)["phyPayload"], "QNobASY=");
    const std::vector<Message> own = sub.on("site/quellmere/uplink");
    ASSERT_EQ(own.size(), 1U);
    EXPECT_EQ(json::parse(own[0].payload)["fCnt"], 7);
    const std::vector<Message> stats = sub.on(gw + "event/stats");
    ASSERT_EQ(stats.size(), 1U);
    EXPECT_EQ(json::parse(stats[0].payload)["rxPacketsReceived"], 3);
    EXPECT_EQ(json::parse(sub.on("site/quellmere/event")[0].payload)["type"], "test");
    // ONLINE once, however often the gateway is heard, and retained: a
    // client that subscribes later gets it too.
    ASSERT_EQ(sub.on(gw + "state/conn").size(), 1U);
    EXPECT_EQ(stateOf(sub.on(gw + "state/conn")[0]), "ONLINE");
    {
        Subscriber late(broker.port(), "site/+/+/state/conn");
        ASSERT_TRUE(late.waitForCount(gw + "state/conn", 1, 5s));
        EXPECT_TRUE(late.on(gw + "state/conn")[0].retained);
        EXPECT_EQ(stateOf(late.on(gw + "state/conn")[0]), "ONLINE");
    }
    // Quiet for gatewayQuiet: OFFLINE; heard again: ONLINE again.
    ASSERT_TRUE(sub.waitForCount(gw + "state/conn", 2, 10s));
    EXPECT_EQ(stateOf(sub.on(gw + "state/conn")[1]), "OFFLINE");
    mqtt.uplink(uplinkNumber(8));
    ASSERT_TRUE(sub.waitForCount(gw + "state/conn", 3));
    EXPECT_EQ(stateOf(sub.on(gw + "state/conn")[2]), "ONLINE");

    // A clean stop: OFFLINE for the gateway ONLINE and for Quellmere.
    mqtt.stop();
    ASSERT_TRUE(sub.waitForCount(gw + "state/conn", 4, 10s));
    EXPECT_EQ(stateOf(sub.on(gw + "state/conn")[3]), "OFFLINE");
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& all) {
        return !all.empty() && all.back().topic == "site/quellmere/state/conn" && stateOf(all.back()) == "OFFLINE";
    }, 10s));
    EXPECT_EQ(mqtt.dropped.load(), 0U);
    EXPECT_EQ(mqtt.connected.load(), 0);
    EXPECT_GE(mqtt.published.load(), 9U);
}

TEST(MqttFeed, TurnsOfflineTheGatewaysAnEarlierRunLeftOnline) {
    PrivateBroker broker;
    const std::string stale = "00000000000000aa";
    {
        // An earlier run that ended without a clean stop.
        mosquitto_lib_init();
        mosquitto* earlier = mosquitto_new(nullptr, true, nullptr);
        ASSERT_EQ(mosquitto_connect(earlier, "127.0.0.1", broker.port(), 30), MOSQ_ERR_SUCCESS);
        for (const std::string& eui : {stale, kEui}) {
            const std::string payload = R"({"gatewayId":")" + eui + R"(","state":"ONLINE"})";
            mosquitto_publish(earlier, nullptr, ("gateway/" + eui + "/state/conn").c_str(),
                              static_cast<int>(payload.size()), payload.data(), 1, true);
        }
        for (int i = 0; i < 20; ++i) mosquitto_loop(earlier, 20, 1);
        mosquitto_disconnect(earlier);
        mosquitto_destroy(earlier);
    }
    Subscriber sub(broker.port(), "gateway/+/state/conn");
    ASSERT_TRUE(sub.waitForCount("gateway/" + stale + "/state/conn", 1, 5s));
    feed::MqttFeed mqtt(optionsFor(broker));
    // Heard before the retained states are settled: it stays ONLINE.
    mqtt.uplink(uplinkNumber(1));
    mqtt.start();
    ASSERT_TRUE(sub.waitForCount("gateway/" + stale + "/state/conn", 2));
    EXPECT_EQ(stateOf(sub.on("gateway/" + stale + "/state/conn")[1]), "OFFLINE");
    std::this_thread::sleep_for(500ms);
    const std::vector<Message> heard = sub.on("gateway/" + kEui + "/state/conn");
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(stateOf(heard.back()), "ONLINE");
}

TEST(MqttFeed, FullQueueDropsTheOldestAndCountsTheirMessages) {
    PrivateBroker broker;
    Subscriber sub(broker.port(), "quellmere/uplink");
    feed::MqttFeed::Options options = optionsFor(broker);
    options.queueItems = 5;
    feed::MqttFeed mqtt(options);
    // Not started yet: nothing is taken from the queue.
    for (int fcnt = 1; fcnt <= 8; ++fcnt) mqtt.uplink(uplinkNumber(fcnt));
    EXPECT_EQ(mqtt.dropped.load(), 6U);  // three uplinks of two messages each
    mqtt.start();
    ASSERT_TRUE(waitUntil([&] { return mqtt.connected.load() == 1; }));
    mqtt.uplink(uplinkNumber(9));
    ASSERT_TRUE(sub.waitFor([](const std::vector<Message>& all) {
        return !all.empty() && json::parse(all.back().payload)["fCnt"] == 9;
    }));
    // The kept ones went out, or were dropped (and counted) while the
    // connection was being made; the dropped oldest never went out.
    const std::vector<Message> got = sub.on("quellmere/uplink");
    for (const Message& m : got) EXPECT_GE(json::parse(m.payload)["fCnt"].get<int>(), 4) << m.payload;
}

TEST(MqttFeed, BrokerOutageDropsAndCountsThenResumes) {
    PrivateBroker broker;
    feed::MqttFeed mqtt(optionsFor(broker));
    mqtt.start();
    ASSERT_TRUE(waitUntil([&] { return mqtt.connected.load() == 1; }));
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return mqtt.connected.load() == 0; }));
    const std::uint64_t before = mqtt.dropped.load();
    // Producers never wait while the broker is away.
    const auto start = std::chrono::steady_clock::now();
    for (int fcnt = 1; fcnt <= 100; ++fcnt) mqtt.uplink(uplinkNumber(fcnt));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    ASSERT_TRUE(waitUntil([&] { return mqtt.dropped.load() - before >= 200U; }));

    broker.start();
    Subscriber sub(broker.port(), "quellmere/uplink");
    ASSERT_TRUE(waitUntil([&] { return mqtt.connected.load() == 1; }));
    mqtt.uplink(uplinkNumber(101));
    ASSERT_TRUE(sub.waitForCount("quellmere/uplink", 1));
    EXPECT_EQ(json::parse(sub.on("quellmere/uplink")[0].payload)["fCnt"], 101);
}

}  // namespace
