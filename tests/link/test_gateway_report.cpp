// What a datagram tells about its gateway: the forwarder's status report read
// leniently, and which datagrams are due a report in the journal.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/functions.h"
#include "link/gateway_status.h"
#include "link/gateway_tracker.h"

namespace {

// Local time in the tests is UTC, so that a report's time reads back as written.
class GatewayReportTest : public testing::Test {
protected:
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        if (tz != nullptr) savedTz = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override {
        if (savedTz) setenv("TZ", savedTz->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::optional<std::string> savedTz;
};

TEST_F(GatewayReportTest, StatusReportIsReadLeniently) {
    const std::optional<GatewayStatus> full = readGatewayStatus(
        R"({"stat":{"time":"2024-05-01 10:00:00 GMT","lati":52.12345,"long":-5.5,"alti":12,"rxnb":10,"rxok":8,)"
        R"("rxfw":8,"ackr":100.0,"dwnb":2,"txnb":1,"temp":41.5,"pfrm":"IMST + Rpi"}})");
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->time, "2024-05-01 10:00:00");
    EXPECT_EQ(full->latitude, 52.12345);
    EXPECT_EQ(full->longitude, -5.5);
    EXPECT_EQ(full->altitude, 12);
    EXPECT_EQ(full->rxnb, 10U);
    EXPECT_EQ(full->rxok, 8U);
    EXPECT_EQ(full->rxfw, 8U);
    EXPECT_EQ(full->ackr, 100.0F);
    EXPECT_EQ(full->dwnb, 2U);
    EXPECT_EQ(full->txnb, 1U);
    EXPECT_EQ(full->extras, R"({"temp":41.5,"pfrm":"IMST + Rpi"})");

    // Each case: the stat object's members, and what one value reads as.
    const struct {
        const char* members;
        std::string time;
        std::optional<double> latitude;
        std::optional<std::uint32_t> rxnb;
        std::optional<float> ackr;
    } cases[] = {
        {R"("time":"2024-05-01T10:00:00Z","rxnb":3)", "2024-05-01 10:00:00", std::nullopt, 3U, std::nullopt},
        {R"("time":"2024-05-01T12:00:00.123456+02:00")", "2024-05-01 10:00:00", std::nullopt, std::nullopt, std::nullopt},
        {R"("time":"2024-05-01T08:30:00-01:30")", "2024-05-01 10:00:00", std::nullopt, std::nullopt, std::nullopt},
        {R"("time":"yesterday","rxnb":"3","ackr":"100")", "", std::nullopt, std::nullopt, std::nullopt},
        {R"("time":"2024-13-01 10:00:00 GMT","rxnb":-1,"ackr":101)", "", std::nullopt, std::nullopt, std::nullopt},
        {R"("time":20240501,"rxnb":2.5,"ackr":NaN)", "", std::nullopt, std::nullopt, std::nullopt},
        {R"("rxnb":4.0,"ackr":0)", "", std::nullopt, 4U, 0.0F},
        {R"("lati":0,"long":0,"alti":0)", "", std::nullopt, std::nullopt, std::nullopt},  // no GPS
        {R"("lati":91,"long":5)", "", std::nullopt, std::nullopt, std::nullopt},           // off the globe
        {R"("lati":52)", "", std::nullopt, std::nullopt, std::nullopt},                    // half a position
        {R"("lati":0,"long":5.25)", "", 0.0, std::nullopt, std::nullopt},                  // on the equator
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.members);
        const std::optional<GatewayStatus> st = readGatewayStatus(std::string(R"({"stat":{)") + c.members + "}}");
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->time, c.time);
        EXPECT_EQ(st->latitude, c.latitude);
        EXPECT_EQ(st->rxnb, c.rxnb);
        EXPECT_EQ(st->ackr, c.ackr);
        EXPECT_EQ(st->extras, "");
    }
    for (const char* json : {R"({"rxpk":[]})", R"({"stat":7})", R"({"stat":[1]})", R"({"stat":{"time":})", "{}"}) {
        EXPECT_FALSE(readGatewayStatus(json).has_value()) << json;
    }
}

