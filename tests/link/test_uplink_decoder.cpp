// Decoding of packet-forwarder datagrams as the program runs it: each rxpk
// entry's receive metadata and LoRaWAN frame (decodeEntry), every entry of a
// datagram (decodeDatagram), the split of the rxpk array, and the
// positional lists read from a datagram's first entry.
//
// Every datagram is copied into a heap block of exactly its length, so that a
// sanitizer build reports any read past `length`.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "link/uplink_decoder.h"
#include "base/log.h"
#include "wire.h"

namespace {

using wire::Bytes;

constexpr std::uint64_t kGatewayEui = 0xAA0500FF100FB827ULL;
constexpr std::string_view kGatewayEuiText = "aa0500ff100fb827";
constexpr std::uint16_t kToken = 0x3A7C;

// Written by hand, independent of the builder: an unconfirmed data up of
// 260b1234, FCnt 513, FPort 10, payload c1 c2 c3, MIC a1 b2 c3 d4 ...
const Bytes kKnownFrame{0x40, 0x34, 0x12, 0x0B, 0x26, 0x00, 0x01, 0x02, 0x0A, 0xC1, 0xC2, 0xC3, 0xA1, 0xB2, 0xC3, 0xD4};
constexpr std::string_view kKnownFrameBase64 = "QDQSCyYAAQIKwcLDobLD1A==";
// ... and a PUSH_DATA carrying it: version 2, token 3a7c, identifier 00, the EUI, the JSON text.
const std::string kKnownDatagram =
    std::string("\x02\x3A\x7C\x00\xAA\x05\x00\xFF\x10\x0F\xB8\x27", 12) +
    R"({"rxpk":[{"tmst":3512348611,"time":"2024-05-01T10:00:00.000000Z","chan":2,"rfch":0,"freq":868.100000,)"
    R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":9.5,"rssi":-57,"size":16,)"
    R"("data":"QDQSCyYAAQIKwcLDobLD1A=="}]})";

// The fields of kKnownFrame, for the tests that build it with changes.
wire::DataFrame knownFrame() {
    wire::DataFrame frame;
    frame.mhdr = proto::kMhdrUnconfirmedUp;
    frame.devAddr = 0x260B1234;
    frame.fcnt = 513;
    frame.fport = 10;
    frame.payload = {0xC1, 0xC2, 0xC3};
    frame.mic = {0xA1, 0xB2, 0xC3, 0xD4};
    return frame;
}

// The rxpk entry of the known datagram, carrying `frame`.
wire::RxpkEntry entryOf(const Bytes& frame) {
    wire::RxpkEntry meta;
    meta.time = "2024-05-01T10:00:00.000000Z";
    meta.chan = 2;
    return wire::rxpk(frame, meta);
}

// An entry whose "data" and "size" are given as they are.
wire::RxpkEntry entryOf(std::string_view data, std::size_t size) {
    wire::RxpkEntry entry = entryOf(Bytes{});
    entry.data = data;
    entry.size = size;
    return entry;
}

// {"rxpk":[entry]}
std::string rxpkArray(const wire::RxpkEntry& entry) {
    return wire::pushJson(std::span(&entry, 1));
}

// A PUSH_DATA of the known header carrying `json`.
std::string pushData(std::string_view json) {
    const Bytes datagram = wire::pushDataJson(kToken, kGatewayEui, json);
    return std::string(datagram.begin(), datagram.end());
}

// A received datagram in a heap block of exactly its length.
class Datagram {
public:
    explicit Datagram(std::string_view bytes) : size_(bytes.size()), bytes_(new char[bytes.size()]) {
        std::memcpy(bytes_.get(), bytes.data(), bytes.size());
    }
    const char* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

DecodedList gatewayRx(const Datagram& d) { return gatewayRxData(d.data(), d.size()); }
int messageType(const Datagram& d) { return lorawanMessageType(d.data(), d.size()); }
DecodedList uplink(const Datagram& d) { return lorawanUplinkMessage(d.data(), d.size()); }

// Standard output written by `run` with the log threshold at `level`.
template <class F>
std::string stdoutAt(int level, F run) {
    setLogLevel(level);
    testing::internal::CaptureStdout();
    run();
    std::string out = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    return out;
}

enum Kind : std::size_t { kBool = 0, kInt = 1, kFloat = 2, kText = 3 };
const std::initializer_list<Kind> kGatewayRxKinds{kBool, kText, kInt,  kText, kText, kText, kFloat, kFloat,
                                                  kText, kInt,  kFloat, kInt, kInt,  kText, kText};
const std::initializer_list<Kind> kUplinkKinds{kBool, kText, kInt, kInt, kText, kText};

// Each position holds its fixed type, and asking for another one throws.
void expectLayout(const DecodedList& list, std::initializer_list<Kind> kinds) {
    ASSERT_EQ(list.size(), kinds.size());
    std::size_t position = 0;
    for (const Kind kind : kinds) {
        EXPECT_EQ(list[position].index(), kind) << "position " << position;
        if (kind == kBool) {
            EXPECT_THROW((void)std::get<std::string>(list[position]), std::bad_variant_access);
        } else {
            EXPECT_THROW((void)std::get<bool>(list[position]), std::bad_variant_access);
        }
        ++position;
    }
}

void expectUplinkDefaults(const DecodedList& up) {
    expectLayout(up, kUplinkKinds);
    EXPECT_FALSE(std::get<bool>(up[UpReturnValid]));
    EXPECT_EQ(std::get<std::string>(up[UpDevAddr]), "");
    EXPECT_EQ(std::get<std::int32_t>(up[UpFPort]), 0);
    EXPECT_EQ(std::get<std::int32_t>(up[UpFCnt]), 0);
    EXPECT_EQ(std::get<std::string>(up[UpEncHexPayload]), "");
    EXPECT_EQ(std::get<std::string>(up[UpEncHexMic]), "");
}

// Positions 2 to 14 of a list whose rxpk values are all missing.
void expectGatewayRxDefaults(const DecodedList& rx) {
    expectLayout(rx, kGatewayRxKinds);
    EXPECT_EQ(std::get<std::string>(rx[RxGatewayEui]), kGatewayEuiText);
    for (const std::size_t text : {RxCodr, RxData, RxDatr, RxModu, RxTime, RxTmst}) {
        EXPECT_EQ(std::get<std::string>(rx[text]), "") << "position " << text;
    }
    for (const std::size_t number : {RxChan, RxRfch, RxSize, RxStat}) {
        EXPECT_EQ(std::get<std::int32_t>(rx[number]), 0) << "position " << number;
    }
    for (const std::size_t number : {RxFreq, RxLsnr, RxRssi}) {
        EXPECT_EQ(std::get<float>(rx[number]), 0.0F) << "position " << number;
    }
}

constexpr const char* kIntInvalid = "Ungültiger String: Kann nicht in einen Integer konvertiert werden. Rückgabe: 0\n";
constexpr const char* kFloatInvalid = "Ungültiger String: Kann nicht in einen Float konvertiert werden. Rückgabe: 0.0\n";

// What the program's decoder makes of one entry, and what it writes, at log
// level `level`.
struct EntryResult {
    DecodedEntry entry;
    std::string out;
    std::string err;
};

EntryResult decodeOne(std::string_view entryJson, int level = 3) {
    EntryResult r;
    setLogLevel(level);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    r.entry = decodeEntry(std::string(kGatewayEuiText), entryJson);
    r.err = testing::internal::GetCapturedStderr();
    r.out = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    return r;
}

void expectNoFrame(const FrameFields& f) {
    EXPECT_EQ(f.devAddr, "");
    EXPECT_EQ(f.fPort, 0);
    EXPECT_EQ(f.fCnt, 0);
    EXPECT_EQ(f.payload, "");
    EXPECT_EQ(f.mic, "");
}

class Decoding : public testing::Test {
protected:
    wire::DataFrame frame = knownFrame();
    Bytes bytes() const { return wire::dataFrame(frame); }
    std::string entryJson() const { return wire::rxpkJson(entryOf(bytes())); }
    Datagram datagram() const { return Datagram(pushData(rxpkArray(entryOf(bytes())))); }
};

// The builder makes the known frame and datagram, so that every test that
// changes them starts from the hand-written bytes.
TEST_F(Decoding, FixtureBuildsTheKnownFrameAndDatagram) {
    EXPECT_EQ(bytes(), kKnownFrame);
    EXPECT_EQ(wire::base64Encode(kKnownFrame), kKnownFrameBase64);
    EXPECT_EQ(pushData(rxpkArray(entryOf(bytes()))), kKnownDatagram);
}

// ----------------------------------------------------------------- decodeEntry

TEST_F(Decoding, EveryValueOfAnEntryIsRead) {
    const EntryResult r = decodeOne(entryJson());
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Uplink Message: Payload successfully processed.\n");
    EXPECT_EQ(decodeOne(entryJson(), 2).out, "");  // logged at Verbose
    EXPECT_EQ(r.entry.kind, EntryKind::DataUplink);
    EXPECT_EQ(r.entry.messageType, proto::kMessageTypeUnconfirmedUp);
    const RxMetadata& rx = r.entry.rx;
    EXPECT_EQ(rx.gatewayEui, kGatewayEuiText);
    EXPECT_EQ(rx.chan, 2);
    EXPECT_EQ(rx.codr, "4/5");
    EXPECT_EQ(rx.data, kKnownFrameBase64);
    EXPECT_EQ(rx.datr, "SF7BW125");
    EXPECT_EQ(rx.freq, 868.1F);
    EXPECT_EQ(rx.lsnr, 9.5F);
    EXPECT_EQ(rx.modu, "LORA");
    EXPECT_EQ(rx.rfch, 0);
    EXPECT_EQ(rx.rssi, -57.0F);
    EXPECT_EQ(rx.size, 16);
    EXPECT_EQ(rx.stat, 1);
    EXPECT_EQ(rx.time, "2024-05-01T10:00:00.000000Z");
    EXPECT_EQ(rx.tmst, "3512348611");
    const FrameFields& f = r.entry.frame;
    EXPECT_EQ(f.devAddr, "260b1234");
    EXPECT_EQ(f.fPort, 10);
    EXPECT_EQ(f.fCnt, 513);
    EXPECT_EQ(f.payload, "c1c2c3");
    EXPECT_EQ(f.mic, "a1b2c3d4");
}

TEST_F(Decoding, MessageTypeIsTheMTypePlusOneAndOnlyDataUpIsDecoded) {
    const struct {
        std::uint8_t mhdr;
        int expected;
        EntryKind kind;
    } cases[] = {
        {0x00, 1, EntryKind::JoinRequest}, {0x20, 2, EntryKind::NotDataUplink}, {0x40, 3, EntryKind::DataUplink},
        {0x60, 4, EntryKind::NotDataUplink}, {0x80, 5, EntryKind::DataUplink}, {0xA0, 6, EntryKind::NotDataUplink},
        {0xC0, 7, EntryKind::NotDataUplink}, {0xE0, 8, EntryKind::NotDataUplink},
        // Bits 4 to 0 play no part.
        {0x5F, 3, EntryKind::DataUplink}, {0x9F, 5, EntryKind::DataUplink}, {0x1F, 1, EntryKind::JoinRequest},
        {0xFF, 8, EntryKind::NotDataUplink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("MHDR " + std::to_string(c.mhdr));
        frame.mhdr = c.mhdr;
        const EntryResult r = decodeOne(entryJson());
        EXPECT_EQ(r.entry.messageType, c.expected);
        EXPECT_EQ(r.entry.kind, c.kind);
        // What is not a data uplink is passed over without a word.
        if (c.kind != EntryKind::DataUplink) {
            EXPECT_EQ(r.out, "");
        }
        EXPECT_EQ(messageType(datagram()), c.expected);
    }
}

// Only the MHDR byte is needed for the type; no frame at all gives 0.
TEST_F(Decoding, MessageTypeOfShortAndMissingFrames) {
    const struct {
        std::string json;
        int expected;
        EntryKind kind;
    } cases[] = {
        {wire::rxpkJson(entryOf(Bytes{proto::kMhdrConfirmedUp})), proto::kMessageTypeConfirmedUp,
         EntryKind::Undecodable},                                               // a data up too short for its header
        {wire::rxpkJson(entryOf("g", 1)), 0, EntryKind::NotDataUplink},  // one character decodes to no byte
        {wire::rxpkJson(entryOf("", 0)), 0, EntryKind::NotDataUplink},
        {R"({"tmst":1,"chan":2})", 0, EntryKind::NotDataUplink},
        {"{}", 0, EntryKind::NotDataUplink},
        {"[1,2]", 0, EntryKind::NotDataUplink},  // not an object: an entry without members
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const EntryResult r = decodeOne(c.json);
        EXPECT_EQ(r.entry.messageType, c.expected);
        EXPECT_EQ(r.entry.kind, c.kind);
        if (c.json.front() == '{' && c.json.size() > 2) {
            EXPECT_EQ(messageType(Datagram(pushData(R"({"rxpk":[)" + c.json + "]}"))), c.expected);
        }
    }
}

// Frame data that is not base64 makes the entry undecodable, with its line;
// the list-returning functions report it their own way.
TEST_F(Decoding, InvalidBase64IsUndecodable) {
    const std::string good(kKnownFrameBase64);
    for (const std::string& data :
         std::vector<std::string>{"QDQS-yY", "QDQS_yY", "QDQS yY", good.substr(0, 8) + "!" + good.substr(9)}) {
        SCOPED_TRACE(data);
        const EntryResult r = decodeOne(wire::rxpkJson(entryOf(data, 16)), 1);
        EXPECT_EQ(r.entry.kind, EntryKind::Undecodable);
        EXPECT_EQ(r.out, "Error in handling received Message: Ungültiges Base64-Zeichen\n");
        expectNoFrame(r.entry.frame);

        const Datagram d(pushData(rxpkArray(entryOf(data, 16))));
        try {
            (void)messageType(d);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Ungültiges Base64-Zeichen");
        }
        DecodedList up;
        EXPECT_EQ(stdoutAt(1, [&] { up = uplink(d); }), "Uplink Message: Ungültiges Base64-Zeichen\n");
        expectUplinkDefaults(up);
    }
}

// The known frame with other DevAddr and FCnt bytes, written by hand.
TEST_F(Decoding, DevAddrAndFCntAreSentLeastSignificantByteFirst) {
    const struct {
        std::array<std::uint8_t, 4> devAddr;
        std::array<std::uint8_t, 2> fCnt;
        const char* devAddrText;
        std::int32_t fCntValue;
    } cases[] = {
        {{0x34, 0x12, 0x0B, 0x26}, {0x01, 0x02}, "260b1234", 513},
        {{0xEF, 0xCD, 0xAB, 0x0F}, {0xFF, 0xFF}, "0fabcdef", 65535},
        {{0x01, 0x00, 0x00, 0x00}, {0x00, 0x01}, "00000001", 256},
        {{0x00, 0x00, 0x00, 0xFE}, {0x00, 0x00}, "fe000000", 0},
    };
    for (const auto& c : cases) {
        Bytes sent = kKnownFrame;
        std::copy(c.devAddr.begin(), c.devAddr.end(), sent.data() + proto::kOffDevAddr);
        std::copy(c.fCnt.begin(), c.fCnt.end(), sent.data() + proto::kOffFCnt);
        const FrameFields f = decodeOne(wire::rxpkJson(entryOf(sent))).entry.frame;
        EXPECT_EQ(f.devAddr, c.devAddrText);
        EXPECT_EQ(f.fCnt, c.fCntValue) << c.devAddrText;
    }
}

// FOpts are skipped by their length in FCtrl's low four bits; the upper bits
// (ADR, ACK, ...) change nothing.
TEST_F(Decoding, FOptsAreSkippedAndUpperFCtrlBitsIgnored) {
    for (const std::uint8_t upper : std::initializer_list<std::uint8_t>{0x00, 0x80, 0x20, 0xF0}) {
        SCOPED_TRACE(int{upper});
        frame.fctrl = upper;
        frame.fopts = {0x02, 0x03, 0x04};
        const DecodedEntry e = decodeOne(entryJson()).entry;
        EXPECT_EQ(e.kind, EntryKind::DataUplink);
        EXPECT_EQ(e.frame.fPort, 10);
        EXPECT_EQ(e.frame.payload, "c1c2c3");
        EXPECT_EQ(e.frame.mic, "a1b2c3d4");
    }
}

// A data frame needs 12 + FOptsLen bytes: MHDR, DevAddr, FCtrl, FCnt, FOpts
// and MIC. Shorter bytes name no device. A frame of exactly that length has
// no FPort (-1) and no payload; its MIC never overlaps the header.
TEST_F(Decoding, LengthChecksAtTheirBoundaries) {
    const struct {
        std::size_t fOptsLen;
        std::size_t cutTo;
        bool valid;
        std::int32_t fPort;
        const char* payload;
        const char* mic;
    } cases[] = {
        // FOptsLen 0: bytes 40 34 12 0b 26 00 01 02 | 0a | c1 c2 c3 | a1 b2 c3 d4
        {0, 8, false, 0, "", ""},
        {0, 9, false, 0, "", ""},
        {0, 11, false, 0, "", ""},
        {0, 12, true, -1, "", "0ac1c2c3"},
        {0, 13, true, 10, "", "c1c2c3a1"},
        {0, 14, true, 10, "c1", "c2c3a1b2"},
        {0, 16, true, 10, "c1c2c3", "a1b2c3d4"},
        // FOptsLen 2: bytes 40 34 12 0b 26 02 01 02 | f0 f1 | 0a | c1 c2 c3 | a1 b2 c3 d4
        {2, 10, false, 0, "", ""},
        {2, 11, false, 0, "", ""},
        {2, 12, false, 0, "", ""},
        {2, 13, false, 0, "", ""},
        {2, 14, true, -1, "", "0ac1c2c3"},
        {2, 15, true, 10, "", "c1c2c3a1"},
        {2, 18, true, 10, "c1c2c3", "a1b2c3d4"},
        // FOptsLen 15: FOpts f0 ... fe
        {15, 26, false, 0, "", ""},
        {15, 27, true, -1, "", "0ac1c2c3"},
        {15, 28, true, 10, "", "c1c2c3a1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("FOptsLen " + std::to_string(c.fOptsLen) + ", " + std::to_string(c.cutTo) + " bytes");
        frame.fopts.clear();
        for (std::size_t i = 0; i < c.fOptsLen; ++i) frame.fopts.push_back(static_cast<std::uint8_t>(0xF0 + i));
        Bytes cut = bytes();
        ASSERT_LE(c.cutTo, cut.size());
        cut.resize(c.cutTo);
        const std::string json = wire::rxpkJson(entryOf(cut));

        if (!c.valid) {
            const std::string reason = c.cutTo < 12 ? "Uplink Message: Payload size is too small.\n"
                                                    : "Uplink Message: FOptsLen exceeds payload size.\n";
            const EntryResult r = decodeOne(json, 2);
            EXPECT_EQ(r.out, reason + "Uplink Message processing error, Message skipped!\n");
            EXPECT_EQ(decodeOne(json, 1).out, reason);
            EXPECT_EQ(decodeOne(json, 0).out, "");
            EXPECT_EQ(r.entry.kind, EntryKind::Undecodable);
            expectNoFrame(r.entry.frame);
            continue;
        }
        const EntryResult r = decodeOne(json, 3);
        EXPECT_EQ(r.out, "Uplink Message: Payload successfully processed.\n");
        EXPECT_EQ(r.entry.kind, EntryKind::DataUplink);
        EXPECT_EQ(r.entry.frame.devAddr, "260b1234");
        EXPECT_EQ(r.entry.frame.fCnt, 513);
        EXPECT_EQ(r.entry.frame.fPort, c.fPort);
        EXPECT_EQ(r.entry.frame.payload, c.payload);
        EXPECT_EQ(r.entry.frame.mic, c.mic);
    }
}

// ------------------------------------------------------ the positional lists

// The lists hold the live decoder's values of the datagram's first entry, in
// fixed positions of fixed types.
TEST_F(Decoding, ListsHoldTheDecodersValuesInTheirPositions) {
    const Datagram d(kKnownDatagram);
    testing::internal::CaptureStderr();
    const DecodedList rx = gatewayRx(d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    DecodedList up;
    EXPECT_EQ(stdoutAt(3, [&] { up = uplink(d); }), "Uplink Message: Payload successfully processed.\n");
    expectLayout(rx, kGatewayRxKinds);
    expectLayout(up, kUplinkKinds);

    const DecodedEntry e = decodeOne(entryJson()).entry;
    EXPECT_TRUE(std::get<bool>(rx[RxReturnValid]));
    EXPECT_EQ(rx, (DecodedList{true, e.rx.gatewayEui, e.rx.chan, e.rx.codr, e.rx.data, e.rx.datr, e.rx.freq,
                               e.rx.lsnr, e.rx.modu, e.rx.rfch, e.rx.rssi, e.rx.size, e.rx.stat, e.rx.time,
                               e.rx.tmst}));
    EXPECT_EQ(up, (DecodedList{true, e.frame.devAddr, e.frame.fPort, e.frame.fCnt, e.frame.payload, e.frame.mic}));
    EXPECT_EQ(messageType(d), e.messageType);
}

// A status report only: no frame, defaults, and nothing on standard error.
TEST_F(Decoding, DatagramWithoutRxpkGivesDefaults) {
    const Datagram d(pushData(R"({"stat":{"time":"2024-05-01 10:00:00 GMT","rxnb":2,"rxok":2,"rxfw":2,)"
                              R"("ackr":100.0,"dwnb":0,"txnb":0}})"));
    testing::internal::CaptureStderr();
    const DecodedList rx = gatewayRx(d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(std::get<bool>(rx[RxReturnValid]));
    expectGatewayRxDefaults(rx);

    EXPECT_EQ(messageType(d), 0);

    DecodedList up;
    EXPECT_EQ(stdoutAt(2, [&] { up = uplink(d); }), "UDP Message: No rxpk field found in buffer.\n");
    EXPECT_EQ(stdoutAt(1, [&] { up = uplink(d); }), "");  // logged at Normal
    expectUplinkDefaults(up);
}

// "[]" is a value: the metadata counts as read, and every numeric key that is
// missing reports itself once, in the order of the list.
TEST_F(Decoding, EmptyRxpkArrayIsValidButReportsEachMissingNumber) {
    const Datagram d(pushData(R"({"rxpk":[]})"));
    testing::internal::CaptureStderr();
    const DecodedList rx = gatewayRx(d);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kIntInvalid) + kFloatInvalid + kFloatInvalid +
                                                          kIntInvalid + kFloatInvalid + kIntInvalid + kIntInvalid);
    EXPECT_TRUE(std::get<bool>(rx[RxReturnValid]));
    expectGatewayRxDefaults(rx);

    EXPECT_EQ(messageType(d), 0);

    DecodedList up;
    EXPECT_EQ(stdoutAt(1, [&] { up = uplink(d); }), "Uplink Message: Base64 data string is empty.\n");
    expectUplinkDefaults(up);
}

// Every value comes from the first rxpk entry alone: a key it lacks is
// missing, even where a later entry or the status object has it.
TEST_F(Decoding, ValuesComeFromTheFirstEntryAlone) {
    wire::DataFrame second = frame;
    second.devAddr = 0x00000001;
    frame.mhdr = proto::kMhdrConfirmedUp;
    wire::RxpkEntry first = entryOf(bytes());
    first.time.reset();
    wire::RxpkEntry later = entryOf(wire::dataFrame(second));
    later.size = 99;
    later.time = "2024-05-01T10:00:05.000000Z";
    const std::string entries = wire::rxpkJson(first) + "," + wire::rxpkJson(later);
    const std::string status = R"("stat":{"time":"2024-05-01 10:00:01 GMT","rxnb":2,"stat":-1})";
    for (const std::string& json : {R"({"rxpk":[)" + entries + "]," + status + "}",
                                    "{" + status + R"(,"rxpk":[)" + entries + "]}"}) {
        SCOPED_TRACE(json);
        const Datagram d(pushData(json));
        testing::internal::CaptureStderr();
        const DecodedList rx = gatewayRx(d);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(std::get<std::int32_t>(rx[RxSize]), 16);
        EXPECT_EQ(std::get<std::int32_t>(rx[RxStat]), 1);
        EXPECT_EQ(std::get<std::string>(rx[RxTime]), "");
        EXPECT_EQ(messageType(d), proto::kMessageTypeConfirmedUp);
        EXPECT_EQ(std::get<std::string>(uplink(d)[UpDevAddr]), "260b1234");
    }
}

// --------------------------------------------------- bytes beyond the length

// The receive area is reused without clearing: a longer datagram's bytes stay
// behind a shorter one. Each shorter datagram here is the longer one cut
// short, so its JSON text is unfinished at `length` and the stale bytes
// would finish it: reading past `length` would change the result.
TEST_F(Decoding, BytesBeyondTheLengthAreNeverRead) {
    const std::string entry = wire::rxpkJson(entryOf(kKnownFrame));
    const std::string uplinkAfterStatus = pushData(R"({"stat":{"rxnb":1,"rxok":1},"rxpk":[)" + entry + "]}");
    const std::string uplink = pushData(R"({"rxpk":[)" + entry + "]}");
    const struct {
        const char* name;
        std::string stale;
        std::size_t cut;  // length of the current datagram
    } cases[] = {
        {"status object, then the uplink beyond the length", uplinkAfterStatus, uplinkAfterStatus.find(",\"rxpk\"")},
        {"cut inside the data string", uplink, uplink.find("QDQS") + 4},
        {"cut inside a number", uplink, uplink.find("3512348611") + 4},
        {"cut after the entry, before the array's end", uplink, uplink.size() - 2},
        {"cut before the object's end", uplink, uplink.size() - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LT(c.cut, c.stale.size());
        std::array<char, 1024> area{};
        ASSERT_LE(c.stale.size(), area.size());
        std::memcpy(area.data(), c.stale.data(), c.stale.size());

        // Results and every line written, from `length` bytes of `buffer`.
        const auto decodeAll = [](const char* buffer, std::size_t length) {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const DecodedList rx = gatewayRxData(buffer, length);
            const int type = lorawanMessageType(buffer, length);
            const DecodedList up = lorawanUplinkMessage(buffer, length);
            const std::optional<RxpkEntries> split = splitRxpkEntries(datagramJson(buffer, length));
            std::string out = testing::internal::GetCapturedStdout();
            std::string err = testing::internal::GetCapturedStderr();
            return std::make_tuple(rx, type, up, split.has_value(), out, err);
        };
        const Datagram exact(std::string_view(c.stale).substr(0, c.cut));
        const auto fromArea = decodeAll(area.data(), c.cut);
        EXPECT_EQ(fromArea, decodeAll(exact.data(), exact.size()));
        EXPECT_FALSE(std::get<bool>(std::get<0>(fromArea)[RxReturnValid]));
        EXPECT_FALSE(std::get<3>(fromArea));

        // Read up to the stale length, the same area holds the whole uplink:
        // the stale tail is a real difference, not an accident of the fixture.
        const auto whole = decodeAll(area.data(), c.stale.size());
        EXPECT_TRUE(std::get<bool>(std::get<2>(whole)[UpReturnValid]));
    }
}

// A NUL byte ends the JSON text before the length does.
TEST_F(Decoding, NulByteEndsTheJsonText) {
    std::string bytes = pushData(R"({"stat":{"rxnb":1}})");
    bytes += '\0';
    bytes += rxpkArray(entryOf(kKnownFrame));
    const Datagram d(bytes);
    EXPECT_FALSE(std::get<bool>(gatewayRx(d)[RxReturnValid]));
    EXPECT_EQ(messageType(d), 0);
}

// ------------------------------------------------------------ splitRxpkEntries

TEST(SplitRxpkEntries, SplitsTopLevelObjectsInOrder) {
    const struct {
        std::string json;
        std::vector<std::string_view> entries;
        std::string_view afterArray;
    } cases[] = {
        {R"({"rxpk":[{"a":1},{"b":"x"},{"c":[1,{"d":2}]}]})", {R"({"a":1})", R"({"b":"x"})", R"({"c":[1,{"d":2}]})"},
         "}"},
        // Brackets, braces, commas and escaped quotes inside strings are text.
        {R"({"rxpk":[{"s":"a],}[{,\"b"},{"t":"]"}],"stat":{}})", {R"({"s":"a],}[{,\"b"})", R"({"t":"]"})"},
         R"(,"stat":{}})"},
        // Blanks around entries are trimmed.
        {"{\"rxpk\":[ {\"a\":1} ,\n\t{\"b\":2} ]}", {R"({"a":1})", R"({"b":2})"}, "}"},
        // Blanks of every kind JSON allows between tokens, also before the array.
        {"{ \"rxpk\"\r\n:\t[ {\"a\" : 1} ,\n\t{ \"b\":2 } ]\n}", {R"({"a" : 1})", R"({ "b":2 })"}, "\n}"},
        // Only the object's own member counts: not a key inside a string or a nested object.
        {R"({"note":"\"rxpk\":[{\"x\":1}]","stat":{"rxpk":[{"y":2}]},"rxpk":[{"z":3}]})", {R"({"z":3})"}, "}"},
        // A key written with escapes is the key it spells.
        {R"({"\u0072xpk":[{"a":1}]})", {R"({"a":1})"}, "}"},
        {R"({"rxpk":[]})", {}, "}"},
        {R"({"rxpk":[ ]})", {}, "}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string_view json = c.json;
        const std::optional<RxpkEntries> split = splitRxpkEntries(json);
        ASSERT_TRUE(split.has_value());
        EXPECT_EQ(split->entries, c.entries);
        ASSERT_LT(split->arrayBegin, split->arrayEnd);
        ASSERT_LE(split->arrayEnd, json.size());
        EXPECT_EQ(json[split->arrayBegin], '[');
        EXPECT_EQ(json[split->arrayEnd - 1], ']');
        EXPECT_EQ(json.substr(split->arrayEnd), c.afterArray);
    }
}

