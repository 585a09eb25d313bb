// The gateway link end to end: the real program in a folder of its own, a real
// MariaDB, real datagrams on loopback. Each test holds the UDP port 1700 lock.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <chrono>
#include <optional>
#include <thread>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database_handler.h"
#include "link/protocol.h"
#include "e2e_support.h"

namespace {

using namespace e2e;

// Eight different bytes, so a swapped or shifted byte would show in the text that the rows and log
// lines are compared with, a1b2c3d4e5f60718.
constexpr Eui kGatewayA{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
// The leading zero bytes must survive the conversion to text: the expected form is
// 0000000000000001, all 16 digits.
constexpr Eui kGatewayB{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
// start() waits for this text, and the fresh-database test expects it as the last line of the
// start-up output, so the wording has to match the program's exactly.
constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
// The order of the names fixes the indices the tests use on a row: 3 is fcnt, 4 packet_counter, 6
// rssi, 7 snr, 8 gateway_eui. A column put in between shifts them.
constexpr const char* kRowColumns =
    "datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, gateway_eui, payload";

using Rows = std::vector<std::vector<std::string>>;

// The answer repeats the version and both token bytes and sets its own identifier as the fourth
// byte: 02 CD AB 00 with kPushAck gives 02 CD AB 01. The datagram must hold at least three bytes,
// as they are read unchecked.
Bytes ack(const Bytes& datagram, std::uint8_t identifier) {
    return {datagram[0], datagram[1], datagram[2], identifier};
}

// Wraps one frame as the sole rxpk entry of a PUSH_DATA. Tests that look at single
// acknowledgements pass a token of their own; with the default, every answer carries the same two
// token bytes.
Bytes uplink(const Eui& eui, const DataFrame& frame, std::uint16_t token = 0x4321) {
    return pushData(eui, {rxpk(dataFrame(frame))}, token);
}

// The payload is fixed, so a stored row shows it as 0102ab. Whatever is not set here, such as the
// MIC, keeps the default of DataFrame; a test that depends on it has to set it.
DataFrame frameOf(std::uint32_t devAddr, std::uint16_t fcnt, std::uint8_t mhdr = proto::kMhdrUnconfirmedUp) {
    DataFrame f;
    f.mhdr = mhdr;
    f.devAddr = devAddr;
    f.fcnt = fcnt;
    f.payload = {0x01, 0x02, 0xAB};
    return f;
}

// A test calls start(), then push(), which sends a datagram and has settle() wait until the
// program is done with it; after that, rows and output can be read without polling. Tests that
// measure answers or take the database away send through the sockets directly and poll for
// themselves.
class GatewayLink : public testing::Test {
protected:
    // Writes config.ini for the fixture's database and starts the program;
    // returns once it listens.
    void start(int loglevel = 2) { start(ConfigSettings::forDatabase(db.settings(), db.name(), loglevel)); }

    // May be called again within a test. The output belongs to one ChildProcess, so the count of
    // marker lines begins at zero with each program, and emplace() destroys the former
    // ChildProcess before it makes the new one.
    void start(const ConfigSettings& settings) {
        // The file has to be in the folder before the program starts there and looks for it.
        dir.writeConfig(settings);
        // This compares text, which gives the right order as long as the level is a single digit;
        // "10" would sort below "2".
        logsUplinks = settings.loglevel >= "2";
        markerLines = 0;
        program.emplace(dir.path());
        // Thrown rather than asserted, so that the test ends here.
        if (!program->waitForStdout(kReady)) throw std::runtime_error("the program did not start" + program->describe());
    }

    // Everything sent so far has been answered, decoded, stored and logged.
    // The writer stores uplinks in arrival order, so once a marker uplink
    // sent last is in the table, so is everything before it; the marker's
    // row is then removed. Console lines keep their order too: once the
    // marker's line is out, so are the lines before it.
    void settle() {
        // Sends a PULL_DATA and takes in whatever was answered ahead of its PULL_ACK, so that no
        // late answer is left for the next exchange on this socket.
        const auto others = gateway.sync();
        // An ASSERT in a helper returns from the helper alone. The failure is recorded, but the
        // test that called settle() or push() goes on with its next statement.
        ASSERT_TRUE(others.has_value()) << "no answer to PULL_DATA" << program->describe();
        // Each marker has a new counter, so the query below cannot be satisfied by an earlier
        // marker.
        const std::uint16_t fcnt = ++markerFcnt;
        GatewaySocket markerSocket;
        // The marker goes out from a socket of its own, which keeps its PUSH_ACK out of the queue
        // of the gateway socket the test is using.
        const auto answer = markerSocket.exchange(pushData(kMarkerGateway, {rxpk(dataFrame(frameOf(kMarkerDevice, fcnt)))}));
        ASSERT_TRUE(answer.has_value()) << "marker not answered" << program->describe();
        const std::string where = " FROM devicelog WHERE device_addr = '" + devAddrText(kMarkerDevice) + "'";
        // Reads through storedIn, because a test may run the program on a database other than db.
        // The comparison covers the whole result: one row, with this marker's counter.
        const Rows marker = pollUntil([&] { return storedIn->rows("SELECT fcnt" + where); },
                                      [&](const Rows& r) { return r == Rows{{std::to_string(fcnt)}}; });
        ASSERT_EQ(marker, Rows{{std::to_string(fcnt)}}) << "marker not stored" << program->describe();
        // Removing the row lets tests compare complete tables, or expect an empty one, without
        // knowing about markers.
        storedIn->exec("DELETE" + where);
        // Below level 2 the program writes no summary line for the marker, so waiting for one
        // would run into the time limit.
        if (!logsUplinks) return;
        ++markerLines;
        const std::string markerLine = "via Gateway '" + hexText(kMarkerGateway) + "' received.\n";
        // The count is over the whole output since the program started. After the third settle()
        // three lines must be there; looking for just one would be met by the first marker and end
        // the wait too early.
        const std::size_t logged = pollUntil([&] { return countOccurrences(program->stdoutText(), markerLine); },
                                             [&](std::size_t n) { return n >= markerLines; });
        ASSERT_GE(logged, markerLines) << "marker not logged" << program->describe();
    }

    // Summary lines of uplinks that the test itself sent (not the markers).
    static std::size_t uplinkLines(std::string_view out) {
        // Both patterns end in the same text, so each marker line is part of the first count and
        // the difference cannot go below zero. Two pushes write four lines, two of them markers,
        // which leaves 2.
        return countOccurrences(out, "' received.\n") -
               countOccurrences(out, "via Gateway '" + hexText(kMarkerGateway) + "' received.\n");
    }

    // Sends a PUSH_DATA, expects its PUSH_ACK, and waits until it is handled.
    void push(const Bytes& datagram) {
        // The acknowledgement is checked before settle() runs, so a missing answer is reported as
        // that and not as a marker that failed.
        const auto answer = gateway.exchange(datagram);
        ASSERT_TRUE(answer.has_value()) << "PUSH_DATA not answered" << program->describe();
        EXPECT_EQ(*answer, ack(datagram, proto::kPushAck));
        settle();
    }

    // Ordering by id lists the rows in the order of their insertion; a row that is updated later
    // keeps its place.
    Rows rows(const TestDatabase& database) const {
        return database.rows(std::string("SELECT ") + kRowColumns + " FROM devicelog ORDER BY id");
    }
    // Reads db and does not follow storedIn. A test that points the program at another database
    // has to pass that one to the overload above.
    Rows rows() const { return rows(db); }

    // No test sends from this address, so deleting by it removes the marker's row and nothing
    // else.
    static constexpr std::uint32_t kMarkerDevice = 0x27FFFFFE;
    // No test uses this EUI either, which is how the log lines of markers are told from those of a
    // test's own uplinks.
    static constexpr Eui kMarkerGateway{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
    // Unlike markerLines this runs on when the program is restarted, since the database and the
    // markers sent before are still the same test's.
    std::uint16_t markerFcnt = 0;
    // The database the running program stores in.
    const TestDatabase* storedIn = &db;
    // Whether the running program logs each uplink (log level 2 or more), and
    // how many marker lines it has written.
    bool logsUplinks = false;
    std::size_t markerLines = 0;

    // Members are destroyed in reverse order. Being first, the lock is taken before anything else
    // is set up and released after the program, the sockets, the folder and the database are gone.
    UdpPortLock lock;
    TestDatabase db{"qm_e2e"};
    WorkDir dir;
    GatewaySocket gateway;
    // Empty until start(), so that a test can prepare the database or the configuration first. It
    // is last, and so destroyed first, while the folder and the database still exist.
    std::optional<ChildProcess> program;
};

// Each datagram has either one exact answer or none. Silence is proven by the order of answers and
// not by waiting for a time limit, which keeps the silent cases quick.
TEST_F(GatewayLink, AcknowledgementsEchoVersionAndToken) {
    start();
    // A status report without any rxpk entry, which must be acknowledged all the same.
    const Bytes status = pushDataJson(kGatewayA, R"({"stat":{"time":"2024-03-01 09:05:03 GMT","rxnb":0}})", 0xABCD, 1);
    struct Case {
        const char* what;
        Bytes datagram;
        std::optional<Bytes> answer;
    };
    // Tokens such as 0xABCD and 0xCDAB have two different bytes, so an answer with the bytes
    // swapped fails. The order of the list matters for the short datagrams at its end, which rely
    // on what was received before them.
    const std::vector<Case> cases = {
        {"PULL_DATA, version 2", pullData(kGatewayA, 0xABCD, 2), Bytes{2, 0xAB, 0xCD, 0x04}},
        {"PULL_DATA, version 1", pullData(kGatewayA, 0x0102, 1), Bytes{1, 0x01, 0x02, 0x04}},
        {"PUSH_DATA, version 1", status, Bytes{1, 0xAB, 0xCD, 0x01}},
        {"PUSH_DATA, version 2", uplink(kGatewayA, frameOf(0x260B0001, 1), 0xCDAB), Bytes{2, 0xCD, 0xAB, 0x01}},
        {"PUSH_DATA header only", header(2, 0x1111, proto::kPushData, kGatewayA), Bytes{2, 0x11, 0x11, 0x01}},
        {"4-byte PULL_DATA", Bytes{2, 0x22, 0x33, 0x02}, Bytes{2, 0x22, 0x33, 0x04}},
        {"TX_ACK (0x05)", header(2, 0xABCD, proto::kTxAck, kGatewayA), std::nullopt},
        {"PUSH_ACK (0x01)", header(2, 0xABCD, proto::kPushAck, kGatewayA), std::nullopt},
        {"PULL_RESP (0x03)", header(2, 0xABCD, proto::kPullResp, kGatewayA), std::nullopt},
        {"PULL_ACK (0x04)", header(2, 0xABCD, proto::kPullAck, kGatewayA), std::nullopt},
        // Byte 3 of the receive area still holds 0x02 from the last PULL_DATA.
        {"3 bytes", Bytes{2, 0xAB, 0xCD}, std::nullopt},
        {"2 bytes", Bytes{2, 0xAB}, std::nullopt},
        {"1 byte", Bytes{2}, std::nullopt},
        {"0 bytes", Bytes{}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gateway.send(c.datagram);
        // The PULL_ACK of the sync datagram comes after any answer to this one.
        const auto before = gateway.sync();
        ASSERT_TRUE(before.has_value()) << program->describe();
        if (c.answer) {
            // Comparing the complete list means exactly one answer: a second acknowledgement fails
            // just as a missing one does.
            EXPECT_EQ(*before, std::vector<Bytes>{*c.answer});
        } else {
            EXPECT_TRUE(before->empty());
        }
    }
    // None of the datagrams above, down to the empty one, may have ended the receive loop.
    EXPECT_TRUE(program->running()) << program->describe();
}

TEST_F(GatewayLink, DataUplinkIsStoredWithEveryColumn) {
    start();
    DataFrame frame = frameOf(0x260B1234, 513);
    frame.fopts = {0x02, 0x03};  // skipped, not part of the payload
    push(uplink(kGatewayA, frame));

    const std::string out = program->stdoutText();
    std::smatch match;
    // The first group matches the start of the output or of a line, the second the time stamp. The
    // whole line is matched up to its line break, with device and gateway in lower-case hex.
    ASSERT_TRUE(std::regex_search(out, match,
                                  std::regex("(^|\n)(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d) -> Uplink Message from "
                                             "Device '260b1234' via Gateway 'a1b2c3d4e5f60718' received\\.\n")))
        << out;
    // The stamp is read from the log and then expected in the datetime column, which ties both to
    // one moment and spares the test a guess at the clock.
    const std::string stamp = match[2];
    // The values -57 and 9.5 are those rxpk() fills in, as the test sets none. The payload column
    // holds 0102ab without the two option bytes.
    EXPECT_EQ(rows(), (Rows{{stamp, "260b1234", "The Things Network", "513", "1", "up", "-57", "9.5",
                             "a1b2c3d4e5f60718", "0102ab"}}));

    // The same frame heard by a second gateway: every value is the latest, nothing is counted.
    RxpkEntry second = rxpk(dataFrame(frame));
    // The numbers are set as text. A value such as -7.25 can be held exactly in a FLOAT column, so
    // it can be compared as a string after the round trip.
    second.rssi = "-101";
    second.lsnr = "-7.25";
    push(pushData(kGatewayB, {second}));
    const Rows after = rows();
    // The second reception must update the row of the first one; a second row here would mean that
    // the device was not found again.
    ASSERT_EQ(after.size(), 1U);
    EXPECT_EQ(after[0][3], "513");
    EXPECT_EQ(after[0][4], "1");
    EXPECT_EQ(after[0][6], "-101");
    EXPECT_EQ(after[0][7], "-7.25");
    EXPECT_EQ(after[0][8], "0000000000000001");
    // The repeat is not counted in packet_counter, yet it is logged, so two receptions give two
    // lines.
    EXPECT_EQ(uplinkLines(program->stdoutText()), 2U);
}

// Each frame a device sends carries a MIC of its own; a copy of a frame
// (another gateway's, or the same one's again) carries the same. A frame
// counter other than the stored one counts, unless its frame was counted
// before: a copy that comes late counts nothing and leaves the row as it is.
TEST_F(GatewayLink, PacketCounterFollowsTheFrameCounters) {
    start();
    struct Sent {
        std::uint16_t fcnt;
        std::uint8_t mic;  // the frame's: the same for a copy
    };
    struct Case {
        std::uint32_t devAddr;
        std::vector<Sent> frames;
        std::uint8_t mhdr;
    };
    // The last two values of each expected row follow from these lists. Counters 5, 6, 5 with
    // three MICs end at counter 5 and count 3; the same counters with the first MIC repeated end
    // at 6 and 2.
    const std::vector<Case> cases = {
        // Only the stored counter is compared: a new frame with counter 5
        // again (the device restarted) counts.
        {0x26000005, {{5, 1}, {6, 2}, {5, 3}}, proto::kMhdrUnconfirmedUp},
        // Confirmed data up; counter 0 and, after its wrap, a new frame 0.
        {0x26000006, {{0, 1}, {65535, 2}, {0, 3}}, proto::kMhdrConfirmedUp},
        {0x26000007, {{9, 1}, {9, 1}, {9, 1}}, proto::kMhdrUnconfirmedUp},
        // A copy of frame 5 come late through a slow backhaul.
        {0x26000008, {{5, 1}, {6, 2}, {5, 1}}, proto::kMhdrUnconfirmedUp},
    };
    for (const Case& c : cases) {
        for (const Sent& sent : c.frames) {
            DataFrame f = frameOf(c.devAddr, sent.fcnt, c.mhdr);
            // Just the last byte of the MIC differs between frames, so a comparison that stopped
            // after three bytes would take a restarted device's new frame for a copy.
            f.mic = {0xA0, 0xB0, 0xC0, sent.mic};
            // push() waits for each frame to be stored before the next is sent, so the order of
            // the list is the order of handling. It also puts a marker uplink between any two
            // frames, so a copy must be recognised although others came in the meantime.
            push(uplink(kGatewayA, f));
        }
    }
    // Four rows in the order in which the devices were first heard: later frames update a device's
    // row and add none.
    EXPECT_EQ(db.rows("SELECT device_addr, fcnt, packet_counter FROM devicelog ORDER BY id"),
              (Rows{{"26000005", "5", "3"}, {"26000006", "0", "3"}, {"26000007", "9", "1"}, {"26000008", "6", "2"}}));
}

// Each case must be acknowledged, leave no row and write no summary line. Some also have to leave
// a message that says why the entry was dropped.
TEST_F(GatewayLink, OnlyIntactDataUplinksAreStored) {
    start(3);
    DataFrame join = frameOf(0x26000001, 1, proto::kMhdrJoinRequest);
    RxpkEntry crcFailed = rxpk(dataFrame(frameOf(0x26000002, 1)));
    // In the forwarder protocol stat is 1 for a good CRC, -1 for a failed one and 0 for none. The
    // frame itself is intact, so only this field can cause the refusal.
    crcFailed.stat = -1;
    RxpkEntry badBase64 = rxpk(dataFrame(frameOf(0x26000003, 1)));
    // The asterisk is outside the base64 alphabet. The text has 12 characters, a multiple of four,
    // so its length is not what makes it invalid.
    badBase64.data = "QAEC*AMEBQ==";
    DataFrame tooShort = frameOf(0x26000004, 1);
    // Without port and payload the frame is down to its header of 8 bytes and the MIC of 4, from
    // which the two short forms are cut.
    tooShort.fport.reset();
    tooShort.payload.clear();
    tooShort.mic = {};  // 8 bytes: header only
    Bytes tooShortBytes = dataFrame(tooShort);
    // Copied before the other is cut to 8 bytes, so that the three bytes behind the header still
    // come from the built frame and are not zeros added by resize().
    Bytes noMicBytes = tooShortBytes;  // header and 3 bytes: no room for the MIC
    // One byte below the minimum: 12 - 1 = 11. This is the edge case, while the 8-byte frame below
    // lacks the MIC entirely.
    noMicBytes.resize(proto::kMinDataFrameSize - 1);
    tooShortBytes.resize(8);
    struct Case {
        const char* what;
        Bytes datagram;
        const char* logLine;  // a line the handling writes, or null
    };
    // A null log line does not demand silence: for those cases the checks are that no summary line
    // names the gateway and that the table stays empty.
    const std::vector<Case> cases = {
        {"join request", uplink(kGatewayA, join), nullptr},
        {"unconfirmed data down", uplink(kGatewayA, frameOf(0x26000001, 1, proto::mhdrOf(proto::kMTypeUnconfirmedDown))), nullptr},
        {"confirmed data down", uplink(kGatewayA, frameOf(0x26000001, 1, proto::mhdrOf(proto::kMTypeConfirmedDown))), nullptr},
        {"proprietary", uplink(kGatewayA, frameOf(0x26000001, 1, proto::mhdrOf(proto::kMTypeProprietary))), nullptr},
        {"status only", pushDataJson(kGatewayA, R"({"stat":{"time":"2024-03-01 09:05:03 GMT","rxnb":1}})"), nullptr},
        {"CRC failed", pushData(kGatewayA, {crcFailed}), "Uplink Message with CRC error skipped."},
        {"invalid base64", pushData(kGatewayA, {badBase64}),
         "Error in handling received Message: Ungültiges Base64-Zeichen"},
        {"frame too short", pushData(kGatewayA, {rxpk(tooShortBytes)}),
         "Uplink Message processing error, Message skipped!"},
        {"frame shorter than its header and MIC", pushData(kGatewayA, {rxpk(noMicBytes)}),
         "Uplink Message processing error, Message skipped!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // push() returns after all output of the case has been written, so the text from this
        // offset on belongs to the current case and its marker.
        const std::size_t before = program->stdoutText().size();
        push(c.datagram);
        const std::string written = program->stdoutText().substr(before);
        if (c.logLine != nullptr) {
            EXPECT_NE(written.find(std::string(c.logLine) + "\n"), std::string::npos) << written;
        }
        // The marker's own summary line is in this text too, which is why the search is for the
        // test's gateway and not for any summary line.
        EXPECT_EQ(written.find("via Gateway '" + hexText(kGatewayA)), std::string::npos) << written;
    }
    // Checked once after all cases, as no later step could remove a row that was stored by
    // mistake; settle() deletes by the marker's address.
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(program->running()) << program->describe();
}

TEST_F(GatewayLink, EveryEntryOfABundleIsHandledInOrder) {
    start();
    // Eight entries, as a forwarder bundles them: far beyond 1,024 bytes.
    std::vector<RxpkEntry> eight;
    // Every value depends on i, so mixed-up entries would show: for i = 3 the device is 26010003,
    // the counter 103, the rssi -53 and the payload forty bytes of 03.
    for (std::uint32_t i = 0; i < 8; ++i) {
        DataFrame f = frameOf(0x26010000 + i, static_cast<std::uint16_t>(100 + i));
        f.payload.assign(40, static_cast<std::uint8_t>(i));
        eight.push_back(rxpk(dataFrame(f)));
        // The cast comes before the subtraction because i is unsigned; without it, -50 - i would
        // wrap round to a number above four billion.
        eight.back().rssi = std::to_string(-50 - static_cast<int>(i));
    }
    const Bytes big = pushData(kGatewayA, eight);
    // Guards the premise of the test: if the entries ever became smaller, it would no longer show
    // that long datagrams are read whole.
    ASSERT_GT(big.size(), 1024U);
    push(big);
    // With the rows ordered by id, comparing entry i with row i also proves that the bundle was
    // stored from front to back.
    Rows stored = db.rows("SELECT device_addr, fcnt, rssi, payload FROM devicelog ORDER BY id");
    ASSERT_EQ(stored.size(), 8U);
    for (std::size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(stored[i], (std::vector<std::string>{devAddrText(0x26010000 + static_cast<std::uint32_t>(i)),
                                                      std::to_string(100 + i), std::to_string(-50 - static_cast<int>(i)),
                                                      hexText(Bytes(40, static_cast<std::uint8_t>(i)))}));
    }

    // A bundle mixing a CRC-failed entry, a downlink-typed frame and the same
    // device twice: the intact uplinks are stored, the repeat is counted.
    RxpkEntry crcFailed = rxpk(dataFrame(frameOf(0x26020002, 1)));
    crcFailed.stat = -1;
    // Device 26020001 comes first with counter 1 and last with counter 2 as confirmed data, so its
    // single row ends at counter 2 with count 2. The two entries between them are dropped without
    // stopping the rest of the bundle.
    push(pushData(kGatewayB, {rxpk(dataFrame(frameOf(0x26020001, 1))), crcFailed,
                              rxpk(dataFrame(frameOf(0x26020003, 1, proto::mhdrOf(proto::kMTypeUnconfirmedDown)))),
                              rxpk(dataFrame(frameOf(0x26020001, 2, proto::kMhdrConfirmedUp)))}));
    // The pattern 2602% leaves out the eight rows of the first part, whose addresses begin with
    // 2601.
    EXPECT_EQ(db.rows("SELECT device_addr, fcnt, packet_counter, gateway_eui FROM devicelog "
                      "WHERE device_addr LIKE '2602%' ORDER BY id"),
              (Rows{{"26020001", "2", "2", "0000000000000001"}}));
}

// SIGTERM and SIGINT are taken by the main thread alone, whose wait in the
// receive loop they end: every other thread (writer, journal, console) blocks
// them, so that a stop never lands in a thread that does not look at it.
TEST_F(GatewayLink, OnlyTheMainThreadTakesTheStopSignals) {
    start();
    push(uplink(kGatewayA, frameOf(0x260B0001, 1)));  // every thread is up by now
    // Tells whether a thread blocks both stop signals, from the text of its status file under
    // /proc. A thread that blocks just one of them fits neither expected state and is reported by
    // an exception.
    const auto blocksStop = [](const std::string& status) {
        const std::size_t at = status.find("SigBlk:\t");
        if (at == std::string::npos) throw std::runtime_error("no SigBlk in " + status);
        // The label with its tab is 8 characters long, and the mask behind it is 16 hex digits.
        const unsigned long long mask = std::stoull(status.substr(at + 8, 16), nullptr, 16);
        // Signal n is bit n - 1 of the mask. SIGTERM is 15 and SIGINT is 2, which gives 0x4000 and
        // 0x2, together 0x4002.
        const unsigned long long stop = (1ULL << (SIGTERM - 1)) | (1ULL << (SIGINT - 1));
        if ((mask & stop) == stop) return true;
        if ((mask & stop) == 0) return false;
        throw std::runtime_error("one stop signal blocked, the other not: " + status);
    };
    std::size_t threads = 0;
    // Linux lists one directory per thread here, named by thread id; the main thread's id equals
    // the process id.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(program->pid()) + "/task")) {
        ++threads;
        const std::string status = readFile(task.path() / "status");
        const bool main = task.path().filename() == std::to_string(program->pid());
        // Other signals may be blocked or not, as only the two bits count. The main thread must
        // have both open and every other thread both blocked.
        EXPECT_EQ(blocksStop(status), !main) << task.path();
    }
    EXPECT_GE(threads, 4U);  // main, console, journal, writer
    ::kill(program->pid(), SIGTERM);
    // The stop has to be an orderly end with status 0; a process killed by the signal's default
    // action would not return that.
    EXPECT_EQ(program->waitForExit(), std::optional<int>(0)) << program->describe();
}

TEST_F(GatewayLink, AcknowledgementIsLoggedBeforeTheHandling) {
    start(3);
    const std::size_t before = program->stdoutText().size();
    const Bytes datagram = uplink(kGatewayA, frameOf(0x260B1234, 1));
    // Uses exchange() and not push(), so that no marker lines mix with the lines checked below.
    ASSERT_TRUE(gateway.exchange(datagram).has_value()) << program->describe();
    // The acknowledgement may arrive before the uplink is handled. This line is written after the
    // four that are compared, so once it is out they are as well.
    ASSERT_TRUE(program->waitForStdout("Insert Device Log in Database.")) << program->describe();
    const std::vector<std::string> lines = splitLines(program->stdoutText().substr(before));
    // The four lines compared below and the one just waited for.
    ASSERT_GE(lines.size(), 5U);
    EXPECT_EQ(lines[0], "-> Received Data from Gateway");
    EXPECT_EQ(lines[1], "<- ACK sent to Gateway");
    EXPECT_EQ(lines[2], "Uplink Message: Payload successfully processed.");
    EXPECT_NE(lines[3].find(" -> Uplink Message from Device '260b1234'"), std::string::npos) << lines[3];
    // The writer's kept connection announces itself once, when it connects;
    // so do the start-up's and the housekeeping's.
    EXPECT_EQ(countOccurrences(program->stdoutText(), "Connected successfully to the database!\n"), 3U)
        << program->describe();
}

// Datagrams as forwarders of several kinds send them (protocol versions 1
// and 2, spaced JSON, a multi-antenna report, FSK) end in the rows of their
// devices, without a conversion message.
TEST_F(GatewayLink, ForwarderFormatsAreStored) {
    start();
    const struct {
        const char* what;
        std::uint8_t version;
        std::uint16_t token;
        Eui eui;
        std::string json;
    } datagrams[] = {
        {"version 1, spaced", 1, 0xCC3A, {0xB8, 0x27, 0xEB, 0xFF, 0xFF, 0xDA, 0x09, 0xD7},
         R"({"rxpk": [{"stat": 1, "chan": 0, "datr": "SF12BW125", "tmst": 1558537799, "codr": "4/5", "lsnr": 10, )"
         R"("freq": 868.1, "data": "QCQfBCaAAAABJD5j3dEjAVB+a0O+pzs=", "size": 10, "modu": "LORA", "rfch": 0, )"
         R"("time": "2019-05-22T15:09:59.625+02:00", "rssi": -27}]})"},
        {"version 2, one antenna", 2, 0x5A94, {0x70, 0x76, 0xFF, 0x00, 0x56, 0x06, 0x00, 0x01},
         R"({"rxpk":[{"aesk":0,"brd":263,"codr":"4/5","data":"QC65rwEA4w8CaH7LyGf/3+dxzrXkkfEsRCcXbFM=",)"
         R"("datr":"SF12BW125","freq":868.5,"jver":2,"modu":"LORA","rsig":[{"ant":0,"chan":7,"lsnr":7.8,)"
         R"("rssic":-103}],"size":29,"stat":1,"time":"2022-03-31T07:51:15.709338Z","tmst":445296860}]})"},
        {"version 2, two antennas", 2, 0xC5DE, {0xA8, 0x40, 0x41, 0xFF, 0xFF, 0x1F, 0x00, 0x01},
         R"({"rxpk":[{"jver":2,"time":"2013-03-31T16:21:17.530974Z","tmst":3512348514,"freq":869.1,"stat":1,)"
         R"("modu":"LORA","datr":"SF7BW125","codr":"4/5","size":16,"data":"VEVTVF9QQUNLRVRfMTIzNA==","rsig":[)"
         R"({"ant":0,"chan":9,"rssic":-90,"lsnr":-3,"ftime":123456,"rssis":-90,"rssisd":0,"foff":-7089,"ftstat":0},)"
         R"({"ant":1,"chan":9,"rssic":-89,"lsnr":-2.8,"ftime":123489,"rssis":-90,"rssisd":0,"foff":-7089,"ftstat":0}]}]})"},
        {"FSK", 2, 0x1147, {0xA8, 0x40, 0x41, 0xFF, 0xFF, 0x1F, 0x00, 0x01},
         R"({"rxpk":[{"tmst":2990387474,"chan":9,"rfch":1,"freq":868.800000,"stat":1,"modu":"FSK","datr":50000,)"
         R"("rssi":-33,"size":29,"data":"gK8BzAAAzQgCMP+xMGzoiSGWptZXe6CK/dnE6Mc="}]})"},
    };
    // Each datagram is sent and settled on its own, so the rows come in the order of the list.
    for (const auto& d : datagrams) {
        SCOPED_TRACE(d.what);
        push(pushDataJson(d.eui, d.json, d.token, d.version));
    }
    // With rsig the level comes from rssic: the single antenna gives -103 and 7.8, and of two
    // antennas the second is stored, -89 and -2.8, whose values are both the higher. The FSK entry
    // has no lsnr and is stored with snr 0.
    EXPECT_EQ(db.rows("SELECT device_addr, fcnt, rssi, snr, gateway_eui, payload FROM devicelog ORDER BY id"),
              (Rows{{"26041f24", "0", "-27", "10", "b827ebffffda09d7", "243e63ddd12301507e6b"},
                    {"01afb92e", "4067", "-103", "7.8", "7076ff0056060001", "687ecbc867ffdfe771ceb5e491f12c44"},
                    {"5f545345", "17217", "-89", "-2.8", "a84041ffff1f0001", "45545f"},
                    {"00cc01af", "2253", "-33", "0", "a84041ffff1f0001", "30ffb1306ce8892196a6d6577ba08afd"}}));
    EXPECT_EQ(program->stderrText(), "");
}

// A gateway on IPv6 is answered, from the address and port it sent to, and
// its uplinks are stored as an IPv4 gateway's are.
TEST_F(GatewayLink, Ipv6GatewayIsAnsweredAndStored) {
    start();
    GatewaySocket v6("::1");
    const Bytes pull = pullData(kGatewayA, 0x6001);
    // This local name hides the fixture's push(), so the test sends on its own socket and calls
    // settle() itself.
    const Bytes push = uplink(kGatewayA, frameOf(0x260B6666, 7), 0x6002);
    for (const auto& [datagram, identifier] : {std::pair{pull, proto::kPullAck}, std::pair{push, proto::kPushAck}}) {
        v6.send(datagram);
        // exchange() returns just the bytes; here the sender of the answer matters as well, hence
        // send() followed by receiveFrom().
        const auto answer = v6.receiveFrom();
        ASSERT_TRUE(answer.has_value()) << program->describe();
        EXPECT_EQ(answer->first, ack(datagram, identifier));
        EXPECT_EQ(answer->second, "[::1] 1700");
    }
    // The markers travel over other sockets, but uplinks of all gateways are stored in one order
    // of arrival, so this covers the IPv6 uplink too.
    settle();
    EXPECT_EQ(db.rows("SELECT device_addr, fcnt, gateway_eui FROM devicelog"),
              (Rows{{"260b6666", "7", "a1b2c3d4e5f60718"}}));
    EXPECT_EQ(uplinkLines(program->stdoutText()), 1U);
}

// A host with several addresses answers from the one the gateway sent to:
// loopback answers for all of 127/8, and an answer to a datagram sent to
// 127.0.0.2 must come from 127.0.0.2, not from 127.0.0.1.
TEST_F(GatewayLink, AnswerComesFromTheAddressTheGatewaySentTo) {
    start();
    // The counter rises with each address, so that every round is a new frame. The three rounds
    // then add up to the packet_counter of 3 expected at the end.
    std::uint16_t fcnt = 0;
    for (const std::string server : {"127.0.0.2", "127.0.0.1", "127.1.2.3"}) {
        SCOPED_TRACE(server);
        GatewaySocket socket(server);
        ++fcnt;
        // Pull and push take tokens from different ranges, 0x7001 and 0x7101 in the first round,
        // so an answer to one cannot pass for the answer to the other.
        const Bytes pull = pullData(kGatewayB, static_cast<std::uint16_t>(0x7000 + fcnt));
        const Bytes push = uplink(kGatewayB, frameOf(0x260B7777, fcnt), static_cast<std::uint16_t>(0x7100 + fcnt));
        for (const auto& [datagram, identifier] : {std::pair{pull, proto::kPullAck}, std::pair{push, proto::kPushAck}}) {
            socket.send(datagram);
            const auto answer = socket.receiveFrom();
            ASSERT_TRUE(answer.has_value()) << program->describe();
            EXPECT_EQ(answer->first, ack(datagram, identifier));
            // A gateway that filters by the address it sent to, as a connected socket or a NAT
            // does, would drop an answer from elsewhere, even with the right bytes.
            EXPECT_EQ(answer->second, server + " 1700");
        }
    }
    settle();
    EXPECT_EQ(db.rows("SELECT device_addr, packet_counter FROM devicelog"), (Rows{{"260b7777", "3"}}));
}

// ---------------------------------------------------------------------------
// Start-up.

struct ExitResult {
    // Stands for a program that did not end in time, so it must differ from any status the tests
    // expect.
    int status = -1;
    std::string out;
    std::string err;
};

// These tests mostly use the fixture's database, folder and port lock and leave program empty:
// runToExit() has a child of its own, because a start-up that fails never reaches the line start()
// waits for.
class StartUp : public GatewayLink {
protected:
    // Runs the program with `config` (none when nullopt) until it ends.
    ExitResult runToExit(const std::optional<std::string>& config, Duration bound = 60s) {
        // Without a configuration nothing is written, but a config.ini from an earlier run in the
        // same folder stays. The caller has to remove it if the program is to find none.
        if (config) dir.writeConfig(*config);
        ChildProcess child(dir.path());
        const auto status = child.waitForExit(bound);
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. On a timeout
        // the caller goes on with status -1 and the output so far.
        EXPECT_TRUE(status.has_value()) << "start-up did not end within the bound" << child.describe();
        return {status.value_or(-1), child.stdoutText(), child.stderrText()};
    }

    ConfigSettings settings(int loglevel = 2) const { return ConfigSettings::forDatabase(db.settings(), db.name(), loglevel); }
};

TEST_F(StartUp, ConfigurationFailuresEndWithStatusOne) {
    ConfigSettings badPort = settings();
    badPort.port = "abc";
    ConfigSettings portAbove = settings();
    portAbove.port = "79937";  // 65536 + 14401: must not reach a server on port 14401
    ConfigSettings portZero = settings();
    portZero.port = "0";
    ConfigSettings badLevel = settings();
    badLevel.loglevel = "x";
    ConfigSettings levelSeven = settings();
    levelSeven.loglevel = "7";
    const std::string noPort = "[Database]\nhost=127.0.0.1\nuser=u\npassword=p\ndbname=d\n[Application]\nloglevel=2\n";
    // There is no Application section at all, so the expected output names the missing section
    // before the missing key.
    const std::string noLevel = "[Database]\nhost=127.0.0.1\nport=1\nuser=u\npassword=p\ndbname=d\n";
    struct Case {
        const char* what;
        std::optional<std::string> config;
        std::string out;
        std::string err;
    };
    // The detail goes to standard output and the final error to standard error. Both are compared
    // in full, which also shows that nothing else, not even the version line, is printed before
    // the configuration is accepted.
    const std::vector<Case> cases = {
        {"no config.ini", std::nullopt, "", "Config file does not exist: config.ini\n"},
        {"port not a number", configText(badPort), "Invalid integer format for key: [Database] port with value: abc\n",
         "Initialization error: Invalid integer value for key: port\n"},
        {"port above 65535", configText(portAbove),
         "Port out of range (1 to 65535) for key: [Database] port with value: 79937\n",
         "Initialization error: Port value out of range (1 to 65535) for key: port\n"},
        {"port 0", configText(portZero), "Port out of range (1 to 65535) for key: [Database] port with value: 0\n",
         "Initialization error: Port value out of range (1 to 65535) for key: port\n"},
        {"port missing", noPort, "Key not found: port\nKey not found or empty value for: [Database] port\n",
         "Initialization error: Missing or empty value for key: port\n"},
        {"loglevel not a number", configText(badLevel),
         "Invalid integer format for key: [Application] loglevel with value: x\n",
         "Initialization error: Invalid integer value for key: loglevel\n"},
        {"loglevel missing", noLevel,
         "Section not found: Application\nKey not found or empty value for: [Application] loglevel\n",
         "Initialization error: Missing or empty value for key: loglevel\n"},
        {"loglevel 7", configText(levelSeven), "",
         "Initialization error: Error initializing logger: Log level must be between 0 (Silent) and 3 (Verbose).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts without the file of the one before; otherwise the case without a
        // configuration would depend on its place in the list.
        std::filesystem::remove(dir.path() / "config.ini");
        const ExitResult r = runToExit(c.config);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(StartUp, DatabaseFailuresPromptAndEndWithStatusOne) {
    ConfigSettings down = settings(2);
    // A port picked as free on this machine, so that the connection is refused at once.
    down.port = std::to_string(freeTcpPort());
    ConfigSettings silentDown = down;
    // Level 0 hides the error lines, while the version line and the prompt are still printed.
    silentDown.loglevel = "0";
    ConfigSettings wrongPassword = settings(2);
    wrongPassword.password += "-wrong";
    ConfigSettings unknownDb = settings(2);
    unknownDb.dbname += "_missing";
    struct Case {
        const char* what;
        ConfigSettings config;
        bool errorsShown;
    };
    const std::vector<Case> cases = {
        {"server down", down, true},
        {"server down, loglevel 0", silentDown, false},
        {"wrong password", wrongPassword, true},
        {"unknown database", unknownDb, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ExitResult r = runToExit(configText(c.config));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        const std::vector<std::string> lines = splitLines(r.out);
        if (c.errorsShown) {
            // Exactly four lines, so there is one connection error: the start-up does not retry as
            // the running program does.
            ASSERT_EQ(lines.size(), 4U) << r.out;
            EXPECT_EQ(lines[0], "Quellmere V 1.0");
            // rfind() with position 0 tests for a prefix. The rest of the line is the reason,
            // which differs between the cases.
            EXPECT_EQ(lines[1].rfind("DB Connection Error: ", 0), 0U) << lines[1];
            EXPECT_EQ(lines[2], "Failed to connect to the database!");
            EXPECT_EQ(lines[3], "Press Enter to exit...");
        } else {
            EXPECT_EQ(r.out, "Quellmere V 1.0\nPress Enter to exit...\n");
        }
    }
}

TEST_F(StartUp, RefusedTableCreationPromptsAndEndsWithStatusOne) {
    // An account that may read the database but not create tables in it.
    const std::string user = uniqueName("qm_ro");
    // The host part has to match the address the server sees the program connect from.
    const std::string account = quoteLiteral(user) + "@'127.0.0.1'";
    // Drops the account however the test ends, also when an ASSERT returns early. It is set up
    // before the account is created, which IF EXISTS allows for, and it keeps exceptions in, since
    // one leaving a destructor would end the test process.
    struct AccountGuard {
        const TestDatabase& db;
        std::string account;
        ~AccountGuard() {
            try {
                db.exec("DROP USER IF EXISTS " + account);
            } catch (const std::exception&) {
            }
        }
    } guard{db, account};
    db.exec("CREATE USER " + account + " IDENTIFIED BY 'ro-pass'");
    // With SELECT alone the connection succeeds and creating the table is the first step that is
    // refused.
    db.exec("GRANT SELECT ON " + quoteIdentifier(db.name()) + ".* TO " + account);
    ConfigSettings config = settings(2);
    config.user = user;
    config.password = "ro-pass";

    const ExitResult r = runToExit(configText(config));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 4U) << r.out;
    EXPECT_EQ(lines[0], "Quellmere V 1.0");
    EXPECT_EQ(lines[1].rfind("Error creating table 'devicelog':", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2], "Failed to check if the table exists!");
    EXPECT_EQ(lines[3], "Press Enter to exit...");
    // The query runs on the fixture's own connection data, not the limited account, so an empty
    // result means that there is no table and not that it is hidden.
    EXPECT_TRUE(db.rows("SHOW TABLES").empty());
}

TEST_F(StartUp, ServerThatNeverAnswersFailsInsteadOfHanging) {
    SilentTcpServer silent;
    ConfigSettings config = settings(2);
    config.port = std::to_string(silent.port());
    // The limit is the point of this test, so it is written out: the program's own time limits
    // must end the attempt within it.
    const ExitResult r = runToExit(configText(config), 60s);
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 4U) << r.out;
    EXPECT_EQ(lines[1].rfind("DB Connection Error: ", 0), 0U) << lines[1];
    EXPECT_EQ(lines[2], "Failed to connect to the database!");
    EXPECT_EQ(lines[3], "Press Enter to exit...");
}

TEST_F(StartUp, TakenPortEndsWithoutPrompt) {
    // The close-on-exec flag keeps the descriptor out of the program started below, so that the
    // port is held by the test alone.
    const int taken = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kGatewayPort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool bound = bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // The program runs only if the port is really taken; otherwise it would start normally and
    // runToExit() would wait for its whole limit.
    const ExitResult r = bound ? runToExit(configText(settings(2))) : ExitResult{};
    // Closed before the first ASSERT, which could return from the test and leave the port bound
    // for those that follow.
    close(taken);
    ASSERT_TRUE(bound) << "the test could not bind UDP port 1700 itself";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error binding socket to port 1700.\n");
    const std::vector<std::string> lines = splitLines(r.out);
    ASSERT_FALSE(lines.empty());
    // Only the first and the last line are fixed. What is printed between them depends on the log
    // level and on the addresses of the host.
    EXPECT_EQ(lines.front(), "Quellmere V 1.0");
    EXPECT_EQ(lines.back(), "Failed to initialize UDP Listener!");
    EXPECT_EQ(r.out.find("Press Enter to exit..."), std::string::npos) << r.out;
}

TEST_F(StartUp, FreshDatabaseGetsTheTable) {
    start(2);
    const std::vector<std::string> lines = splitLines(program->stdoutText());
    ASSERT_GE(lines.size(), 4U);
    EXPECT_EQ(lines[0], "Quellmere V 1.0");
    EXPECT_EQ(lines[1], "Table 'devicelog' created successfully!");
    EXPECT_EQ(lines[2], "Network access successful. Retrieving IPs:");
    // Everything between the heading and the last line must be an address. Their number depends on
    // the host, and with none at all the loop body does not run.
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("IP Address: ", 0), 0U) << lines[i];
        EXPECT_NE(lines[i], "IP Address: 127.0.0.1");
    }
    EXPECT_EQ(lines.back(), kReady);

    // The rows of the catalogue as text, with <NULL> for a missing value. MUL marks device_addr as
    // the first column of an index that allows duplicates.
    const Rows expected = {
        {"id", "int(11)", "NO", "<NULL>", "PRI", "auto_increment"},
        {"datetime", "datetime", "NO", "<NULL>", "", ""},
        {"device_addr", "text", "NO", "utf8mb4_general_ci", "MUL", ""},
        {"network", "text", "NO", "utf8mb4_general_ci", "", ""},
        {"fcnt", "text", "NO", "utf8mb4_general_ci", "", ""},
        {"packet_counter", "int(11)", "NO", "<NULL>", "", ""},
        {"dir", "text", "NO", "utf8mb4_general_ci", "", ""},
        {"rssi", "float", "NO", "<NULL>", "", ""},
        {"snr", "float", "NO", "<NULL>", "", ""},
        {"gateway_eui", "text", "NO", "utf8mb4_general_ci", "", ""},
        {"payload", "text", "NO", "utf8mb4_general_ci", "", ""},
    };
    EXPECT_EQ(db.rows("SELECT column_name, column_type, is_nullable, collation_name, column_key, extra "
                      "FROM information_schema.columns WHERE table_schema = DATABASE() AND table_name = 'devicelog' "
                      "ORDER BY ordinal_position"),
              expected);
    // Beside the primary key, only the index of the device lookup.
    EXPECT_EQ(db.rows("SELECT index_name, seq_in_index, column_name, sub_part, non_unique FROM "
                      "information_schema.statistics WHERE table_schema = DATABASE() AND table_name = 'devicelog' "
                      "ORDER BY index_name, seq_in_index"),
              (Rows{{"devicelog_device_addr", "1", "device_addr", "8", "1"}, {"PRIMARY", "1", "id", "<NULL>", "0"}}));
}

TEST_F(StartUp, ExistingTableIsUsedAsItIsAndGetsTheLookupIndex) {
    // Differs from the program's own table on purpose: another type for device_addr, an additional
    // column and an index by_network. That index has device_addr in second place, so it cannot
    // serve a search by address alone and the lookup index is still needed.
    db.exec(
        "CREATE TABLE devicelog (id INT AUTO_INCREMENT PRIMARY KEY, datetime DATETIME NOT NULL, "
        "device_addr VARCHAR(16) NOT NULL, network TEXT NOT NULL, fcnt TEXT NOT NULL, packet_counter INT NOT NULL, "
        "dir TEXT NOT NULL, rssi FLOAT NOT NULL, snr FLOAT NOT NULL, gateway_eui TEXT NOT NULL, "
        "payload TEXT NOT NULL, note TEXT NULL, KEY by_network (network(4), device_addr))");
    db.exec("INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, gateway_eui, "
            "payload) VALUES ('2024-01-01 00:00:00', '260b9999', 'x', '7', 3, 'up', -1, 2, 'g', 'p')");
    const std::string columnsQuery =
        "SELECT column_name, column_type, is_nullable, collation_name FROM information_schema.columns "
        "WHERE table_schema = DATABASE() AND table_name = 'devicelog' ORDER BY ordinal_position";
    const std::string indexQuery =
        "SELECT index_name, seq_in_index, column_name, sub_part FROM information_schema.statistics "
        "WHERE table_schema = DATABASE() AND table_name = 'devicelog' ORDER BY index_name, seq_in_index";
    // All three snapshots are taken before the program runs, so that any change it makes to the
    // structure or the rows shows in the comparisons.
    const Rows columnsBefore = db.rows(columnsQuery);
    const Rows indexesBefore = db.rows(indexQuery);
    const Rows rowsBefore = rows();
    start(3);
    const std::string out = program->stdoutText();
    EXPECT_NE(out.find("Table 'devicelog' already exists.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Creating"), std::string::npos) << out;
    EXPECT_EQ(out.find("created"), std::string::npos) << out;
    EXPECT_EQ(countOccurrences(out, "Added the index devicelog_device_addr on devicelog (device_addr(8)) for the "
                                    "device lookup.\n"),
              1U)
        << out;

    // Columns, rows and the existing index unchanged; one index added.
    EXPECT_EQ(db.rows(columnsQuery), columnsBefore);
    EXPECT_EQ(rows(), rowsBefore);
    Rows indexesAfter = indexesBefore;
    // Sorted by name: after by_network, before PRIMARY.
    indexesAfter.insert(indexesAfter.end() - 1, {"devicelog_device_addr", "1", "device_addr", "8"});
    EXPECT_EQ(db.rows(indexQuery), indexesAfter);

    push(uplink(kGatewayA, frameOf(0x260B1234, 1)));
    // The additional column stays NULL, which shows that an insert copes with columns the program
    // does not know.
    EXPECT_EQ(db.rows("SELECT device_addr, packet_counter, note FROM devicelog WHERE device_addr = '260b1234'"),
              (Rows{{"260b1234", "1", "<NULL>"}}));

    // A second start finds the index and adds nothing.
    program->stop();
    // The new ChildProcess begins with empty output, so the first start's message about the index
    // cannot be found by mistake.
    start(2);
    EXPECT_EQ(program->stdoutText().find("Added the index"), std::string::npos) << program->describe();
    EXPECT_EQ(db.rows(indexQuery), indexesAfter);
}

TEST_F(StartUp, AccountWithoutTheIndexPrivilegeGoesOnWithoutTheIndex) {
    // Creates the table as the program would, but without the lookup index, so that adding the
    // index is the step that meets the missing privilege.
    db.exec(std::string(createTableQuery));
    const std::string user = uniqueName("qm_noidx");
    const std::string password = "pw-" + uniqueName("x");
    const std::string account = quoteLiteral(user) + "@'127.0.0.1'";
    // Declared ahead of the guard below, so that this connection is still open when the guard's
    // destructor drops the account.
    DbConnection admin(db.settings());
    admin.exec("CREATE USER " + account + " IDENTIFIED BY " + quoteLiteral(password));
    struct DropUser {
        DbConnection& admin;
        std::string account;
        ~DropUser() {
            try {
                admin.exec("DROP USER " + account);
            } catch (const std::exception&) {
            }
        }
    } dropUser{admin, account};
    // Everything the program needs to store uplinks, but not INDEX.
    admin.exec("GRANT SELECT, INSERT, UPDATE, CREATE ON " + quoteIdentifier(db.name()) + ".* TO " + account);

    ConfigSettings limited = settings();
    limited.user = user;
    limited.password = password;
    start(limited);
    const std::string out = program->stdoutText();
    // The administrator gets the exact statement to run, and the count of one shows that the
    // message is not repeated.
    EXPECT_EQ(countOccurrences(out, "Error: the account may not create the index for the device lookup (missing "
                                    "privilege: INDEX on devicelog); every uplink scans the whole table until it "
                                    "exists. As an administrator, run: CREATE INDEX devicelog_device_addr ON "
                                    "devicelog (device_addr(8));\n"),
              1U)
        << out;
    push(uplink(kGatewayA, frameOf(0x260B1234, 4)));
    EXPECT_EQ(db.rows("SELECT device_addr, fcnt FROM devicelog"), (Rows{{"260b1234", "4"}}));
    // One entry is the primary key: the program went on and stored the uplink without the index.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
                        "AND table_name = 'devicelog'"),
              "1");
}

TEST_F(StartUp, DatabaseNameWithAQuoteWorks) {
    // The apostrophe has to survive both the configuration file and each SQL text in which the
    // name is used, as a literal or as an identifier.
    const TestDatabase quoted(db.settings(), uniqueName("qm_o'hara"));
    start(ConfigSettings::forDatabase(quoted.settings(), quoted.name(), 2));
    // Must be set before the first push(); settle() would otherwise look for its marker in db,
    // where this program stores nothing.
    storedIn = &quoted;
    // No waiting is needed: the line is written before the one that start() has already seen.
    EXPECT_TRUE(program->waitForStdout("Table 'devicelog' created successfully!", 0ms)) << program->describe();
    push(uplink(kGatewayA, frameOf(0x260B1234, 7)));
    EXPECT_EQ(quoted.rows("SELECT device_addr, fcnt, packet_counter FROM devicelog"),
              (Rows{{"260b1234", "7", "1"}}));
}

// ---------------------------------------------------------------------------
// Running with an unreliable or busy database.

// Sends `count` PUSH_DATA of device `devAddr` with counters first, first+1, ...
// and returns the longest wait for an answer; fails the test for a datagram
// left unanswered.
Duration pushAll(const GatewaySocket& socket, std::uint32_t devAddr, std::uint16_t first, int count) {
    Duration longest{0};
    for (int i = 0; i < count; ++i) {
        const Bytes datagram = uplink(kGatewayA, frameOf(devAddr, static_cast<std::uint16_t>(first + i)),
                                      static_cast<std::uint16_t>(0x7000 + i));
        // A steady clock, because a change of the system time must not look like a slow answer.
        const auto sent = std::chrono::steady_clock::now();
        const auto answer = socket.exchange(datagram);
        longest = std::max(longest, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent));
        // Comparing with an optional covers both a missing answer and a wrong one, and the loop
        // goes on, so each failing index is reported.
        EXPECT_EQ(answer, std::optional<Bytes>(ack(datagram, proto::kPushAck))) << i;
    }
    return longest;
}

TEST_F(GatewayLink, StoppedOrFrozenDatabaseDelaysNoAnswerAndRowsFollowWhenItIsBack) {
    // A server of its own, since stopping or freezing the shared one would break the other users
    // of it.
    PrivateMariaDb server;
    server.start();
    const TestDatabase own(server.settings(), uniqueName("qm_outage"));
    start(ConfigSettings::forDatabase(server.settings(), own.name(), 2));
    // Polled directly, as settle() would look in db, and could not finish while the server is
    // away.
    const auto counters = [&] { return own.rows("SELECT fcnt, packet_counter FROM devicelog"); };
    // Takes and captures the strings by value, because the returned function is used after this
    // call has ended.
    const auto reaches = [](std::string fcnt, std::string count) {
        return [fcnt, count](const Rows& r) { return r == Rows{{fcnt, count}}; };
    };

    ASSERT_LT(pushAll(gateway, 0x26030001, 1, 1), 1s);
    ASSERT_EQ(pollUntil(counters, reaches("1", "1")), (Rows{{"1", "1"}})) << program->describe();

    // Stopped: refused connections. Every uplink is answered at once and
    // waits in the queue; the writer retries with back-off.
    server.stop();
    std::size_t before = program->stdoutText().size();
    // The limit applies to the longest single answer, not to the batch. Counters 2 to 21 are sent
    // here, so 21 is expected as counter and as count.
    EXPECT_LT(pushAll(gateway, 0x26030001, 2, 20), 200ms);
    // Makes sure the writer has run into the outage before the server comes back; otherwise the
    // retry might not be tested at all.
    EXPECT_TRUE(program->waitForStdout("DB Connection Error: ")) << program->describe();
    server.start();
    // Counter and count are equal only if every queued uplink was stored exactly once: a lost one
    // lowers the count, and a repeated one must not raise it.
    EXPECT_EQ(pollUntil(counters, reaches("21", "21")), (Rows{{"21", "21"}})) << program->describe();
    // One line per connection attempt, not one per uplink.
    const std::string duringStop = program->stdoutText().substr(before);
    EXPECT_LT(countOccurrences(duringStop, "DB Connection Error: "), 20U) << duringStop;

    // Frozen: connections hang until their timeouts. Answers still go out at
    // once, and everything is stored once the server runs again.
    server.freeze();
    before = program->stdoutText().size();
    EXPECT_LT(pushAll(gateway, 0x26030001, 22, 20), 200ms);
    // Gives the writer time to get stuck in the frozen connection, so that the next batch arrives
    // while it hangs.
    std::this_thread::sleep_for(1s);
    EXPECT_LT(pushAll(gateway, 0x26030001, 42, 5), 200ms);
    server.resume();
    // A longer limit than usual, because a hanging connection has to time out and the back-off has
    // to pass first. The batches 22 to 41 and 42 to 46 end at 46.
    EXPECT_EQ(pollUntil(counters, reaches("46", "46"), 60s), (Rows{{"46", "46"}})) << program->describe();
    EXPECT_TRUE(program->running()) << program->describe();
}

TEST_F(GatewayLink, FullDatagramOfEntriesDelaysNoOtherAnswer) {
    start();
    // As many minimal entries as fit into one UDP datagram.
    std::vector<RxpkEntry> entries;
    Bytes full;
    // Grows the bundle by one device at a time and keeps the last datagram that still fits. The
    // break comes after the entry was added, so entries is then one ahead of full.
    for (std::uint32_t i = 0;; ++i) {
        DataFrame f = frameOf(0x26050000 + i, 1);
        f.payload.clear();
        entries.push_back(rxpk(dataFrame(f)));
        Bytes next = pushData(kGatewayA, entries);
        // 65535 bytes less 20 for the IP header and 8 for the UDP header.
        if (next.size() > 65507) break;  // the largest UDP payload over IPv4
        full = std::move(next);
    }
    // Takes off the entry that no longer fitted, so that the number of entries is the number of
    // rows expected below.
    entries.pop_back();
    ASSERT_GT(entries.size(), 250U);

    GatewaySocket other;
    // Sent without waiting for its answer, so that the keep-alives compete with the handling of
    // the bundle.
    gateway.send(full);
    // Another gateway's keep-alives while the bundle is decoded and stored.
    Duration longest{0};
    for (int i = 0; i < 50; ++i) {
        const Bytes pull = pullData(kGatewayB, static_cast<std::uint16_t>(0x6000 + i));
        const auto sent = std::chrono::steady_clock::now();
        const auto answer = other.exchange(pull);
        longest = std::max(longest, std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - sent));
        EXPECT_EQ(answer, std::optional<Bytes>(ack(pull, proto::kPullAck))) << i;
    }
    EXPECT_LT(longest, 100ms);
    // The acknowledgement has been waiting in the socket's receive buffer, so reading it after the
    // keep-alives loses nothing.
    const auto answer = gateway.receive();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)[proto::kOffIdentifier], proto::kPushAck);

    const std::string expected = std::to_string(entries.size());
    // Each entry has its own device, so the number of rows is the number of entries handled. It is
    // polled because the bundle may still be in the queue.
    EXPECT_EQ(pollUntil([&] { return db.scalar("SELECT COUNT(*) FROM devicelog WHERE device_addr LIKE '2605%'"); },
                        [&](const std::string& n) { return n == expected; }),
              expected);
}

