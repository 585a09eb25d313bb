// The MQTT feed's topics and payloads, built from known uplinks, reports and
// relayed datagrams, compared field by field with what a consumer reads.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "feed/mqtt_messages.h"

namespace {

using nlohmann::json;

// A prefix is joined to the topic with one slash and may hold slashes of its own, as "lora/eu"
// does. With an empty prefix the topic must start at its first level, because "/gateway/..." would
// be a different MQTT topic.
TEST(MqttTopics, WithAndWithoutPrefix) {
    const std::string eui = "0016c001f153a14c";
    struct Case {
        std::string prefix;
        std::string up;
        std::string own;
    };
    for (const Case& c : std::vector<Case>{
             {"", "gateway/0016c001f153a14c/event/up", "quellmere/uplink"},
             {"site1", "site1/gateway/0016c001f153a14c/event/up", "site1/quellmere/uplink"},
             {"lora/eu", "lora/eu/gateway/0016c001f153a14c/event/up", "lora/eu/quellmere/uplink"},
         }) {
        SCOPED_TRACE("prefix '" + c.prefix + "'");
        EXPECT_EQ(feed::gatewayTopic(c.prefix, eui, "event/up"), c.up);
        EXPECT_EQ(feed::topicOf(c.prefix, "quellmere/uplink"), c.own);
    }
}

// An SF7 uplink heard at 868.1 MHz, as the decoder hands it on.
Uplink knownUplink() {
    Uplink u;
    u.datetime = "2024-05-01 12:00:00";
    u.device_addr = "26011bda";
    u.network = "TTN";
    // The counter is text in the uplink but a number in the payload: "1234" must come out as 1234.
    u.fcnt = "1234";
    u.fPort = 10;
    u.rssi = -57.0F;
    // 9.8F widened to double is about 9.8000002, which is not equal to the 9.8 parsed from the
    // expected JSON. The payload therefore has to carry the short decimal value.
    u.snr = 9.8F;
    u.gateway_eui = "0016c001f153a14c";
    // Microseconds since the epoch, 2024-05-01T10:00:00.123456Z. The expected nsTime and time
    // follow this value and not datetime, which reads 12:00:00.
    u.receivedAtUs = 1714557600123456;
    u.datr = "SF7BW125";
    u.codr = "4/5";
    // Feeds the expected airtime: at SF7 and 125 kHz a symbol lasts 1.024 ms, and 23 bytes take
    // 12.25 preamble and 48 payload symbols, so 60.25 * 1.024 = 61.696 ms.
    u.size = 23;
    u.freq = 868.1F;
    u.mic = "a1b2c3d4";
    // The counter 3512348611 is 0xD15A2FC3; its four bytes, high byte first, are "0Vovww==" in
    // base64, the expected context. The closing 2, 1, 1 come out as channel 2, rfChain 1 and
    // CRC_OK.
    u.radio = std::make_shared<const Uplink::Radio>(
        Uplink::Radio{"QNobASaAtAQKy6gaeI5KgXUxXIh6Ad8=", "2024-05-01T10:00:00.5Z", "3512348611", "LORA", 2, 1, 1});
    return u;
}

struct PayloadCase {
    std::string name;
    // A function, so that the payload is built inside the loop, under the trace that names its
    // case.
    std::function<std::optional<std::string>()> build;
    std::string expected;  // the JSON the payload must equal; "" for none
};

TEST(MqttPayloads, FieldNamesAndValues) {
    const std::vector<PayloadCase> cases = {
        {"event/up of a LoRa uplink", [] { return feed::upEventJson(knownUplink(), 42); },
         R"({"phyPayload":"QNobASaAtAQKy6gaeI5KgXUxXIh6Ad8=",
             "txInfo":{"frequency":868100000,"modulation":{"lora":{"bandwidth":125000,"spreadingFactor":7,"codeRate":"CR_4_5"}}},
             "rxInfo":{"gatewayId":"0016c001f153a14c","uplinkId":42,"gwTime":"2024-05-01T10:00:00.5Z",
                       "nsTime":"2024-05-01T10:00:00.123456Z","rssi":-57,"snr":9.8,"channel":2,"rfChain":1,
                       "context":"0Vovww==","crcStatus":"CRC_OK"}})"},
        {"event/up of an FSK uplink without CRC or gateway time",
         [] {
             Uplink u = knownUplink();
             // A data rate of digits alone selects the fsk modulation, with the number as its
             // datarate; "SF7BW125" selects lora.
             u.datr = "50000";
             u.codr = "";
             u.freq = 868.8F;
             // A zero SNR is still written, unlike the empty texts below, whose keys disappear.
             u.snr = 0.0F;
             // The shared radio data is const, so the case changes a copy and points the uplink at
             // that.
             Uplink::Radio radio = *u.radio;
             // Without a gateway time there is no gwTime, and without the counter on the next line
             // there is no context.
             radio.time = "";
             radio.tmst = "";
             radio.stat = 0;
             u.radio = std::make_shared<const Uplink::Radio>(radio);
             return feed::upEventJson(u, 7);
         },
         R"({"phyPayload":"QNobASaAtAQKy6gaeI5KgXUxXIh6Ad8=",
             "txInfo":{"frequency":868800000,"modulation":{"fsk":{"datarate":50000}}},
             "rxInfo":{"gatewayId":"0016c001f153a14c","uplinkId":7,"nsTime":"2024-05-01T10:00:00.123456Z",
                       "rssi":-57,"snr":0.0,"channel":2,"rfChain":1,"crcStatus":"NO_CRC"}})"},
        {"quellmere/uplink", [] { return feed::uplinkJson(knownUplink()); },
         R"({"devAddr":"26011bda","fCnt":1234,"fPort":10,"operator":"TTN","gateway":"0016c001f153a14c",
             "rssi":-57.0,"snr":9.8,"dataRate":"SF7BW125","codeRate":"4/5","frequency":868100000,"size":23,
             "airtimeMs":61.696,"mic":"a1b2c3d4","time":"2024-05-01T10:00:00.123456Z"})"},
        {"quellmere/uplink of a frame without FPort at 2.4 GHz",
         [] {
             Uplink u = knownUplink();
             // -1 stands for a frame without FPort; the key is left out, not written as -1.
             u.fPort = -1;
             u.freq = 2403.0F;
             // BW812 counts as 812.5 kHz: a symbol lasts 4096 / 812.5 = 5.0412 ms, and 57.25 of
             // them give 288.61 ms once rounded to microseconds. With 812 kHz it would be 288.79
             // ms.
             u.datr = "SF12BW812";
             u.codr = "4/8LI";
             u.mic = "";
             return feed::uplinkJson(u);
         },
         R"({"devAddr":"26011bda","fCnt":1234,"operator":"TTN","gateway":"0016c001f153a14c",
             "rssi":-57.0,"snr":9.8,"dataRate":"SF12BW812","codeRate":"4/8LI","frequency":2403000000,"size":23,
             "airtimeMs":288.61,"time":"2024-05-01T10:00:00.123456Z"})"},
        {"event/stats of a status with a position",
         [] {
             GatewayReport r;
             r.gateway_eui = "0016c001f153a14c";
             r.receivedAtUs = 1714557600000000;
             GatewayStatus s;
             s.latitude = 52.5;
             s.longitude = 13.25;
             s.altitude = 34;
             s.rxnb = 10;
             s.rxok = 8;
             // This counter and ackr have no key of their own in the payload; they go into
             // metadata as text, ackr with one decimal.
             s.rxfw = 7;
             s.dwnb = 2;
             s.txnb = 1;
             s.ackr = 100.0F;
             r.status = s;
             return feed::statsJson(r);
         },
         R"({"gatewayId":"0016c001f153a14c","time":"2024-05-01T10:00:00.000000Z",
             "location":{"latitude":52.5,"longitude":13.25,"altitude":34},
             "rxPacketsReceived":10,"rxPacketsReceivedOk":8,"txPacketsReceived":2,"txPacketsEmitted":1,
             "metadata":{"rxfw":"7","ackr":"100.0"}})"},
        {"event/stats of a status without counters",
         [] {
             GatewayReport r;
             r.gateway_eui = "0016c001f153a14c";
             r.receivedAtUs = 1714557600000000;
             // A status that is present but empty still gives a payload: the four packet counters
             // are written as 0, while location and metadata are left out.
             r.status = GatewayStatus{};
             return feed::statsJson(r);
         },
         R"({"gatewayId":"0016c001f153a14c","time":"2024-05-01T10:00:00.000000Z","rxPacketsReceived":0,
             "rxPacketsReceivedOk":0,"txPacketsReceived":0,"txPacketsEmitted":0})"},
        {"no event/stats for a report without status", [] { return feed::statsJson(GatewayReport{}); }, ""},
        {"state/conn", [] { return feed::gatewayConnJson("0016c001f153a14c", true); },
         R"({"gatewayId":"0016c001f153a14c","state":"ONLINE"})"},
        {"quellmere/state/conn", [] { return feed::ownConnJson(false); }, R"({"state":"OFFLINE"})"},
        {"command/down of a class A downlink",
         [] {
             // 0x1234 is the expected downlinkId 4660. The tmst 1000000 is 0x000F4240, in base64
             // the context "AA9CQA==", and the delay of 0s counts from that moment.
             return feed::downJson("0016c001f153a14c", 0x1234,
                                   R"({"txpk":{"imme":false,"tmst":1000000,"freq":869.525,"rfch":0,"powe":14,
                                       "modu":"LORA","datr":"SF9BW125","codr":"4/5","ipol":true,"size":12,
                                       "data":"YNobASYgAQABAgME"}})");
         },
         R"({"downlinkId":4660,"gatewayId":"0016c001f153a14c","items":[{"phyPayload":"YNobASYgAQABAgME",
             "txInfo":{"frequency":869525000,"power":14,"antenna":0,
                       "modulation":{"lora":{"bandwidth":125000,"spreadingFactor":9,"codeRate":"CR_4_5",
                                              "polarizationInversion":true}},
                       "timing":{"delay":{"delay":"0s"}},"context":"AA9CQA=="}}]})"},
        {"command/down sent at once",
         [] {
             // With imme there is no tmst and so no context. The absent rfch drops antenna, the
             // absent ipol reads as false, and LoRa is recognised from datr although modu is
             // missing.
             return feed::downJson("0016c001f153a14c", 1,
                                   R"({"txpk":{"imme":true,"freq":869.525,"powe":27,"datr":"SF12BW125",
                                       "codr":"4/5","data":"AA=="}})");
         },
         R"({"downlinkId":1,"gatewayId":"0016c001f153a14c","items":[{"phyPayload":"AA==",
             "txInfo":{"frequency":869525000,"power":27,
                       "modulation":{"lora":{"bandwidth":125000,"spreadingFactor":12,"codeRate":"CR_4_5",
                                              "polarizationInversion":false}},
                       "timing":{"immediately":{}}}}]})"},
        {"no command/down without txpk", [] { return feed::downJson("0016c001f153a14c", 1, R"({"txpkx":{}})"); }, ""},
        {"no command/down of broken JSON", [] { return feed::downJson("0016c001f153a14c", 1, R"({"txpk":)"); }, ""},
        {"event/ack without error", [] { return feed::ackJson("0016c001f153a14c", 9, ""); },
         R"({"gatewayId":"0016c001f153a14c","downlinkId":9,"items":[{"status":"OK"}]})"},
        {"event/ack with an error",
         [] { return feed::ackJson("0016c001f153a14c", 9, R"({"txpk_ack":{"error":"TOO_LATE"}})"); },
         R"({"gatewayId":"0016c001f153a14c","downlinkId":9,"items":[{"status":"TOO_LATE"}]})"},
    };
    for (const PayloadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> text = c.build();
        if (c.expected.empty()) {
            // The streamed *text is evaluated only when the check fails, that is when there is a
            // text, so an empty optional is not dereferenced.
            EXPECT_FALSE(text.has_value()) << *text;
            continue;
        }
        // Ends the whole test, later cases included, since the lines below dereference the text.
        ASSERT_TRUE(text.has_value());
        // The false turns parse exceptions off: broken JSON gives a discarded value, which the
        // next line reports together with the text.
        const json got = json::parse(*text, nullptr, false);
        ASSERT_FALSE(got.is_discarded()) << *text;
        // Comparing parsed values ignores key order and white space, and -57 equals -57.0. A
        // missing or additional key still fails.
        EXPECT_EQ(got, json::parse(c.expected)) << *text;
    }
}