TEST(SplitRxpkEntries, RejectsWhatIsNotAnArrayOfObjects) {
    for (const char* json : {
             R"({"stat":{"rxnb":1}})",            // no rxpk
             "",                                  //
             R"({"rxpk":{"a":1}})",               // an object
             R"({"rxpk":5})",                     // a number
             R"({"stat":{"rxpk":[{"a":1}]}})",    // only in a nested object
             R"({"a":1,"rxpk")",                  // no value
             R"({"rxpk":)",                       // no value
             R"({"rxpk":[{"a":1})",               // unterminated array
             R"({"rxpk":[{"a":1},{"b":)",         // unterminated entry
             R"({"rxpk":[{"a":"]}]})",            // unterminated string
             R"({"rxpk":[1,2]})",                 // entries that are not objects
             R"({"rxpk":[{"a":1},"x"]})",         //
             R"({"rxpk":[[{"a":1}]]})",           //
             R"({"rxpk":[{"a":1},]})",            // an empty entry
             R"({"rxpk":[,{"a":1}]})",            //
             R"({"rxpk":[{"a":1]}]})",            // mismatched brackets
             R"({"rxpk":[{"a":1} {"b":2}]})",     // entries without a comma
             R"({"rxpk":[{"a":1},{"b":2}{"c":3}]})",  //
             R"({"rxpk":[{"a":1,}]})",            // entries that are not well-formed objects
             R"({"rxpk":[{"a" 1}]})",             //
             R"({"rxpk":[{a:1}]})",               //
             R"({"rxpk":[{"a":@}]})",             //
             R"({"rxpk":[{"a":"\x"}]})",          // an escape JSON does not have
             R"({"rxpk":[{"a":"\u12"}]})",        //
             R"({"x":1 "rxpk":[{"a":1}]})",       // a malformed object before the array
         }) {
        EXPECT_FALSE(splitRxpkEntries(json).has_value()) << json;
    }
}

