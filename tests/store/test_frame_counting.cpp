// The rule of packet_counter and of the row's values, uplink by uplink: the
// plain rule in arrival order, copies that come late (through another
// gateway's backhaul, or from another instance's backlog) and frames stored
// after newer ones; and the frames counted as their column keeps them.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "store/frame_counting.h"

namespace {

// One uplink of a device: its counter, MIC ("" not known) and the second of
// its reception, and what it does to the row.
struct Step {
    int fcnt;
    const char* mic;
    int second;
    RowEffect effect;
};

struct Sequence {
    const char* what;
    std::vector<Step> steps;
    int packets;        // packet_counter at the end
    int rowFcnt;        // the frame counter the row shows at the end
};

Uplink uplinkOf(const Step& s) {
    Uplink u;
    u.fcnt = std::to_string(s.fcnt);
    u.mic = s.mic;
    char datetime[64];
    std::snprintf(datetime, sizeof datetime, "2026-12-17 10:%02d:%02d", s.second / 60, s.second % 60);
    u.datetime = datetime;
    return u;
}

constexpr RowEffect I = RowEffect::Inserted;
constexpr RowEffect S = RowEffect::Same;
constexpr RowEffect C = RowEffect::Counted;
constexpr RowEffect L = RowEffect::Late;
constexpr RowEffect K = RowEffect::LateCounted;

TEST(FrameCounting, EachUplinkCountsAndRewritesTheRowByTheRule) {
    const std::vector<Sequence> sequences{
        {"copies one after the other, as they arrive from several gateways",
         {{1, "0000000a", 100, I}, {1, "0000000a", 100, S}, {2, "0000000b", 200, C}, {2, "0000000b", 201, S}},
         2, 2},
        {"a frame counter seen before, in another frame (the device restarted)",
         {{5, "0000000a", 100, I}, {6, "0000000b", 200, C}, {5, "0000000c", 300, C}}, 3, 5},
        {"a copy of a frame counted before, come late through another backhaul",
         {{5, "0000000a", 100, I}, {6, "0000000b", 200, C}, {5, "0000000a", 300, L}}, 2, 6},
        {"another instance's backlog stored after newer frames",
         {{1, "0000000a", 100, I},
          {2, "0000000b", 200, C},
          {3, "0000000c", 300, C},
          {4, "0000000d", 400, C},
          {2, "0000000b", 200, L},
          {3, "0000000c", 299, L},
          {4, "0000000d", 399, L},
          {4, "0000000d", 400, S}},
         4, 4},
        {"a frame only the late instance heard counts, but leaves the row",
         {{1, "0000000a", 100, I}, {2, "0000000b", 200, C}, {4, "0000000d", 400, C}, {3, "0000000c", 300, K}}, 4, 4},
        {"counter 0 after its wrap is a new frame",
         {{0, "0000000a", 100, I}, {65535, "0000000b", 200, C}, {0, "0000000c", 300, C}}, 3, 0},
        {"a copy from before a restart, received after the row's frame, goes forward: it counts",
         {{57, "0000000a", 100, I}, {0, "0000000b", 200, C}, {57, "0000000a", 300, C}}, 3, 57},
        {"MIC not known (records of an earlier version): the plain rule",
         {{5, "", 100, I}, {6, "", 200, C}, {5, "", 300, C}, {5, "", 400, S}}, 3, 5},
    };
    for (const Sequence& seq : sequences) {
        SCOPED_TRACE(seq.what);
        DeviceRow row = newDeviceRow(uplinkOf(seq.steps.front()));
        int packets = 1;
        for (std::size_t i = 1; i < seq.steps.size(); ++i) {
            const RowEffect effect = takeUplink(row, uplinkOf(seq.steps[i]));
            EXPECT_EQ(static_cast<int>(effect), static_cast<int>(seq.steps[i].effect)) << "uplink " << i;
            if (countedFrame(effect)) ++packets;
        }
        EXPECT_EQ(packets, seq.packets);
        EXPECT_EQ(row.fcnt, std::to_string(seq.rowFcnt));
    }
}

// The device keeps the last 16 frames counted: a copy that comes after more
// new frames than that counts again.
TEST(FrameCounting, ACopyLaterThanTheFramesKeptCountsAgain) {
    DeviceRow row = newDeviceRow(uplinkOf({0, "00000100", 100, I}));
    for (int f = 1; f <= 16; ++f) {
        ASSERT_EQ(takeUplink(row, uplinkOf({f, "00000000", 100 + f, C})), RowEffect::Counted);
    }
    EXPECT_EQ(takeUplink(row, uplinkOf({1, "00000000", 50, L})), RowEffect::Late);
    EXPECT_EQ(takeUplink(row, uplinkOf({0, "00000100", 50, K})), RowEffect::LateCounted);
}

// The frames counted before are asked for only for an uplink that goes back
// against its row and the uplinks before it: in frame counter or in time.
TEST(FrameCounting, OnlyAnUplinkThatGoesBackAsksForTheFramesCountedBefore) {
    DeviceReach reach;
    const std::vector<std::pair<Step, bool>> steps{
        {{5, "", 100, I}, false},  {{6, "", 200, I}, false}, {{6, "", 200, I}, false},
        {{5, "", 300, I}, true},   {{7, "", 250, I}, true},  {{65535, "", 400, I}, false},
        {{0, "", 500, I}, true},   {{65535, "", 600, I}, false},
    };
    // The reach keeps a view of the latest time: the uplinks outlive it.
    std::vector<Uplink> uplinks;
    for (const auto& step : steps) uplinks.push_back(uplinkOf(step.first));
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(reach.goesBack(uplinks[i]), steps[i].second) << "uplink " << i;
    }
}

TEST(FrameCounting, CountedFramesAsTheColumnKeepsThem) {
    CountedFrames frames;
    frames.add({0x01020304, 0xA1B2C3D4});
    frames.add({7, 0});
    const std::string bytes = frames.bytes();
    EXPECT_EQ(bytes, std::string("\x04\x03\x02\x01\xA1\xB2\xC3\xD4\x07\x00\x00\x00\x00\x00\x00\x00", 16));
    const CountedFrames back = CountedFrames::fromBytes(bytes + "\x01\x02\x03");  // a torn frame is left out
    EXPECT_TRUE(back.contains({0x01020304, 0xA1B2C3D4}));
    EXPECT_TRUE(back.contains({7, 0}));
    EXPECT_EQ(back.bytes(), bytes);
    EXPECT_EQ(countedFrameOf(uplinkOf({513, "A1b2c3d4", 1, I})), (CountedFrame{513, 0xA1B2C3D4}));
    for (const char* mic : {"", "a1b2c3", "a1b2c3d4e5", "a1b2c3g4"}) {
        EXPECT_FALSE(countedFrameOf(uplinkOf({1, mic, 1, I}))) << mic;
    }
}

}  // namespace
