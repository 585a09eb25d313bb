// The builder of frames and datagrams that the tests and the simulator send:
// laid out byte by byte as written here by hand, and read back with the
// program's own decoders. Also the simulator's map of devices and gateways.

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "devices.h"
#include "link/uplink_decoder.h"
#include "base/functions.h"
#include "link/netid.h"
#include "wire.h"

namespace {

using wire::Bytes;

// Compares the wire builder's output with bytes and JSON written out by hand, then passes that
// output to the program's decoders, so an error shared by builder and decoder still shows against
// the fixed text. A frame becomes the data of an rxpk entry, entries become the JSON of a
// PUSH_DATA datagram, and the decoders read the datagram back. Further tests cover
// acknowledgements, the text helpers and the simulator's device addresses. The tests share no
// state; this helper lends the decoders a view of the byte vector, which must outlive the pointer.
const char* chars(const Bytes& bytes) { return reinterpret_cast<const char*>(bytes.data()); }

// ------------------------------------------------------------------ frames

TEST(WireFrames, DataFrameIsLaidOutAsTheDeviceSendsIt) {
    wire::DataFrame full;
    full.mhdr = proto::kMhdrConfirmedUp;
    full.devAddr = 0x260B1234;
    // With the two FOpts bytes below, the builder keeps the high half 0x80 and puts the count in
    // the low half, so 0x82 goes out. The 0xF given here must not survive.
    full.fctrl = 0x8F;  // ADR set; the low bits are FOptsLen's, not the caller's
    full.fcnt = 0x0201;
    full.fopts = {0x02, 0x03};
    full.fport = 0x0A;
    full.payload = {0xC1, 0xC2, 0xC3};
    full.mic = {0xA1, 0xB2, 0xC3, 0xD4};
    // A copy with the same address and counter, so its expected text differs only where FOpts,
    // FPort and payload drop out. FCtrl falls back to 0x80 because the FOpts count is now zero.
    wire::DataFrame noPort = full;
    noPort.fopts.clear();
    noPort.fport.reset();
    noPort.payload.clear();
    const struct {
        const char* name;
        wire::DataFrame frame;
        const char* hex;
    } cases[] = {
        // MHDR | DevAddr LSB first | FCtrl | FCnt LSB first | FOpts | FPort | FRMPayload | MIC
        {"full", full, "80" "34120b26" "82" "0102" "0203" "0a" "c1c2c3" "a1b2c3d4"},
        {"no FPort, no payload", noPort, "80" "34120b26" "80" "0102" "a1b2c3d4"},
        {"defaults", wire::DataFrame{}, "40" "34120b26" "00" "0000" "01" "deadbeef"},
    };
    for (const auto& c : cases) {
        // Comparing hex text rather than vectors makes a failure readable, and it can be held
        // against the field layout above.
        EXPECT_EQ(wire::hexText(wire::dataFrame(c.frame)), c.hex) << c.name;
    }

    // Four bits hold a count up to 15, so 15 bytes are the longest FOpts that fit: 0x80 with 15
    // gives 0x8F. A sixteenth byte would overflow into the flag bits, so the builder has to throw
    // instead.
    full.fopts.assign(15, 0x03);
    EXPECT_EQ(wire::dataFrame(full)[proto::kOffFCtrl], 0x8F);  // FOptsLen 15
    full.fopts.push_back(0x03);
    EXPECT_THROW((void)wire::dataFrame(full), std::invalid_argument);
}

TEST(WireFrames, JoinRequestIsLaidOutAsTheDeviceSendsIt) {
    // The arguments are JoinEUI, DevEUI, DevNonce and MIC. Both EUIs and the nonce go out
    // reversed, so 0x0102 becomes 02 01, while the MIC bytes keep the order given.
    const Bytes phy = wire::joinRequest({0x70B3D57ED0000000ULL, 0x0004A30B00000001ULL, 0x0102, {1, 2, 3, 4}});
    ASSERT_EQ(phy.size(), wire::kJoinRequestSize);
    // MHDR | JoinEUI LSB first | DevEUI LSB first | DevNonce LSB first | MIC
    EXPECT_EQ(wire::hexText(phy), "00" "000000d07ed5b370" "010000000ba30400" "0201" "01020304");
    // The frame is also wrapped in an entry and a datagram, because the message type decoder takes
    // a whole datagram and not a bare frame.
    const std::vector<wire::RxpkEntry> entries{wire::rxpk(phy)};
    const Bytes datagram = wire::pushData(1, 1, entries);
    EXPECT_EQ(lorawanMessageType(chars(datagram), datagram.size()), proto::messageTypeOf(proto::kMTypeJoinRequest));
}

// One frame with the message type that the decoder should report for its MHDR. The name serves
// both as test name and as failure text.
struct FrameCase {
    const char* name;
    wire::DataFrame frame;
    int expectedMessageType;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in place
// of a raw byte dump of the struct.
void PrintTo(const FrameCase& c, std::ostream* out) { *out << c.name; }

class DataFrameRoundTrip : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DataFrameRoundTrip, DecodesToWhatWasGiven) {
    const wire::DataFrame& given = GetParam().frame;
    const Bytes phy = wire::dataFrame(given);
    // The 8 header bytes are MHDR 1, DevAddr 4, FCtrl 1 and FCnt 2; FPort adds 1 and the MIC 4,
    // which makes 13. FullFOptsHighFCnt gives 13 + 15 + 40 = 68. The sum holds only for frames
    // with an FPort, so a case without one needs another formula.
    ASSERT_EQ(phy.size(), 13 + given.fopts.size() + given.payload.size());  // 8 header bytes, FPort, MIC