// ------------------------------------------------------------ decodeDatagram

// Every uplink decodeDatagram hands on for a datagram, and what it writes.
struct Decoded {
    std::vector<Uplink> uplinks;
    std::string out;
    std::string err;
};

Decoded decode(std::string_view bytes, int level = 2) {
    const Datagram d(bytes);
    Decoded result;
    setLogLevel(level);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    decodeDatagram(d.data(), d.size(), Reception{"2024-05-01 10:00:00", 1714557600000000},
                   [&](Uplink&& u) { result.uplinks.push_back(std::move(u)); });
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    return result;
}

// The counts of one datagram: its entries by kind, and whether its JSON could
// be read at all (the metrics count both).
TEST(DecodeDatagram, CountsEntriesByKindAndFlagsUnreadableJson) {
    const Reception kReception{"2024-05-01 10:00:00", 1714557600000000};
    wire::DataFrame downlink = knownFrame();
    downlink.mhdr = proto::mhdrOf(proto::kMTypeUnconfirmedDown);
    wire::RxpkEntry crcFailed = entryOf(kKnownFrame);
    crcFailed.stat = proto::kStatCrcFailed;
    const std::vector<wire::RxpkEntry> entries{
        entryOf(kKnownFrame), crcFailed, entryOf(wire::joinRequest({})), entryOf(wire::dataFrame(downlink)),
        entryOf("!!!!", 3), entryOf(Bytes{0x40, 0x01, 0x02}), entryOf(wire::dataFrame(knownFrame()))};
    const Datagram mixed(pushData(wire::pushJson(entries)));
    setLogLevel(0);
    const DatagramCounts counts = decodeDatagram(mixed.data(), mixed.size(), kReception, [](Uplink&&) {});
    setLogLevel(2);
    EXPECT_EQ(counts.uplinks, 2U);
    EXPECT_EQ(counts.crcFailed, 1U);
    EXPECT_EQ(counts.joinRequests, 1U);
    EXPECT_EQ(counts.notDataUplinks, 1U);
    EXPECT_EQ(counts.undecodable, 2U);  // invalid base64, a frame shorter than its header
    EXPECT_FALSE(counts.malformed);

    struct Case {
        const char* json;
        bool malformed;
    };
    const Case cases[] = {
        {R"({"stat":{"rxnb":1}})", false},
        {R"({"rxpk":[]})", false},
        {R"( {"stat":{},"x":[1,2]} )", false},
        {" ", true},
        {"not json", true},
        {R"([{"rxpk":[]}])", true},
        {R"({"stat":{"rxnb":1})", true},
        {R"({"rxpk":5})", true},
        {R"({"rxpk":[1,2]})", true},
        {R"({"stat":{},"rxpk":[{"a":1},]})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Datagram d(pushData(c.json));
        const DatagramCounts result = decodeDatagram(d.data(), d.size(), kReception, [](Uplink&&) {});
        EXPECT_EQ(result.malformed, c.malformed);
        EXPECT_EQ(result.uplinks, 0U);
    }
    // Only PUSH_DATA is read: a PULL_DATA is never malformed for its lack of JSON.
    const Bytes pull = wire::pullData(kToken, kGatewayEui);
    EXPECT_FALSE(decodeDatagram(reinterpret_cast<const char*>(pull.data()), pull.size(), kReception, [](Uplink&&) {})
                     .malformed);
}

// `json` laid out anew outside its strings: every blank between tokens
// removed, then `blank` written after each of { [ , : and before each of } ].
std::string relaid(std::string_view json, std::string_view blank) {
    std::string out;
    bool inString = false;
    bool escaped = false;
    for (const char c : json) {
        if (inString) {
            out += c;
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c == '}' || c == ']') out += blank;
        out += c;
        if (c == '"') inString = true;
        if (c == '{' || c == '[' || c == ',' || c == ':') out += blank;
    }
    return out;
}

// Datagrams as forwarders of several kinds send them.
const std::string kSpacedJson =
    R"({"rxpk": [{"stat": 1, "chan": 0, "datr": "SF12BW125", "tmst": 1558537799, "codr": "4/5", "lsnr": 10, )"
    R"("freq": 868.1, "data": "QCQfBCaAAAABJD5j3dEjAVB+a0O+pzs=", "size": 10, "modu": "LORA", "rfch": 0, )"
    R"("time": "2019-05-22T15:09:59.625+02:00", "rssi": -27}]})";
const std::string kOneAntennaJson =
    R"({"rxpk":[{"aesk":0,"brd":263,"codr":"4/5","data":"QC65rwEA4w8CaH7LyGf/3+dxzrXkkfEsRCcXbFM=","datr":"SF12BW125",)"
    R"("freq":868.5,"jver":2,"modu":"LORA","rsig":[{"ant":0,"chan":7,"lsnr":7.8,"rssic":-103}],"size":29,"stat":1,)"
    R"("time":"2022-03-31T07:51:15.709338Z","tmst":445296860}]})";
const std::string kTwoAntennaEntry =
    R"({"jver":2,"time":"2013-03-31T16:21:17.530974Z","tmst":3512348514,"freq":869.1,"stat":1,"modu":"LORA",)"
    R"("datr":"SF7BW125","codr":"4/5","size":16,"data":"VEVTVF9QQUNLRVRfMTIzNA==","rsig":[{"ant":0,"chan":9,)"
    R"("rssic":-90,"lsnr":-3,"ftime":123456,"rssis":-90,"rssisd":0,"foff":-7089,"ftstat":0},{"ant":1,"chan":9,)"
    R"("rssic":-89,"lsnr":-2.8,"ftime":123489,"rssis":-90,"rssisd":0,"foff":-7089,"ftstat":0}]})";
const std::string kFskEntry =
    R"({"tmst":2990387474,"chan":9,"rfch":1,"freq":868.800000,"stat":1,"modu":"FSK","datr":50000,"rssi":-33,)"
    R"("size":29,"data":"gK8BzAAAzQgCMP+xMGzoiSGWptZXe6CK/dnE6Mc="})";

struct ForwarderCase {
    const char* name;
    std::uint8_t version;
    std::uint16_t token;
    std::uint64_t eui;
    const char* header;  // the header as the forwarder sent it
    std::string json;
    const char* devAddr;
    const char* fcnt;
    const char* payload;
    float rssi;
    float snr;
};

const ForwarderCase kForwarderCases[] = {
    {"version 1, spaced JSON", 1, 0xCC3A, 0xB827EBFFFFDA09D7ULL, "01cc3a00b827ebffffda09d7", kSpacedJson, "26041f24",
     "0", "243e63ddd12301507e6b", -27.0F, 10.0F},
    {"version 1, compact JSON", 1, 0xCC3A, 0xB827EBFFFFDA09D7ULL, "01cc3a00b827ebffffda09d7", relaid(kSpacedJson, ""),
     "26041f24", "0", "243e63ddd12301507e6b", -27.0F, 10.0F},
    {"version 1, tabs and line ends", 1, 0xCC3A, 0xB827EBFFFFDA09D7ULL, "01cc3a00b827ebffffda09d7",
     relaid(kSpacedJson, "\r\n\t "), "26041f24", "0", "243e63ddd12301507e6b", -27.0F, 10.0F},
    {"version 2, one antenna", 2, 0x5A94, 0x7076FF0056060001ULL, "025a94007076ff0056060001", kOneAntennaJson,
     "01afb92e", "4067", "687ecbc867ffdfe771ceb5e491f12c44", -103.0F, 7.8F},
    {"version 2, two antennas", 2, 0xC5DE, 0xA84041FFFF1F0001ULL, "02c5de00a84041ffff1f0001",
     R"({"rxpk":[)" + kTwoAntennaEntry + "]}", "5f545345", "17217", "45545f", -89.0F, -2.8F},
    {"version 2, two antennas, spaced", 2, 0xC5DE, 0xA84041FFFF1F0001ULL, "02c5de00a84041ffff1f0001",
     relaid(R"({"rxpk":[)" + kTwoAntennaEntry + "]}", "\n  "), "5f545345", "17217", "45545f", -89.0F, -2.8F},
    {"FSK", 2, 0x1147, 0xA84041FFFF1F0001ULL, "02114700a84041ffff1f0001", R"({"rxpk":[)" + kFskEntry + "]}",
     "00cc01af", "2253", "30ffb1306ce8892196a6d6577ba08afd", -33.0F, 0.0F},
};

// Each stores its device with its own signal values, and writes nothing to
// standard error: no value its format carries is missing.
TEST(ForwarderFormats, EveryFormatStoresItsDevice) {
    for (const ForwarderCase& c : kForwarderCases) {
        SCOPED_TRACE(c.name);
        const Bytes datagram = wire::pushDataJson(c.token, c.eui, c.json, c.version);
        ASSERT_EQ(wire::hexText(std::span(datagram).first(proto::kHeaderSize)), c.header);
        const Decoded got = decode(std::string(datagram.begin(), datagram.end()));
        EXPECT_EQ(got.err, "");
        ASSERT_EQ(got.uplinks.size(), 1U) << got.out;
        const Uplink& u = got.uplinks[0];
        EXPECT_EQ(u.device_addr, c.devAddr);
        EXPECT_EQ(u.fcnt, c.fcnt);
        EXPECT_EQ(u.payload, c.payload);
        EXPECT_FLOAT_EQ(u.rssi, c.rssi);
        EXPECT_FLOAT_EQ(u.snr, c.snr);
        EXPECT_EQ(u.gateway_eui, std::string(c.header).substr(8));
    }
}

// The report of a multi-antenna entry comes from its best antenna: the best
// finite lsnr, then the stronger rssic, then the first. The entry's own chan,
// rssi or lsnr, where it has them, come first.
TEST(ForwarderFormats, MultiAntennaEntryTakesTheBestAntenna) {
    const struct {
        const char* name;
        std::string entryKeys;  // more keys of the entry, each followed by a comma
        std::string rsig;
        std::int32_t chan;
        float rssi;
        float snr;
        std::string err;
    } cases[] = {
        {"one antenna", "", R"([{"ant":0,"chan":7,"lsnr":7.8,"rssic":-103}])", 7, -103.0F, 7.8F, ""},
        {"better lsnr second", "", R"([{"ant":0,"chan":1,"lsnr":-3,"rssic":-80},{"ant":1,"chan":2,"lsnr":-2.8,"rssic":-95}])",
         2, -95.0F, -2.8F, ""},
        {"equal lsnr, stronger rssic", "",
         R"([{"ant":0,"chan":1,"lsnr":5,"rssic":-95},{"ant":1,"chan":2,"lsnr":5,"rssic":-94},{"ant":2,"chan":3,"lsnr":5,"rssic":-99}])",
         2, -94.0F, 5.0F, ""},
        {"full equals: the first", "", R"([{"ant":0,"chan":1,"lsnr":5,"rssic":-90},{"ant":1,"chan":2,"lsnr":5,"rssic":-90}])",
         1, -90.0F, 5.0F, ""},
        {"antenna without lsnr ranks last", "",
         R"([{"ant":0,"chan":1,"rssic":-50},{"ant":1,"chan":2,"lsnr":-20,"rssic":-120}])", 2, -120.0F, -20.0F, ""},
        {"antenna with NaN lsnr ranks last", "",
         R"([{"ant":0,"chan":1,"lsnr":NaN,"rssic":-50},{"ant":1,"chan":2,"lsnr":-20,"rssic":-120}])", 2, -120.0F,
         -20.0F, ""},
        {"no antenna has lsnr: the stronger, and lsnr is missing", "",
         R"([{"ant":0,"chan":1,"rssic":-70},{"ant":1,"chan":2,"rssic":-60}])", 2, -60.0F, 0.0F, kFloatInvalid},
        {"FSK antennas have no lsnr", R"("modu":"FSK",)", R"([{"ant":0,"chan":1,"rssic":-70},{"ant":1,"chan":2,"rssic":-60}])",
         2, -60.0F, 0.0F, ""},
        {"elements that are not objects are passed over", "", R"([7,"x",{"ant":1,"chan":4,"lsnr":1,"rssic":-77}])", 4,
         -77.0F, 1.0F, ""},
        {"the entry's own values first", R"("chan":5,"rssi":-40,)", R"([{"ant":0,"chan":1,"lsnr":2.5,"rssic":-100}])", 5,
         -40.0F, 2.5F, ""},
        {"no antenna at all", "", "[]", 0, 0.0F, 0.0F,
         std::string(kIntInvalid) + kFloatInvalid + kFloatInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string json = R"({"jver":2,)" + c.entryKeys +
                                 R"("tmst":1,"freq":868.1,"stat":1,"size":16,"data":"VEVTVF9QQUNLRVRfMTIzNA==","rsig":)" +
                                 c.rsig + "}";
        const EntryResult r = decodeOne(json);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.entry.rx.chan, c.chan);
        EXPECT_EQ(r.entry.rx.rfch, 0);
        EXPECT_FLOAT_EQ(r.entry.rx.rssi, c.rssi);
        EXPECT_FLOAT_EQ(r.entry.rx.lsnr, c.snr);
    }
}

// Only an FSK entry may lack lsnr; a LoRa entry without one still reports it.
TEST(ForwarderFormats, MissingLsnrIsReportedOnlyWhereTheFormatHasOne) {
    for (const auto& [modu, err] : std::vector<std::pair<std::string, std::string>>{
             {"FSK", ""}, {"LORA", kFloatInvalid}, {"", kFloatInvalid}}) {
        SCOPED_TRACE(modu);
        const std::string json = R"({"tmst":1,"chan":9,"rfch":1,"freq":868.8,"stat":1,"modu":")" + modu +
                                  R"(","datr":50000,"rssi":-33,"size":1,"data":"QA=="})";
        const EntryResult r = decodeOne(json);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.entry.rx.lsnr, 0.0F);
        EXPECT_EQ(r.entry.rx.datr, "50000");
    }
}