TEST(MqttPayloads, RetainedOnlineStatesOfAnEarlierRun) {
    struct Case {
        std::string prefix;
        std::string topic;
        std::string payload;
        // The EUI is taken from the topic: the "site" case has no gatewayId in its payload and
        // still yields one.
        std::optional<std::string> eui;
    };
    // Refused are a state other than ONLINE, an empty payload (which in MQTT clears a retained
    // message), text that is not JSON, an EUI in capitals or with fewer than 16 digits, and a
    // topic outside the prefix.
    for (const Case& c : std::vector<Case>{
             {"", "gateway/0016c001f153a14c/state/conn", R"({"gatewayId":"0016c001f153a14c","state":"ONLINE"})",
              "0016c001f153a14c"},
             {"site", "site/gateway/0016c001f153a14c/state/conn", R"({"state":"ONLINE"})", "0016c001f153a14c"},
             {"", "gateway/0016c001f153a14c/state/conn", R"({"state":"OFFLINE"})", std::nullopt},
             {"", "gateway/0016c001f153a14c/state/conn", "", std::nullopt},
             {"", "gateway/0016c001f153a14c/state/conn", "ONLINE", std::nullopt},
             {"", "gateway/0016C001F153A14C/state/conn", R"({"state":"ONLINE"})", std::nullopt},
             {"", "gateway/0016c001f153/state/conn", R"({"state":"ONLINE"})", std::nullopt},
             {"site", "gateway/0016c001f153a14c/state/conn", R"({"state":"ONLINE"})", std::nullopt},
         }) {
        SCOPED_TRACE(c.topic + " " + c.payload);
        EXPECT_EQ(feed::onlineGatewayOf(c.prefix, c.topic, c.payload), c.eui);
    }
}

TEST(MqttPayloads, FrequenciesInHertz) {
    // As a float 868.1 is about 868.0999756, so plain multiplication and truncation would give
    // 868099975 Hz. The result has to be rounded to a step coarser than the float's error.
    EXPECT_EQ(feed::frequencyHz(static_cast<double>(868.1F)), 868100000U);
    EXPECT_EQ(feed::frequencyHz(static_cast<double>(923.3F)), 923300000U);
    EXPECT_EQ(feed::frequencyHz(static_cast<double>(2425.5F)), 2425500000U);
    // A downlink's frequency comes as a double from JSON; the rounding must keep its 25 kHz part.
    EXPECT_EQ(feed::frequencyHz(869.525), 869525000U);
    EXPECT_EQ(feed::frequencyHz(0.0), 0U);
}

}  // namespace