TEST_F(GatewayLink, ThousandUplinksFromSeveralGatewaysAreAllStored) {
    start();
    constexpr int kUplinks = 1000;
    constexpr std::uint32_t kDevices = 40;
    GatewaySocket g1;
    GatewaySocket g2;
    GatewaySocket g3;
    // Holds pointers, as the sockets stay with the fixture and the locals above. Uplinks go round
    // the four in turn.
    const std::vector<std::pair<const GatewaySocket*, Eui>> gateways = {
        {&gateway, kGatewayA}, {&g1, kGatewayB}, {&g2, Eui{1, 2, 3, 4, 5, 6, 7, 8}}, {&g3, Eui{8, 7, 6, 5, 4, 3, 2, 1}}};
    int answered = 0;
    for (int i = 0; i < kUplinks; ++i) {
        const auto& [socket, eui] = gateways[static_cast<std::size_t>(i) % gateways.size()];
        const auto n = static_cast<std::uint32_t>(i);
        // Device n % 40 sends counter n / 40: uplink 85 is counter 2 of device 26040005. Each
        // device gets counters 0 to 24 in order, 25 frames, and as 40 is a multiple of 4 it stays
        // with one gateway.
        const Bytes datagram = uplink(eui, frameOf(0x26040000 + n % kDevices, static_cast<std::uint16_t>(n / kDevices)),
                                      static_cast<std::uint16_t>(n));
        const auto answer = socket->exchange(datagram);
        if (answer && *answer == ack(datagram, proto::kPushAck)) ++answered;
    }
    EXPECT_EQ(answered, kUplinks);
    settle();
    // 40 rows whose counts add up to 1000: a lost uplink would lower the sum, and a device entered
    // twice would raise the number of rows.
    EXPECT_EQ(db.rows("SELECT COUNT(*), SUM(packet_counter) FROM devicelog"),
              (Rows{{std::to_string(kDevices), std::to_string(kUplinks)}}));
    EXPECT_EQ(uplinkLines(program->stdoutText()), static_cast<std::size_t>(kUplinks));
    // A retry that succeeded would leave the sums right, so the output is searched as well for any
    // sign that something went wrong on the way.
    EXPECT_EQ(program->stdoutText().find("Error"), std::string::npos);
}

}  // namespace