// Entries of different formats in one datagram, followed by a status object,
// keep their values to themselves.
TEST(ForwarderFormats, MixedDatagramKeepsEachEntrysValues) {
    wire::DataFrame plain = knownFrame();
    plain.devAddr = 0x260B0001;
    wire::RxpkEntry lora = entryOf(wire::dataFrame(plain));
    lora.rssi = "-57";
    lora.lsnr = "9.5";
    const std::string json = R"({"rxpk":[)" + kFskEntry + "," + wire::rxpkJson(lora) + "," + kTwoAntennaEntry +
                             R"(],"stat":{"time":"2022-03-31 07:51:15 GMT","rxnb":3,"rxok":3,"rxfw":3,"ackr":100.0}})";
    const Decoded got = decode(pushData(json));
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(got.uplinks.size(), 3U) << got.out;
    const struct {
        const char* devAddr;
        float rssi;
        float snr;
    } expected[] = {{"00cc01af", -33.0F, 0.0F}, {"260b0001", -57.0F, 9.5F}, {"5f545345", -89.0F, -2.8F}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got.uplinks[i].device_addr, expected[i].devAddr);
        EXPECT_FLOAT_EQ(got.uplinks[i].rssi, expected[i].rssi);
        EXPECT_FLOAT_EQ(got.uplinks[i].snr, expected[i].snr);
    }
}