// What the report hands on fits its columns: a time a DATETIME holds (in
// local time, where the column's range applies), and extras that are a JSON
// object in UTF-8; a member that is not is dropped alone.
TEST_F(GatewayReportTest, StatusValuesAreOnlyWhatTheirColumnsHold) {
    const struct {
        const char* time;
        const char* tz;  // local time zone, POSIX form
        const char* stored;
    } times[] = {
        {"9999-12-31T23:59:59-14:00", "UTC0", ""},  // year 10000
        {"9999-12-31 23:59:59 GMT", "UTC0", "9999-12-31 23:59:59"},
        {"9999-12-31 23:59:59 GMT", "<+14>-14", ""},
        {"2024-05-01 10:00:00 GMT", "<+14>-14", "2024-05-02 00:00:00"},
        {"1000-01-01 00:00:00 GMT", "UTC0", "1000-01-01 00:00:00"},
        {"1000-01-01 00:00:00 GMT", "<-12>12", ""},
        {"1000-01-01T00:00:00+00:01", "UTC0", ""},
        {"0000-01-01 00:00:00 GMT", "UTC0", ""},
        {"2024-02-30 10:00:00 GMT", "UTC0", ""},  // no such day
        {"2023-02-29T10:00:00Z", "UTC0", ""},
        {"2024-02-29T10:00:00Z", "UTC0", "2024-02-29 10:00:00"},
        {"2016-12-31T23:59:60Z", "UTC0", "2017-01-01 00:00:00"},  // a leap second
    };
    for (const auto& t : times) {
        SCOPED_TRACE(std::string(t.time) + " in " + t.tz);
        setenv("TZ", t.tz, 1);
        tzset();
        const std::optional<GatewayStatus> st =
            readGatewayStatus(std::string(R"({"stat":{"time":")") + t.time + R"(","rxnb":1}})");
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->time, t.stored);
        EXPECT_EQ(st->rxnb, 1U);
    }

    const struct {
        std::string members;
        std::string extras;
    } extras[] = {
        {"\"temp\":41.5,\"name\":\"\xFF\xFE\"", R"({"temp":41.5})"},
        {"\"\xFF\":1,\"pfrm\":\"x\"", R"({"pfrm":"x"})"},
        {"\"a\":\"\xC0\xAF\",\"b\":\"\xED\xA0\x80\",\"c\":\"\xF4\x90\x80\x80\",\"d\":\"\xE2\x82\"", ""},
        {"\"o\":{\"k\":[\"\xFF\"]},\"n\":[1,{\"x\":null}]", R"({"n":[1,{"x":null}]})"},
        {"\"city\":\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80\",\"e\":\"\\ud83d\\ude00\"",
         "{\"city\":\"Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80\",\"e\":\"\\ud83d\\ude00\"}"},
        // Strict JSON only, as the column's readers take it.
        {"\"temp\":NaN,\"t2\":-inf,\"note\":\"a\x01z\",\"lone\":\"\\ud800\",\"ok\":true", R"({"ok":true})"},
    };
    for (const auto& e : extras) {
        SCOPED_TRACE(testing::PrintToString(e.members));
        const std::optional<GatewayStatus> st = readGatewayStatus(R"({"stat":{"rxnb":2,)" + e.members + "}}");
        ASSERT_TRUE(st.has_value());
        EXPECT_EQ(st->extras, e.extras);
        EXPECT_EQ(st->rxnb, 2U);
    }
}

sockaddr_storage address(const char* ip, std::uint16_t port) {
    sockaddr_storage a{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(a);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    inet_pton(AF_INET, ip, &v4.sin_addr);
    return a;
}

// Uplinks alone tell when a gateway spoke: a report is due for the first
// datagram of a second, for news (a status report, entries not stored, a new
// address or protocol version), and for every datagram of a gateway beyond
// those remembered.
TEST_F(GatewayReportTest, ReportsAreDueForNewsAndOncePerSecond) {
    GatewayTracker tracker(2);
    const sockaddr_storage home = address("192.0.2.1", 40000);
    const sockaddr_storage away = address("192.0.2.1", 40001);
    const socklen_t length = sizeof(sockaddr_in);
    const DatagramCounts uplinksOnly{3, 0, 0, 0, 0};
    const DatagramCounts crcFailed{0, 1, 0, 0, 0};
    const auto at = [](std::int64_t ms) { return Reception{"2024-05-01 10:00:00", 1714557600000000 + ms * 1000}; };
    const auto due = [&](const std::string& eui, std::uint8_t version, const sockaddr_storage& from,
                         const Reception& r, const DatagramCounts& counts, bool withStatus) {
        return tracker.note(eui, version, from, length, r, counts,
                            withStatus ? std::optional<GatewayStatus>(GatewayStatus{}) : std::nullopt);
    };
    const std::string a = "aa555a0000000001";
    const std::string b = "aa555a0000000002";
    const std::string c = "aa555a0000000003";

    const std::optional<GatewayReport> first = due(a, 2, home, at(0), uplinksOnly, false);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->gateway_eui, a);
    EXPECT_EQ(first->address, "192.0.2.1:40000");
    EXPECT_EQ(first->protocolVersion, 2);
    EXPECT_EQ(first->receivedAtUs, 1714557600000000);
    EXPECT_FALSE(due(a, 2, home, at(300), uplinksOnly, false).has_value());  // same second, nothing new
    EXPECT_TRUE(due(a, 2, home, at(400), crcFailed, false).has_value());
    const std::optional<GatewayReport> withStatus = due(a, 2, home, at(500), uplinksOnly, true);
    ASSERT_TRUE(withStatus.has_value());
    EXPECT_TRUE(withStatus->status.has_value());
    EXPECT_TRUE(due(a, 2, away, at(600), uplinksOnly, false).has_value());    // new address
    EXPECT_TRUE(due(a, 1, away, at(700), uplinksOnly, false).has_value());    // new version
    EXPECT_FALSE(due(a, 1, away, at(999), uplinksOnly, false).has_value());
    EXPECT_TRUE(due(a, 1, away, at(1000), uplinksOnly, false).has_value());   // next second
    EXPECT_TRUE(due(b, 2, home, at(1000), uplinksOnly, false).has_value());
    // Beyond the two remembered: every datagram is reported.
    EXPECT_TRUE(due(c, 2, home, at(1000), uplinksOnly, false).has_value());
    EXPECT_TRUE(due(c, 2, home, at(1001), uplinksOnly, false).has_value());
    EXPECT_EQ(tracker.size(), 2U);
}

