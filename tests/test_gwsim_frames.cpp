// The gateway simulator's frames and datagrams, read back with the program's
// own decoders: what the simulator sends is what the program must see.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "frames.h"
#include "main.h"
#include "src/functions.h"

namespace {

std::string hexOf(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0F];
    }
    return out;
}

const char* chars(const gwsim::Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }

struct FrameCase {
    const char* name;
    gwsim::DataFrame frame;
    int expectedMType;  // as lorawanMessageType counts: MType + 1
};

void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class DataFrameRoundTrip : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DataFrameRoundTrip, DecodesToWhatWasGiven) {
    const gwsim::DataFrame& given = GetParam().frame;
    const gwsim::Bytes phy = gwsim::buildDataFrame(given);
    ASSERT_EQ(phy.size(), 13 + given.fopts.size() + given.payload.size());

    gwsim::RxMetadata meta;
    meta.tmst = 4000000123U;
    meta.time = "2026-12-17T10:11:12.345678Z";
    meta.chan = 5;
    meta.rfch = 0;
    meta.freq = "867.5";
    meta.datr = "SF10BW125";
    meta.lsnr = -12.5;
    meta.rssi = -117;
    const std::uint64_t eui = 0xAA555A0000000101ULL;
    const std::vector<std::string> entries{gwsim::rxpkEntryJson(meta, phy)};
    const gwsim::Bytes datagram = gwsim::buildPushData(0xBEEF, eui, entries);

    EXPECT_EQ(lorawanMessageType(chars(datagram), datagram.size()), GetParam().expectedMType);

    const DecodedList rx = gatewayRxData(chars(datagram), datagram.size());
    ASSERT_TRUE(std::get<bool>(rx[RxReturnValid]));
    EXPECT_EQ(std::get<std::string>(rx[RxGatewayEui]), "aa555a0000000101");
    EXPECT_EQ(std::get<std::int32_t>(rx[RxChan]), 5);
    EXPECT_EQ(std::get<std::int32_t>(rx[RxRfch]), 0);
    EXPECT_FLOAT_EQ(std::get<float>(rx[RxFreq]), 867.5F);
    EXPECT_EQ(std::get<std::int32_t>(rx[RxStat]), 1);
    EXPECT_EQ(std::get<std::string>(rx[RxModu]), "LORA");
    EXPECT_EQ(std::get<std::string>(rx[RxDatr]), "SF10BW125");
    EXPECT_EQ(std::get<std::string>(rx[RxCodr]), "4/5");
    EXPECT_FLOAT_EQ(std::get<float>(rx[RxLsnr]), -12.5F);
    EXPECT_FLOAT_EQ(std::get<float>(rx[RxRssi]), -117.0F);
    EXPECT_EQ(std::get<std::int32_t>(rx[RxSize]), static_cast<std::int32_t>(phy.size()));
    EXPECT_EQ(std::get<std::string>(rx[RxTime]), "2026-12-17T10:11:12.345678Z");
    EXPECT_EQ(std::get<std::string>(rx[RxTmst]), "4000000123");

    const DecodedList up = lorawanUplinkMessage(chars(datagram), datagram.size());
    ASSERT_TRUE(std::get<bool>(up[UpReturnValid]));
    EXPECT_EQ(std::get<std::string>(up[UpDevAddr]), gwsim::devAddrText(given.devAddr));
    EXPECT_EQ(std::get<std::int32_t>(up[UpFPort]), given.fport);
    EXPECT_EQ(std::get<std::int32_t>(up[UpFCnt]), given.fcnt);
    EXPECT_EQ(std::get<std::string>(up[UpEncHexPayload]), hexOf(given.payload));
    EXPECT_EQ(std::get<std::string>(up[UpEncHexMic]), hexOf({given.mic.begin(), given.mic.end()}));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DataFrameRoundTrip,
    ::testing::Values(
        FrameCase{"Unconfirmed", {false, 0x260B1234, 0x80, 7, {}, 1, {0x01, 0x02, 0x03}, {0x11, 0x22, 0x33, 0x44}}, 3},
        FrameCase{"ConfirmedWithFOpts", {true, 0xFC004A21, 0x00, 0x1234, {0x02}, 223, {0xFF, 0x00}, {1, 2, 3, 4}}, 5},
        FrameCase{"FullFOptsHighFCnt",
                  {false, 0xE0020001, 0xA0, 0xFFFF, gwsim::Bytes(15, 0x03), 100, gwsim::Bytes(40, 0x5A), {9, 8, 7, 6}},
                  3},
        // The DevAddr bytes must come out in the right order even when they all differ.
        FrameCase{"DistinctAddressBytes", {false, 0x1E2D3C4B, 0x00, 0x0100, {}, 2, {0xAB}, {0xDE, 0xAD, 0xBE, 0xEF}}, 3}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(GwsimFrames, EntryIsLaidOutAsAForwarderWritesIt) {
    gwsim::RxMetadata meta;
    meta.tmst = 3512348611U;
    meta.time = "2026-01-02T03:04:05.000006Z";
    meta.chan = 2;
    meta.rfch = 1;
    meta.freq = "868.5";
    meta.lsnr = 7.5;
    meta.rssi = -57;
    const gwsim::Bytes phy{0x40, 0x01, 0x02, 0x03, 0x04};
    EXPECT_EQ(gwsim::rxpkEntryJson(meta, phy),
              R"({"tmst":3512348611,"time":"2026-01-02T03:04:05.000006Z","chan":2,"rfch":1,"freq":868.5,"stat":1,)"
              R"("modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":7.5,"rssi":-57,"size":5,"data":"QAECAwQ="})");

    const gwsim::Bytes push = gwsim::buildPushData(0x1234, 0x0102030405060708ULL, std::vector<std::string>{"{}"});
    const gwsim::Bytes header{2, 0x12, 0x34, 0x00, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_GE(push.size(), header.size());
    EXPECT_EQ(gwsim::Bytes(push.begin(), push.begin() + 12), header);
    EXPECT_EQ(std::string(push.begin() + 12, push.end()), R"({"rxpk":[{}]})");
    EXPECT_EQ(gwsim::buildPullData(0x1234, 0x0102030405060708ULL), (gwsim::Bytes{2, 0x12, 0x34, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(GwsimFrames, JoinRequestIsMTypeZero) {
    const gwsim::Bytes phy = gwsim::buildJoinRequest({0x70B3D57ED0000000ULL, 0x0004A30B00000001ULL, 0x0102, {1, 2, 3, 4}});
    ASSERT_EQ(phy.size(), 23U);
    EXPECT_EQ(phy[0], 0x00);
    EXPECT_EQ(phy[9], 0x01);  // DevEUI least significant byte first
    const gwsim::Bytes datagram = gwsim::buildPushData(1, 1, std::vector<std::string>{gwsim::rxpkEntryJson({}, phy)});
    EXPECT_EQ(lorawanMessageType(chars(datagram), datagram.size()), 1);
}

TEST(GwsimFrames, BundleSplitsIntoItsEntriesAndEachDecodes) {
    std::vector<std::string> entries;
    std::vector<gwsim::DataFrame> frames;
    for (std::uint16_t i = 0; i < 4; ++i) {
        gwsim::DataFrame f;
        f.devAddr = gwsim::deviceIdentity(i).devAddr;
        f.fcnt = static_cast<std::uint16_t>(100 + i);
        f.fport = static_cast<std::uint8_t>(10 + i);
        f.payload = gwsim::Bytes(i + 1U, static_cast<std::uint8_t>(i));
        gwsim::RxMetadata meta;
        meta.stat = i == 2 ? -1 : 1;
        meta.rssi = -60 - i;
        frames.push_back(f);
        entries.push_back(gwsim::rxpkEntryJson(meta, gwsim::buildDataFrame(f)));
    }
    const gwsim::Bytes datagram = gwsim::buildPushData(7, 0xB827EBFFFE510000ULL, entries);
    const std::optional<RxpkEntries> split = splitRxpkEntries(datagramJson(chars(datagram), datagram.size()));
    ASSERT_TRUE(split.has_value());
    ASSERT_EQ(split->entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(split->entries[i], entries[i]);
        // The entry alone in a datagram with the same header, as the program handles it.
        gwsim::Bytes single = gwsim::buildPushData(7, 0xB827EBFFFE510000ULL, std::vector<std::string>{std::string(split->entries[i])});
        const DecodedList rx = gatewayRxData(chars(single), single.size());
        const DecodedList up = lorawanUplinkMessage(chars(single), single.size());
        EXPECT_EQ(std::get<std::int32_t>(rx[RxStat]), i == 2 ? -1 : 1);
        EXPECT_FLOAT_EQ(std::get<float>(rx[RxRssi]), static_cast<float>(-60 - static_cast<int>(i)));
        EXPECT_EQ(std::get<std::string>(up[UpDevAddr]), gwsim::devAddrText(frames[i].devAddr));
        EXPECT_EQ(std::get<std::int32_t>(up[UpFCnt]), frames[i].fcnt);
        EXPECT_EQ(std::get<std::int32_t>(up[UpFPort]), frames[i].fport);
        EXPECT_EQ(std::get<std::string>(up[UpEncHexPayload]), hexOf(frames[i].payload));
    }
}

TEST(GwsimFrames, Base64MatchesKnownVectorsAndDecodesBack) {
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        const gwsim::Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(gwsim::base64Encode(bytes), encoded) << plain;
    }
    gwsim::Bytes all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
    for (std::size_t n : {1U, 2U, 3U, 4U, 31U, 255U, 256U}) {
        const gwsim::Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        EXPECT_EQ(base64ToHexArray(gwsim::base64Encode(part)), part) << n;
    }
}

TEST(GwsimFrames, DevicesMapToTheIntendedOperatorsWithDistinctAddresses) {
    std::set<std::uint32_t> seen;
    std::set<std::string> operators;
    const auto check = [&](std::uint64_t device) {
        const gwsim::DeviceIdentity id = gwsim::deviceIdentity(device);
        EXPECT_EQ(getNetId(gwsim::devAddrText(id.devAddr)), id.network) << "device " << device;
        EXPECT_TRUE(seen.insert(id.devAddr).second) << "DevAddr of device " << device << " repeats";
        operators.insert(std::string(id.network));
    };
    for (std::uint64_t d = 0; d < 8000; ++d) check(d);  // past the end of the type-6 range (6 x 1024)
    for (std::uint64_t d = 6 * 131072 - 60; d < 6 * 131072 + 60; ++d) check(d);  // past the end of the type-3 range
    EXPECT_EQ(operators, (std::set<std::string>{"The Things Network", "Actility", "Orange", "KPN", "Digita", "Netmore"}));
}

TEST(GwsimFrames, AnswersAreCheckedFieldByField) {
    struct Case {
        gwsim::Bytes answer;
        std::uint8_t sent;
        gwsim::AckStatus expected;
    };
    const std::vector<Case> cases{
        {{2, 0xAB, 0xCD, 0x01}, gwsim::kPushData, gwsim::AckStatus::Ok},
        {{2, 0xAB, 0xCD, 0x04}, gwsim::kPullData, gwsim::AckStatus::Ok},
        {{2, 0xAB, 0xCD, 0x04}, gwsim::kPushData, gwsim::AckStatus::WrongIdentifier},
        {{2, 0xAB, 0xCD, 0x01}, gwsim::kPullData, gwsim::AckStatus::WrongIdentifier},
        {{1, 0xAB, 0xCD, 0x01}, gwsim::kPushData, gwsim::AckStatus::WrongVersion},
        {{2, 0xAB, 0xCD}, gwsim::kPushData, gwsim::AckStatus::WrongLength},
        {{2, 0xAB, 0xCD, 0x01, 0x00}, gwsim::kPushData, gwsim::AckStatus::WrongLength},
    };
    for (const Case& c : cases) {
        const std::string answer(c.answer.begin(), c.answer.end());
        EXPECT_EQ(gwsim::checkAck(answer, c.sent), c.expected) << hexOf(c.answer);
    }
    // The token reads back as the header wrote it.
    const gwsim::Bytes header = gwsim::datagramHeader(0xABCD, gwsim::kPushData, 0);
    EXPECT_EQ(gwsim::ackToken(std::string(header.begin(), header.begin() + 4)), 0xABCD);
}

TEST(GwsimFrames, TimeIsUtcWithMicroseconds) {
    // 2026-12-17 00:14:34 UTC
    const std::chrono::system_clock::time_point t{std::chrono::seconds(1797466474) + std::chrono::microseconds(123456)};
    EXPECT_EQ(gwsim::isoTime(t), "2026-12-17T00:14:34.123456Z");
}

}  // namespace