// A reading that is not a finite number is an invalid number: 0 and the
// conversion's message; the uplink is stored.
TEST(ForwarderFormats, NonFiniteReadingsAreInvalidNumbers) {
    for (const char* text : {"NaN", "nan", "-nan", "Infinity", "-Infinity", "inf", "-inf"}) {
        SCOPED_TRACE(text);
        const std::string message = std::string(text) + kFloatInvalid;
        wire::RxpkEntry badRssi = entryOf(kKnownFrame);
        badRssi.rssi = text;
        wire::RxpkEntry badLsnr = entryOf(kKnownFrame);
        badLsnr.lsnr = text;
        const std::string badAntenna = R"({"rxpk":[{"jver":2,"tmst":1,"freq":868.1,"stat":1,"size":16,"data":")" +
                                       std::string(kKnownFrameBase64) + R"(","rsig":[{"ant":0,"chan":0,"lsnr":5,"rssic":)" +
                                       text + "}]}]}";
        for (const auto& [json, rssi, snr] : std::vector<std::tuple<std::string, float, float>>{
                 {rxpkArray(badRssi), 0.0F, 9.5F}, {rxpkArray(badLsnr), -57.0F, 0.0F}, {badAntenna, 0.0F, 5.0F}}) {
            const Decoded got = decode(pushData(json));
            EXPECT_EQ(got.err, message) << json;
            ASSERT_EQ(got.uplinks.size(), 1U) << json;
            EXPECT_EQ(got.uplinks[0].rssi, rssi) << json;
            EXPECT_EQ(got.uplinks[0].snr, snr) << json;
        }
    }
}