    wire::RxpkEntry meta;
    // Above 2147483647, so a decoder that squeezed the counter into a signed 32-bit number would
    // fail; it is expected back as text.
    meta.tmst = 4000000123U;
    meta.time = "2026-12-17T10:11:12.345678Z";
    meta.chan = 5;
    meta.rfch = 0;
    // Frequency, SNR and RSSI are given as text, which goes into the JSON unquoted, digit for
    // digit. The test thus decides the exact spelling, with no float formatting between.
    meta.freq = "867.5";
    meta.datr = "SF10BW125";
    meta.lsnr = "-12.5";
    meta.rssi = "-117";
    const std::uint64_t eui = 0xAA555A0000000101ULL;
    // The entry takes its size and data from the frame and the radio fields from meta. Fields left
    // unset in meta, such as stat, modu and codr, keep the defaults checked below.
    const std::vector<wire::RxpkEntry> entries{wire::rxpk(phy, meta)};
    const Bytes datagram = wire::pushData(0xBEEF, eui, entries);

    EXPECT_EQ(lorawanMessageType(chars(datagram), datagram.size()), GetParam().expectedMessageType);

    const DecodedList rx = gatewayRxData(chars(datagram), datagram.size());
    // A fatal check, since the fields below mean nothing if decoding failed. Each std::get also
    // checks the type stored in its slot: a slot holding another type throws and fails the test.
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

