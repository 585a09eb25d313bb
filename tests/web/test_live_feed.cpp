// The live feed: each subscriber gets the uplinks its filter matches, a slow
// one loses its oldest events and learns how many, and publishing never
// waits for a subscriber that does not read.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/live_feed.h"

namespace {

using namespace std::chrono_literals;

Uplink uplink(const std::string& addr, const std::string& network, const std::string& gateway) {
    Uplink u;
    u.datetime = "2026-12-17 10:00:00";
    u.device_addr = addr;
    u.network = network;
    u.gateway_eui = gateway;
    u.fcnt = "513";
    u.rssi = -57.3F;
    u.snr = 9.5F;
    u.datr = "SF7BW125";
    u.freq = 868.1F;
    return u;
}

TEST(LiveFeed, FiltersByNetworkAndGateway) {
    web::LiveFeed feed;
    auto all = feed.subscribe({});
    auto ttn = feed.subscribe({"The Things Network", std::nullopt});
    auto gatewayB = feed.subscribe({std::nullopt, "000000000000000b"});
    const std::vector<Uplink> batch{uplink("26000001", "The Things Network", "000000000000000a"),
                                    uplink("1e000001", "Orange", "000000000000000b"),
                                    uplink("26000002", "The Things Network", "000000000000000b")};
    feed.publish(batch);
    std::uint64_t dropped = 0;
    EXPECT_EQ(all->take(0ms, dropped).size(), 3u);
    const auto ttnEvents = ttn->take(0ms, dropped);
    ASSERT_EQ(ttnEvents.size(), 2u);
    EXPECT_NE(ttnEvents[0].find("26000001"), std::string::npos);
    EXPECT_NE(ttnEvents[1].find("26000002"), std::string::npos);
    EXPECT_EQ(gatewayB->take(0ms, dropped).size(), 2u);
    EXPECT_EQ(dropped, 0u);

    const nlohmann::json event = nlohmann::json::parse(web::LiveFeed::eventJson(batch[0], "2026-12-17 10:00:01"));
    EXPECT_EQ(event.at("stored_at"), "2026-12-17 10:00:01");
    EXPECT_EQ(event.at("received_at"), "2026-12-17 10:00:00");
    EXPECT_EQ(event.at("rssi"), -57.3);
    EXPECT_EQ(event.at("frequency_mhz"), 868.1);
    EXPECT_EQ(event.at("fcnt"), 513);
    EXPECT_EQ(event.at("datarate"), "SF7BW125");
}

TEST(LiveFeed, ASlowSubscriberLosesTheOldestAndIsToldHowMany) {
    web::LiveFeed feed;
    auto slow = feed.subscribe({});
    std::vector<Uplink> batch;
    const std::size_t sent = web::LiveFeed::kBufferEvents + 10;
    for (std::size_t i = 0; i < sent; ++i) batch.push_back(uplink(std::to_string(10000000 + i), "X", "g"));
    const auto begun = std::chrono::steady_clock::now();
    feed.publish(batch);
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);  // nobody read, nothing waited
    std::uint64_t dropped = 0;
    const auto events = slow->take(0ms, dropped);
    EXPECT_EQ(dropped, 10u);
    ASSERT_EQ(events.size(), web::LiveFeed::kBufferEvents);
    EXPECT_NE(events.front().find("10000010"), std::string::npos);  // the newest kept
    slow->take(0ms, dropped);
    EXPECT_EQ(dropped, 0u);
}

TEST(LiveFeed, ATakeWakesOnPublishAndEndedSubscribersAreForgotten) {
    web::LiveFeed feed;
    auto waiting = feed.subscribe({});
    {
        auto gone = feed.subscribe({});
        EXPECT_EQ(feed.subscribers(), 2u);
    }
    EXPECT_EQ(feed.subscribers(), 1u);
    std::thread publisher([&] {
        std::this_thread::sleep_for(50ms);
        const std::vector<Uplink> one{uplink("26000001", "X", "g")};
        feed.publish(one);
    });
    const auto begun = std::chrono::steady_clock::now();
    std::uint64_t dropped = 0;
    const auto events = waiting->take(5s, dropped);
    const auto took = std::chrono::steady_clock::now() - begun;
    publisher.join();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_LT(took, 2s);
}

}  // namespace
