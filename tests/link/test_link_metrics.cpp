// The link's metrics: the operator label of every DevAddr as getNetId names
// it, datagrams classified by their header, the kernel's wrapping drop
// count, and the gateway table with its published snapshots.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link/netid.h"
#include "link/protocol.h"
#include "link/uplink_decoder.h"
#include "link/link_metrics.h"
#include "wire.h"

namespace {

std::string hex8(std::uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
}

// Every range's bounds and the addresses next to them get the label that
// getNetId stores, and every label is one of the set.
TEST(NetworkLabels, NameEveryDevAddrAsTheOperatorTableDoes) {
    const NetworkLabels& labels = NetworkLabels::instance();
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < labels.size(); ++i) names.insert(labels.name(i));
    EXPECT_EQ(names.size(), labels.size()) << "a name is there twice";
    EXPECT_EQ(names.count("unassigned"), 1U);
    std::vector<std::uint32_t> addresses{0, 0xFFFFFFFF, 0xFE000080, 0xFE0007FF};
    for (const NetIdRange& range : netIdRanges()) {
        EXPECT_EQ(names.count(range.label), 1U) << range.label;
        for (const std::uint32_t a : {range.first, range.last, range.first - 1, range.last + 1}) addresses.push_back(a);
    }
    for (const std::uint32_t address : addresses) {
        const std::string devAddr = hex8(address);
        EXPECT_EQ(labels.name(labels.indexOf(devAddr)), getNetId(devAddr)) << devAddr;
    }
}

TEST(LinkMetrics, ClassifiesDatagramsByTheirHeader) {
    struct Case {
        const char* what;
        wire::Bytes datagram;
        LinkMetrics::DatagramType type;
        bool malformed;
        bool heard;
    };
    const std::uint64_t eui = 0x0102030405060708ULL;
    const wire::Bytes push = wire::pushDataJson(1, eui, R"({"rxpk":[]})");
    const std::vector<Case> cases{
        {"PUSH_DATA", push, LinkMetrics::kPushData, false, true},
        {"PULL_DATA", wire::pullData(1, eui), LinkMetrics::kPullData, false, true},
        {"TX_ACK", wire::txAck(1, eui), LinkMetrics::kTxAck, false, true},
        {"PUSH_DATA without JSON", wire::header(1, proto::kPushData, eui), LinkMetrics::kPushData, true, true},
        {"PUSH_DATA cut short", wire::Bytes(push.begin(), push.begin() + 11), LinkMetrics::kPushData, true, false},
        {"empty", {}, LinkMetrics::kOtherType, true, false},
        {"three bytes", {2, 0, 0}, LinkMetrics::kOtherType, true, false},
        {"PUSH_ACK", {2, 0, 0, proto::kPushAck}, LinkMetrics::kOtherType, true, false},
        {"PULL_RESP", wire::pullResp(1, R"({"txpk":{}})"), LinkMetrics::kOtherType, true, false},
        {"unknown identifier", wire::header(1, 0x7F, eui), LinkMetrics::kOtherType, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LinkMetrics metrics;
        metrics.datagramReceived(std::string_view(reinterpret_cast<const char*>(c.datagram.data()), c.datagram.size()),
                                 1000);
        for (std::size_t t = 0; t < LinkMetrics::kDatagramTypes; ++t) {
            EXPECT_EQ(metrics.datagrams[t].value(), t == c.type ? 1U : 0U) << t;
        }
        EXPECT_EQ(metrics.malformed.value(), c.malformed ? 1U : 0U);
        metrics.tick(1000);
        const auto seen = metrics.gateways.snapshot();
        ASSERT_EQ(seen->size(), c.heard ? 1U : 0U);
        if (c.heard) {
            EXPECT_EQ(seen->front().eui, eui);
            EXPECT_EQ(seen->front().lastSeen, 1000);
        }
    }
}

TEST(LinkMetrics, CountsDecodingAndTheKernelsDropsOverItsWrap) {
    LinkMetrics metrics;
    DatagramCounts counts;
    counts.uplinks = 3;
    counts.crcFailed = 2;
    counts.joinRequests = 1;
    counts.undecodable = 4;
    metrics.decoded(counts);
    counts = DatagramCounts{};
    counts.malformed = true;
    metrics.decoded(counts);
    EXPECT_EQ(metrics.uplinksDecoded.value(), 3U);
    EXPECT_EQ(metrics.skipped[LinkMetrics::kCrcFailed].value(), 2U);
    EXPECT_EQ(metrics.skipped[LinkMetrics::kJoinRequest].value(), 1U);
    EXPECT_EQ(metrics.skipped[LinkMetrics::kNotDataUplink].value(), 0U);
    EXPECT_EQ(metrics.skipped[LinkMetrics::kUndecodable].value(), 4U);
    EXPECT_EQ(metrics.malformed.value(), 1U);

    // The socket's counter is 32 bits and wraps; the metric keeps rising.
    for (const std::uint32_t socketCount : {5U, 5U, 0xFFFFFFF0U, 0x0000000AU}) metrics.kernelDropsSeen(socketCount);
    EXPECT_EQ(metrics.kernelDrops.value(), 0xFFFFFFF0ULL + 0x1A);
}

TEST(GatewayTable, PublishesSortedForgetsAfterADayAndStaysBounded) {
    GatewayTable table;
    table.heard(30, 100);
    table.heard(10, 200);
    table.heard(20, 300);
    table.heard(30, 400);
    EXPECT_TRUE(table.snapshot()->empty()) << "seen before it was published";
    table.publish(400);
    const auto first = table.snapshot();
    ASSERT_EQ(first->size(), 3U);
    EXPECT_EQ((*first)[0].eui, 10U);
    EXPECT_EQ((*first)[1].eui, 20U);
    EXPECT_EQ((*first)[2].eui, 30U);
    EXPECT_EQ((*first)[2].lastSeen, 400);

    // A day and a second after 200, gateway 10 is forgotten; a snapshot
    // taken before stays as it was.
    table.publish(200 + GatewayTable::kForgetAfterSeconds + 1);
    EXPECT_EQ(first->size(), 3U);
    ASSERT_EQ(table.snapshot()->size(), 2U);
    EXPECT_EQ(table.snapshot()->front().eui, 20U);

    GatewayTable crowded;
    for (std::uint64_t eui = 0; eui < GatewayTable::kMaxGateways + 100; ++eui) crowded.heard(eui, 1);
    crowded.heard(0, 2);  // known gateways are still updated
    crowded.publish(2);
    EXPECT_EQ(crowded.snapshot()->size(), GatewayTable::kMaxGateways);
    EXPECT_EQ(crowded.snapshot()->front().lastSeen, 2);
}

// The reading thread publishes while scrapes take snapshots.
TEST(GatewayTableThreads, SnapshotsWhilePublishing) {
    GatewayTable table;
    std::thread owner([&] {
        for (std::int64_t now = 1; now <= 2000; ++now) {
            table.heard(static_cast<std::uint64_t>(now % 50), now);
            table.publish(now);
        }
    });
    std::size_t largest = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto snapshot = table.snapshot();
        for (std::size_t j = 1; j < snapshot->size(); ++j) ASSERT_LT((*snapshot)[j - 1].eui, (*snapshot)[j].eui);
        largest = std::max(largest, snapshot->size());
    }
    owner.join();
    EXPECT_EQ(table.snapshot()->size(), 50U);
    EXPECT_LE(largest, 50U);
}

}  // namespace