    // The same datagram goes through the second decoder, which unpacks the frame itself. Payload
    // and MIC come back as lower-case hex, still encrypted, hence the comparison with the bytes as
    // given.
    const DecodedList up = lorawanUplinkMessage(chars(datagram), datagram.size());
    ASSERT_TRUE(std::get<bool>(up[UpReturnValid]));
    EXPECT_EQ(std::get<std::string>(up[UpDevAddr]), wire::devAddrText(given.devAddr));
    // value() throws on an empty optional, so every case in this suite must set an FPort.
    EXPECT_EQ(std::get<std::int32_t>(up[UpFPort]), given.fport.value());
    // The counter is compared as a 32-bit number: 0xFFFF has to read as 65535, not as -1.
    EXPECT_EQ(std::get<std::int32_t>(up[UpFCnt]), given.fcnt);
    EXPECT_EQ(std::get<std::string>(up[UpEncHexPayload]), wire::hexText(given.payload));
    EXPECT_EQ(std::get<std::string>(up[UpEncHexMic]), wire::hexText(given.mic));
}

// The initialisers follow the frame's field order: MHDR, DevAddr, FCtrl, FCnt, FOpts, FPort,
// payload, MIC. FOpts of 0, 1 and 15 bytes move FPort and payload, so a decoder with fixed offsets
// would fail. The last argument turns each name into part of a test name, so names must be unique
// and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Frames, DataFrameRoundTrip,
    ::testing::Values(
        FrameCase{"Unconfirmed",
                  {proto::kMhdrUnconfirmedUp, 0x260B1234, 0x80, 7, {}, 1, {0x01, 0x02, 0x03}, {0x11, 0x22, 0x33, 0x44}},
                  proto::kMessageTypeUnconfirmedUp},
        FrameCase{"ConfirmedWithFOpts",
                  {proto::kMhdrConfirmedUp, 0xFC004A21, 0x00, 0x1234, {0x02}, 223, {0xFF, 0x00}, {1, 2, 3, 4}},
                  proto::kMessageTypeConfirmedUp},
        FrameCase{"FullFOptsHighFCnt",
                  {proto::kMhdrUnconfirmedUp, 0xE0020001, 0xA0, 0xFFFF, Bytes(15, 0x03), 100, Bytes(40, 0x5A),
                   {9, 8, 7, 6}},
                  proto::kMessageTypeUnconfirmedUp},
        // The DevAddr bytes must come out in the right order even when they all differ.
        FrameCase{"DistinctAddressBytes",
                  {proto::kMhdrUnconfirmedUp, 0x1E2D3C4B, 0x00, 0x0100, {}, 2, {0xAB}, {0xDE, 0xAD, 0xBE, 0xEF}},
                  proto::kMessageTypeUnconfirmedUp}),
    [](const auto& param) { return std::string(param.param.name); });

// ------------------------------------------------------- entries, datagrams

TEST(WireDatagrams, EntryIsLaidOutAsAForwarderWritesIt) {
    // stat, datr and codr stay unset here, so the expected text also pins their defaults: 1,
    // SF7BW125 and 4/5.
    wire::RxpkEntry meta;
    meta.tmst = 3512348611U;
    meta.time = "2026-01-02T03:04:05.000006Z";
    meta.chan = 2;
    meta.rfch = 1;
    meta.freq = "868.5";
    meta.lsnr = "7.5";
    meta.rssi = "-57";
    const Bytes phy{0x40, 0x01, 0x02, 0x03, 0x04};
    const wire::RxpkEntry entry = wire::rxpk(phy, meta);
    // The whole string is compared, so key order and spacing count too. The five frame bytes give
    // size 5 and, as one full group of three plus two bytes, eight Base64 characters with one
    // padding sign.
    EXPECT_EQ(wire::rxpkJson(entry),
              R"({"tmst":3512348611,"time":"2026-01-02T03:04:05.000006Z","chan":2,"rfch":1,"freq":868.5,"stat":1,)"
              R"("modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":7.5,"rssi":-57,"size":5,"data":"QAECAwQ="})");

    // A forwarder without a time reference leaves "time" out.
    wire::RxpkEntry untimed = entry;
    untimed.time.reset();
    EXPECT_EQ(wire::rxpkJson(untimed),
              R"({"tmst":3512348611,"chan":2,"rfch":1,"freq":868.5,"stat":1,)"
              R"("modu":"LORA","datr":"SF7BW125","codr":"4/5","lsnr":7.5,"rssi":-57,"size":5,"data":"QAECAwQ="})");

    // Two entries show the comma between them and none after the last; an empty list still has to
    // give a well-formed array.
    const std::vector<wire::RxpkEntry> two{entry, untimed};
    EXPECT_EQ(wire::pushJson(two), R"({"rxpk":[)" + wire::rxpkJson(entry) + "," + wire::rxpkJson(untimed) + "]}");
    EXPECT_EQ(wire::pushJson({}), R"({"rxpk":[]})");
}