// The status object is no entry: its "stat" (an object) is not the entry's
// stat, so a CRC-failed entry stays skipped and a good one is stored, each
// without a message.
TEST(ForwarderFormats, StatusObjectIsNotTakenForTheEntry) {
    const std::string status = R"("stat":{"time":"2024-05-01 10:00:00 GMT","rxnb":1,"rxok":0,"rxfw":0})";
    for (const int stat : {proto::kStatCrcFailed, 1}) {
        SCOPED_TRACE(stat);
        wire::RxpkEntry entry = entryOf(kKnownFrame);
        entry.stat = stat;
        entry.time.reset();
        const Decoded got = decode(pushData("{" + status + R"(,"rxpk":[)" + wire::rxpkJson(entry) + "]}"), 3);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.uplinks.size(), stat == 1 ? 1U : 0U) << got.out;
        EXPECT_EQ(got.out.find("Uplink Message with CRC error skipped.\n") != std::string::npos, stat != 1) << got.out;
    }
}

// Only PUSH_DATA carries uplinks; a datagram with any other identifier and
// the same JSON text is not decoded.
TEST(ForwarderFormats, OnlyPushDataIsDecoded) {
    const std::string json = rxpkArray(entryOf(kKnownFrame));
    for (const std::uint8_t identifier :
         {proto::kPushData, proto::kPushAck, proto::kPullData, proto::kPullResp, proto::kPullAck, proto::kTxAck,
          std::uint8_t{0x06}, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(int{identifier});
        Bytes datagram = wire::header(kToken, identifier, kGatewayEui);
        datagram.insert(datagram.end(), json.begin(), json.end());
        const Decoded got = decode(std::string(datagram.begin(), datagram.end()), 3);
        EXPECT_EQ(got.uplinks.size(), identifier == proto::kPushData ? 1U : 0U);
        if (identifier != proto::kPushData) {
            EXPECT_EQ(got.out, "");
        }
    }
}

// A frame too short for its own header names no device: it is logged as the
// other undecodable frames are and not handed on.
TEST(ForwarderFormats, FrameShorterThanItsHeaderIsNoDevice) {
    Bytes tooShort = kKnownFrame;
    tooShort.resize(proto::kMinDataFrameSize - 1);
    Bytes fOptsCut = kKnownFrame;
    fOptsCut[proto::kOffFCtrl] = 0x05;  // five FOpts bytes announced, 12 + 5 needed
    fOptsCut.resize(proto::kMinDataFrameSize + 4);
    for (const auto& [bytes, line] : std::vector<std::pair<Bytes, std::string>>{
             {tooShort, "Uplink Message: Payload size is too small.\n"},
             {fOptsCut, "Uplink Message: FOptsLen exceeds payload size.\n"}}) {
        SCOPED_TRACE(line);
        const Decoded got = decode(pushData(rxpkArray(entryOf(bytes))));
        EXPECT_TRUE(got.uplinks.empty());
        EXPECT_EQ(got.out, line + "Uplink Message processing error, Message skipped!\n");
    }
}

// String escapes are read as JSON defines them, also in keys: base64 written
// with \/ decodes to the frame written without.
TEST(ForwarderFormats, EscapedStringsDecodeAsWritten) {
    constexpr std::string_view kData = "gK8BzAAAzQgCMP+xMGzoiSGWptZXe6CK/dnE6Mc=";
    const std::string plain = rxpkArray(entryOf(kData, 29));
    std::string keysEscaped = plain;
    for (const auto& [written, as] : std::vector<std::pair<std::string, std::string>>{
             {R"("data")", R"("\u0064ata")"}, {R"("LORA")", R"("\u004cORA")"}, {R"("4/5")", R"("4\u002F5")"}}) {
        const std::size_t at = keysEscaped.find(written);
        ASSERT_NE(at, std::string::npos) << written;
        keysEscaped.replace(at, written.size(), as);
    }
    std::string escaped;
    for (const char c : keysEscaped) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    ASSERT_NE(escaped.find(R"(\/)"), std::string::npos);

    const Decoded expected = decode(pushData(plain));
    const Decoded got = decode(pushData(escaped));
    EXPECT_EQ(got.err, "");
    ASSERT_EQ(got.uplinks.size(), 1U) << got.out;
    EXPECT_EQ(got.uplinks[0].device_addr, "00cc01af");
    EXPECT_EQ(got.uplinks[0].payload, expected.uplinks.at(0).payload);
    const std::string entry = escaped.substr(escaped.find('[') + 1, escaped.rfind(']') - escaped.find('[') - 1);
    const RxMetadata rx = decodeOne(entry).entry.rx;
    EXPECT_EQ(rx.data, kData);
    EXPECT_EQ(rx.modu, "LORA");
    EXPECT_EQ(rx.codr, "4/5");
}

}  // namespace