// Gateway EUIs as the header gives them.
std::string euiText(std::uint64_t eui) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(eui));
    return text;
}

// A full table forgets the gateway silent longest, and only one silent for
// ten minutes: a newcomer beyond the bound is reported on every datagram
// while everyone remembered still talks.
TEST_F(GatewayReportTest, AFullTableForgetsTheGatewaySilentLongest) {
    GatewayTracker tracker(3);
    const sockaddr_storage from = address("192.0.2.1", 40000);
    const DatagramCounts pull{};
    const auto at = [](std::int64_t s) { return Reception{"", (1714557600 + s) * 1000000}; };
    const auto due = [&](std::uint64_t eui, std::int64_t s) {
        return tracker.note(euiText(eui), 2, from, sizeof(sockaddr_in), at(s), pull, std::nullopt).has_value();
    };
    for (const std::uint64_t eui : {1U, 2U, 3U}) EXPECT_TRUE(due(eui, 0));
    EXPECT_TRUE(due(1, 500));  // 2 and 3 are silent longest from here
    // Ten minutes on: 4 takes 2's place and 5 takes 3's; 6 finds no one silent
    // that long (1 spoke 200 s ago) and is reported on each datagram.
    EXPECT_TRUE(due(4, 700));
    EXPECT_TRUE(due(5, 700));
    EXPECT_TRUE(due(6, 700));
    EXPECT_TRUE(due(6, 700));
    EXPECT_EQ(tracker.size(), 3U);
    EXPECT_TRUE(due(1, 700));  // a new second
    for (const std::uint64_t remembered : {1U, 4U, 5U}) EXPECT_FALSE(due(remembered, 700)) << remembered;
    EXPECT_TRUE(due(2, 700));  // forgotten: new again, and beyond the bound
}

// The default bound holds a large network, and a flood of new EUIs at the
// bound costs each datagram a look at one remembered gateway, not at all.
TEST_F(GatewayReportTest, ALargeNetworkIsRememberedAndAFloodOfNewEuisCostsLittleEach) {
    GatewayTracker tracker;
    const sockaddr_storage from = address("192.0.2.1", 40000);
    const Reception now{"", 1714557600000000};
    const auto due = [&](std::uint64_t eui) {
        return tracker.note(euiText(eui), 2, from, sizeof(sockaddr_in), now, DatagramCounts{}, std::nullopt)
            .has_value();
    };
    constexpr std::uint64_t kNetwork = 100000;
    for (std::uint64_t eui = 1; eui <= kNetwork; ++eui) ASSERT_TRUE(due(eui));
    std::uint64_t remembered = 0;
    for (std::uint64_t eui = 1; eui <= kNetwork; ++eui) if (!due(eui)) ++remembered;
    EXPECT_EQ(remembered, kNetwork);

    // New EUIs fill the table to its bound, then flood it.
    std::uint64_t eui = kNetwork;
    while (tracker.forgetChecks() == 0 && eui < 100U * kNetwork) ASSERT_TRUE(due(++eui));
    const std::uint64_t full = tracker.size();
    constexpr std::uint64_t kFlood = 20000;
    const std::uint64_t checksBefore = tracker.forgetChecks();
    for (std::uint64_t i = 0; i < kFlood; ++i) ASSERT_TRUE(due(++eui));
    EXPECT_LE(tracker.forgetChecks() - checksBefore, kFlood);
    EXPECT_EQ(tracker.size(), full);
}

}  // namespace