TEST(WireDatagrams, HeaderIsVersionTokenIdentifierAndEui) {
    // Eight different bytes make any reordering visible. The header carries the EUI and the token
    // high byte first, the opposite of the order inside a frame.
    const std::uint64_t eui = 0x0102030405060708ULL;
    const struct {
        const char* name;
        Bytes datagram;
        Bytes expected;
    } cases[] = {
        {"PULL_DATA", wire::pullData(0x1234, eui), {2, 0x12, 0x34, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"PULL_DATA, version 1", wire::pullData(0xABCD, eui, 1), {1, 0xAB, 0xCD, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"PUSH_DATA", wire::pushDataJson(0x1234, eui, "{}"), {2, 0x12, 0x34, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, '{', '}'}},
        {"TX_ACK header", wire::header(0x00FF, proto::kTxAck, 0xFF00000000000001ULL),
         {2, 0x00, 0xFF, 0x05, 0xFF, 0, 0, 0, 0, 0, 0, 1}},
        {"TX_ACK", wire::txAck(0x00FF, 0xFF00000000000001ULL, "{}"),
         {2, 0x00, 0xFF, 0x05, 0xFF, 0, 0, 0, 0, 0, 0, 1, '{', '}'}},
        {"PULL_RESP: no EUI", wire::pullResp(0xA1B2, "{}", 1), {1, 0xA1, 0xB2, 0x03, '{', '}'}},
    };
    for (const auto& c : cases) {
        // Version 2 is used where no version is passed. PULL_RESP goes to the gateway without an
        // EUI, so its JSON starts at byte 4 rather than at byte 12.
        EXPECT_EQ(c.datagram, c.expected) << c.name;
    }
    const std::vector<wire::RxpkEntry> entries{wire::rxpk(Bytes{0x40})};
    const Bytes push = wire::pushData(0x1234, eui, entries);
    // Fatal, because the slices below would run past the end of a shorter datagram.
    ASSERT_GE(push.size(), proto::kHeaderSize);
    EXPECT_EQ(Bytes(push.begin(), push.begin() + proto::kHeaderSize), wire::header(0x1234, proto::kPushData, eui));
    EXPECT_EQ(std::string(push.begin() + proto::kHeaderSize, push.end()), wire::pushJson(entries));
}

TEST(WireDatagrams, BundleSplitsIntoItsEntriesAndEachDecodes) {
    // Both vectors are filled in step: entries[i] carries the frame sent[i], and the comparison
    // loop relies on that.
    std::vector<wire::RxpkEntry> entries;
    std::vector<wire::DataFrame> sent;
    for (std::uint16_t i = 0; i < 4; ++i) {
        wire::DataFrame f;
        f.devAddr = gwsim::deviceIdentity(i).devAddr;
        f.fcnt = static_cast<std::uint16_t>(100 + i);
        f.fport = static_cast<std::uint8_t>(10 + i);
        // Entry i has i + 1 bytes of value i, so entry 3 carries 03030303. Different lengths and
        // contents expose an entry that is swapped or cut at the wrong place.
        f.payload = Bytes(i + 1U, static_cast<std::uint8_t>(i));
        wire::RxpkEntry meta;
        // One entry reports a failed CRC. The splitter must keep it, in its place, and the
        // decoders must still read it with stat -1.
        meta.stat = i == 2 ? proto::kStatCrcFailed : 1;
        meta.rssi = std::to_string(-60 - i);
        sent.push_back(f);
        entries.push_back(wire::rxpk(wire::dataFrame(f), meta));
    }
    const Bytes datagram = wire::pushData(7, 0xB827EBFFFE510000ULL, entries);
    const std::optional<RxpkEntries> split = splitRxpkEntries(datagramJson(chars(datagram), datagram.size()));
    ASSERT_TRUE(split.has_value());
    // Fatal, as the loop indexes both lists with the same i.
    ASSERT_EQ(split->entries.size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(i);
        // The split must return each entry's text unchanged, byte for byte, not a re-serialised
        // form.
        EXPECT_EQ(split->entries[i], wire::rxpkJson(entries[i]));
        // The entry alone in a datagram with the same header, as the program handles it.
        const Bytes single =
            wire::pushDataJson(7, 0xB827EBFFFE510000ULL, R"({"rxpk":[)" + std::string(split->entries[i]) + "]}");
        const DecodedList rx = gatewayRxData(chars(single), single.size());
        const DecodedList up = lorawanUplinkMessage(chars(single), single.size());
        EXPECT_EQ(std::get<std::int32_t>(rx[RxStat]), i == 2 ? -1 : 1);
        EXPECT_FLOAT_EQ(std::get<float>(rx[RxRssi]), static_cast<float>(-60 - static_cast<int>(i)));
        EXPECT_EQ(std::get<std::string>(up[UpDevAddr]), wire::devAddrText(sent[i].devAddr));
        EXPECT_EQ(std::get<std::int32_t>(up[UpFCnt]), sent[i].fcnt);
        EXPECT_EQ(std::get<std::int32_t>(up[UpFPort]), sent[i].fport.value());
        EXPECT_EQ(std::get<std::string>(up[UpEncHexPayload]), wire::hexText(sent[i].payload));
    }
}

// --------------------------------------------------------- acknowledgements

TEST(WireAcks, DueAnswerEchoesVersionAndToken) {
    const std::uint64_t eui = 0x0102030405060708ULL;
    // The answer is four bytes: version and token copied, then the identifier, where PUSH_DATA 0
    // is answered by 1 and PULL_DATA 2 by 4.
    EXPECT_EQ(wire::ackFor(wire::pushDataJson(0xABCD, eui, "{}")), (Bytes{2, 0xAB, 0xCD, 0x01}));
    EXPECT_EQ(wire::ackFor(wire::pullData(0x0102, eui, 1)), (Bytes{1, 0x01, 0x02, 0x04}));
    // The first four bytes are enough to build an answer, even with no EUI after them; with three
    // the identifier is absent and the builder throws.
    EXPECT_EQ(wire::ackFor(Bytes{2, 0x22, 0x33, 0x02}), (Bytes{2, 0x22, 0x33, 0x04}));
    EXPECT_THROW((void)wire::ackFor(Bytes{2, 0x22, 0x33}), std::invalid_argument);
}

TEST(WireAcks, AnswersAreCheckedFieldByField) {
    // The identifier in sent is that of the datagram being answered, since the same answer can be
    // right for one kind and wrong for the other.
    struct Case {
        Bytes answer;
        std::uint8_t sent;
        wire::AckStatus expected;
    };
    // An answer must be exactly four bytes, so one byte too many fails like one too few. The token
    // takes no part in this check; a caller compares it separately through ackToken.
    const std::vector<Case> cases{
        {{2, 0xAB, 0xCD, 0x01}, proto::kPushData, wire::AckStatus::Ok},
        {{2, 0xAB, 0xCD, 0x04}, proto::kPullData, wire::AckStatus::Ok},
        {{2, 0xAB, 0xCD, 0x04}, proto::kPushData, wire::AckStatus::WrongIdentifier},
        {{2, 0xAB, 0xCD, 0x01}, proto::kPullData, wire::AckStatus::WrongIdentifier},
        {{1, 0xAB, 0xCD, 0x01}, proto::kPushData, wire::AckStatus::WrongVersion},
        {{2, 0xAB, 0xCD}, proto::kPushData, wire::AckStatus::WrongLength},
        {{2, 0xAB, 0xCD, 0x01, 0x00}, proto::kPushData, wire::AckStatus::WrongLength},
    };
    for (const Case& c : cases) {
        const std::string answer(c.answer.begin(), c.answer.end());
        EXPECT_EQ(wire::checkAck(answer, c.sent), c.expected) << wire::hexText(c.answer);
    }
    // The token reads back as the header wrote it; an answer too short for one gives 0.
    const Bytes header = wire::header(0xABCD, proto::kPushData, 0);
    EXPECT_EQ(wire::ackToken(std::string(header.begin(), header.begin() + 4)), 0xABCD);
    EXPECT_EQ(wire::ackToken(std::string(header.begin(), header.begin() + 2)), 0);
}

// --------------------------------------------------------------------- text

TEST(WireText, Base64AndHexMatchKnownVectorsAndDecodeBack) {
    // The lengths 0 to 6 cover endings with no, one and two padding signs.
    const std::vector<std::pair<std::string, std::string>> vectors{
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        const Bytes bytes(plain.begin(), plain.end());
        EXPECT_EQ(wire::base64Encode(bytes), encoded) << plain;
    }
    Bytes all;
    // Counting down from 255 puts high bytes first, so even the one-byte part needs the end of the
    // alphabet: 0xFF encodes as /w==.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(255 - i));
    for (std::size_t n : {1U, 2U, 3U, 4U, 31U, 255U, 256U}) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        // The program's own decoder reverses the encoding; the lengths leave every remainder
        // modulo 3.
        EXPECT_EQ(base64ToHexArray(wire::base64Encode(part)), part) << n;
    }
    // Leading zeros must stay: a byte always gives two digits, a DevAddr eight and an EUI sixteen.
    EXPECT_EQ(wire::hexText(Bytes{0x00, 0x0F, 0xA0, 0xFF}), "000fa0ff");
    EXPECT_EQ(wire::devAddrText(0x0FABCDEF), "0fabcdef");
    EXPECT_EQ(wire::euiText(0x00B827EBFFFE5101ULL), "00b827ebfffe5101");
}

TEST(WireText, NumbersAndTime) {
    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{
             {-12.5, "-12.5"}, {0.0, "0.0"}, {-0.3, "-0.3"}, {5.0, "5.0"}, {-20.0, "-20.0"}}) {
        // The requested number of decimals is written even when they are zero, so 5.0 does not
        // shrink to 5.
        EXPECT_EQ(wire::decimalText(value, 1), text);
    }
    EXPECT_EQ(wire::decimalText(868.1, 6), "868.100000");
    // 2026-12-17 00:14:34 UTC
    const std::chrono::system_clock::time_point t{std::chrono::seconds(1797466474) + std::chrono::microseconds(123456)};
    // The fraction has six digits, for microseconds, and the Z marks UTC.
    EXPECT_EQ(wire::isoTime(t), "2026-12-17T00:14:34.123456Z");
}

// ------------------------------------------------------ simulator's devices

TEST(WireText, StatusReportIsWrittenAsAForwarderWritesIt) {
    wire::StatReport r;
    // This timestamp is written with a blank and GMT, unlike the rxpk time with its T and Z.
    // Coordinates get five decimals, so -5.5 becomes -5.50000.
    r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1709283903));
    r.latitude = 52.09071;
    r.longitude = -5.5;
    r.altitude = 14;
    r.rxnb = 10;
    r.rxok = 8;
    r.rxfw = 10;
    r.ackr = 87.5;
    r.dwnb = 2;
    r.txnb = 1;
    EXPECT_EQ(wire::statJson(r),
              R"({"stat":{"time":"2024-03-01 09:05:03 GMT","lati":52.09071,"long":-5.50000,"alti":14,"rxnb":10,)"
              R"("rxok":8,"rxfw":10,"ackr":87.5,"dwnb":2,"txnb":1}})");
}

TEST(GwsimDevices, DevicesMapToTheIntendedOperatorsWithDistinctAddresses) {
    // Shared by both loops below, so an address from the second range may not repeat one from the
    // first either.
    std::set<std::uint32_t> seen;
    std::set<std::string> operators;
    const auto check = [&](std::uint64_t device) {
        const gwsim::DeviceIdentity id = gwsim::deviceIdentity(device);
        // The program's own lookup must name the operator that the simulator intended for this
        // address.
        EXPECT_EQ(getNetId(wire::devAddrText(id.devAddr)), id.network) << "device " << device;
        EXPECT_TRUE(seen.insert(id.devAddr).second) << "DevAddr of device " << device << " repeats";
        operators.insert(std::string(id.network));
    };
    for (std::uint64_t d = 0; d < 8000; ++d) check(d);  // past the end of the type-6 range (6 x 1024)
    // 6 x 131072 is 786432, so this runs from 786372 to 786491, sixty devices on each side of the
    // boundary, without walking all those before it.
    for (std::uint64_t d = 6 * 131072 - 60; d < 6 * 131072 + 60; ++d) check(d);  // past the end of the type-3 range
    // Set equality demands that every one of the six turns up and that no other name does.
    EXPECT_EQ(operators, (std::set<std::string>{"The Things Network", "Actility", "Orange", "KPN", "Digita", "Netmore"}));
}

}  // namespace
