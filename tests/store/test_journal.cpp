// The journal on disk: records come back in order and whole across segments
// and restarts; torn and damaged records are found by their checksum and cost
// nothing before them; the size limit drops the oldest; a disk that refuses
// writes loses nothing it was given.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "base/log.h"
#include "store/crc32c.h"
#include "store/journal.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Uplink uplinkNumber(std::uint64_t n) {
    Uplink u;
    u.datetime = "2026-12-17 10:00:" + std::to_string(10 + n % 50);
    u.device_addr = e2e::devAddrText(0x26000000U + static_cast<std::uint32_t>(n % 97));
    u.network = "The Things Network";
    u.fcnt = std::to_string(n);
    u.rssi = -57.25F - static_cast<float>(n % 7);
    u.snr = 9.5F - static_cast<float>(n % 3);
    u.gateway_eui = "b827ebfffe000001";
    u.payload = std::string(2 * (n % 11), 'a');
    u.receivedAtUs = 1797501600000000 + static_cast<std::int64_t>(n) * 1000;
    u.datr = n % 2 == 0 ? "SF7BW125" : "SF12BW125";
    u.codr = "4/5";
    u.size = static_cast<std::int32_t>(13 + n % 40);
    u.freq = 868.1F + 0.2F * static_cast<float>(n % 3);
    u.mic = "a1b2c3" + std::to_string(10 + n % 90);
    return u;
}

bool sameUplink(const Uplink& a, const Uplink& b) {
    return a.datetime == b.datetime && a.device_addr == b.device_addr && a.network == b.network && a.fcnt == b.fcnt &&
           a.rssi == b.rssi && a.snr == b.snr && a.gateway_eui == b.gateway_eui && a.payload == b.payload &&
           a.receivedAtUs == b.receivedAtUs && a.datr == b.datr && a.codr == b.codr && a.size == b.size &&
           a.freq == b.freq && a.mic == b.mic;
}

const Uplink& uplinkIn(const JournalRecord& record) {
    if (const Uplink* u = std::get_if<Uplink>(&record.item)) return *u;
    throw std::runtime_error("record " + std::to_string(record.seq) + " is no uplink");
}

class JournalTest : public testing::Test {
protected:
    void SetUp() override {
        options.folder = dir.path() / "journal";
        options.segmentBytes = 4096;  // many segments for a few hundred records
        options.flushInterval = 5ms;
    }

    // Appends uplinks first..last through a running journal and stops it.
    void write(Journal& journal, std::uint64_t first, std::uint64_t last) {
        journal.start();
        for (std::uint64_t n = first; n <= last; ++n) {
            Uplink u = uplinkNumber(n);
            ASSERT_TRUE(journal.append(u));
        }
        journal.stopWriting();
    }

    // Every record the journal gives back.
    static std::vector<JournalRecord> readAll(Journal& journal) {
        std::vector<JournalRecord> all;
        std::vector<JournalRecord> batch;
        for (;;) {
            journal.readBatch(batch, 64, 0ms);
            if (batch.empty() && journal.drained()) return all;
            for (JournalRecord& r : batch) all.push_back(std::move(r));
        }
    }

    std::vector<fs::path> segments() const {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(options.folder)) {
            if (entry.path().extension() == ".journal") files.push_back(entry.path());
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    // Expects records numbered first..last, each holding its own uplink.
    static void expectRecords(const std::vector<JournalRecord>& records, std::uint64_t first, std::uint64_t last) {
        ASSERT_EQ(records.size(), last - first + 1);
        for (std::uint64_t n = first; n <= last; ++n) {
            const JournalRecord& r = records[n - first];
            ASSERT_EQ(r.seq, n);
            ASSERT_TRUE(sameUplink(uplinkIn(r), uplinkNumber(n))) << n;
        }
    }

    e2e::WorkDir dir;
    Journal::Options options;
};

TEST_F(JournalTest, RecordsComeBackInOrderAcrossSegmentsAndRestarts) {
    std::string instance;
    {
        Journal journal(options, 0);
        instance = journal.instance();
        write(journal, 1, 300);
        EXPECT_GT(segments().size(), 3U);
        const auto records = readAll(journal);
        expectRecords(records, 1, 300);
        journal.markStored(120);
        EXPECT_EQ(journal.unstoredRecords(), 180U);
    }
    {
        // A restart: what the table holds (up to 120) is not given again; new
        // records follow the old ones.
        Journal journal(options, 120);
        EXPECT_EQ(journal.instance(), instance);
        EXPECT_EQ(journal.unstoredRecords(), 180U);
        journal.start();
        Uplink u = uplinkNumber(301);
        ASSERT_TRUE(journal.append(u));
        journal.stopWriting();
        expectRecords(readAll(journal), 121, 301);
        journal.markStored(301);
        EXPECT_EQ(journal.unstoredRecords(), 0U);
    }
    EXPECT_TRUE(segments().empty());
    // A stored position ahead of the files (their records are all stored):
    // numbering goes on after it, never reusing a stored number.
    Journal journal(options, 500);
    write(journal, 1, 1);
    const auto records = readAll(journal);
    ASSERT_EQ(records.size(), 1U);
    EXPECT_EQ(records[0].seq, 501U);
}

TEST_F(JournalTest, ABatchIsReadWholeAcrossReadsOfTheFile) {
    // One segment; records of about 1 KiB and one of 300 KB, so that a batch
    // spans several reads of the file and one record is longer than a read.
    options.segmentBytes = 16ULL << 20;
    const auto uplinkOf = [](std::uint64_t n) {
        Uplink u = uplinkNumber(n);
        u.payload = std::string(n == 700 ? 300000 : 1000, static_cast<char>('a' + n % 26));
        return u;
    };
    Journal journal(options, 0);
    journal.start();
    for (std::uint64_t n = 1; n <= 1500; ++n) {
        Uplink u = uplinkOf(n);
        ASSERT_TRUE(journal.append(u));
    }
    journal.stopWriting();

    std::vector<JournalRecord> all;
    std::vector<JournalRecord> batch;
    journal.readBatch(batch, 1000, 0ms);
    EXPECT_EQ(batch.size(), 1000U);  // whole, not cut where a read of the file ends
    for (JournalRecord& r : batch) all.push_back(std::move(r));
    for (int calls = 0; calls < 1000 && !journal.drained(); ++calls) {
        journal.readBatch(batch, calls % 2 == 0 ? 1 : 333, 0ms);
        for (JournalRecord& r : batch) all.push_back(std::move(r));
    }
    ASSERT_EQ(all.size(), 1500U);
    for (std::uint64_t n = 1; n <= 1500; ++n) {
        ASSERT_EQ(all[n - 1].seq, n);
        ASSERT_TRUE(sameUplink(uplinkIn(all[n - 1]), uplinkOf(n))) << n;
    }
}

TEST_F(JournalTest, TornOrDamagedRecordsAreFoundAndCostNothingBeforeThem) {
    {
        Journal journal(options, 0);
        write(journal, 1, 200);
    }
    const std::vector<fs::path> files = segments();
    ASSERT_GE(files.size(), 3U);
    // The last record half written (power loss), and one byte of a record in
    // the middle of the second file flipped.
    const fs::path last = files.back();
    const auto lastSize = fs::file_size(last);
    fs::resize_file(last, lastSize - 5);
    {
        std::fstream f(files[1], std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(fs::file_size(files[1]) / 2));
        f.put('\x7f');
    }

    testing::internal::CaptureStdout();
    setLogLevel(1);
    Journal journal(options, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    EXPECT_EQ(e2e::countOccurrences(log, "Journal: torn or corrupt record in "), 2U) << log;
    EXPECT_NE(log.find(last.string() + " at byte "), std::string::npos) << log;

    const auto records = readAll(journal);
    // Everything but the damaged file's tail and the torn last record.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front().seq, 1U);
    EXPECT_EQ(records.back().seq, 199U);
    for (std::size_t i = 1; i < records.size(); ++i) ASSERT_LT(records[i - 1].seq, records[i].seq);
    for (const JournalRecord& r : records) ASSERT_TRUE(sameUplink(uplinkIn(r), uplinkNumber(r.seq))) << r.seq;
    const std::size_t lostInTheMiddle = 199 - records.size();
    EXPECT_GT(lostInTheMiddle, 0U);
    EXPECT_LT(lostInTheMiddle, 60U);  // at most the rest of one 4 KiB file

    // Appending goes on after the last good record, and a reopen is clean.
    journal.start();
    Uplink u = uplinkNumber(200);
    ASSERT_TRUE(journal.append(u));
    journal.stopWriting();
    testing::internal::CaptureStdout();
    Journal reopened(options, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto again = readAll(reopened);
    EXPECT_EQ(again.back().seq, 200U);
}

TEST_F(JournalTest, SizeLimitDropsTheOldestAndSaysHowMany) {
    options.maxBytes = 64 * 1024;
    options.segmentBytes = 8 * 1024;
    Journal journal(options, 0);
    testing::internal::CaptureStdout();
    setLogLevel(1);
    write(journal, 1, 2000);  // about 200 KiB of records, nothing read
    const std::string log = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    EXPECT_NE(log.find("Journal full (limit 64 KiB): "), std::string::npos) << log;

    std::uint64_t bytes = 0;
    for (const fs::path& f : segments()) bytes += fs::file_size(f);
    EXPECT_LE(bytes, options.maxBytes);
    const auto records = readAll(journal);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(journal.droppedRecords() + records.size(), 2000U);
    // The newest are kept, in order and whole.
    expectRecords(records, 2001 - records.size(), 2000);
}

TEST_F(JournalTest, RefusedWritesKeepTheRecordsInMemoryUntilTheDiskTakesThem) {
    Journal journal(options, 0);
    // The file the next segment would be: a folder in its way.
    const fs::path blocker = options.folder / "00000000000000000001.journal";
    fs::create_directories(blocker);
    testing::internal::CaptureStdout();
    setLogLevel(1);
    journal.start();
    for (std::uint64_t n = 1; n <= 50; ++n) {
        Uplink u = uplinkNumber(n);
        ASSERT_TRUE(journal.append(u));
    }
    std::this_thread::sleep_for(200ms);
    fs::remove(blocker);
    journal.stopWriting();
    const std::string log = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    EXPECT_NE(log.find("Journal: cannot write " + blocker.string()), std::string::npos) << log;
    EXPECT_NE(log.find(" uplinks wait in memory."), std::string::npos) << log;
    EXPECT_EQ(journal.unwrittenUplinks(), 0U);
    expectRecords(readAll(journal), 1, 50);
}

// A segment that cannot be read (gone, or shorter than the bytes written to
// it) puts the reads off, with a back-off: a writer that asks again at once
// costs neither a core nor a line per call, and the records come once the
// file is whole again.
TEST_F(JournalTest, UnreadableSegmentIsReadAgainAfterABackOff) {
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut short" : "gone");
        fs::remove_all(options.folder);
        Journal journal(options, 0);
        write(journal, 1, 20);
        const fs::path segment = segments().front();
        const std::string whole = e2e::readFile(segment);
        if (cut) {
            fs::resize_file(segment, whole.size() / 2);
        } else {
            fs::rename(segment, segment.string() + ".away");
        }

        testing::internal::CaptureStdout();
        setLogLevel(1);
        std::vector<JournalRecord> batch;
        std::size_t calls = 0;
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (std::chrono::steady_clock::now() < until) {
            journal.readBatch(batch, 64, 200ms);
            ++calls;
            if (cut) continue;  // the records before the cut may come
            ASSERT_TRUE(batch.empty());
        }
        const std::string log = testing::internal::GetCapturedStdout();
        setLogLevel(2);
        EXPECT_LE(calls, 30U);
        const std::size_t lines = e2e::countOccurrences(log, "Journal: ");
        EXPECT_GE(lines, 2U) << log;
        EXPECT_LE(lines, 6U) << log;
        EXPECT_NE(log.find("; reading again in "), std::string::npos) << log;
        if (cut) {
            EXPECT_NE(log.find(" holds " + std::to_string(whole.size() / 2) + " bytes, " +
                               std::to_string(whole.size()) + " were written to it"),
                      std::string::npos)
                << log;
        }

        std::ofstream(segment, std::ios::binary | std::ios::trunc) << whole;
        fs::remove(segment.string() + ".away");
        std::vector<JournalRecord> all = readAll(journal);
        if (cut) {
            // The records before the cut came before; the rest comes now.
            ASSERT_FALSE(all.empty());
            EXPECT_GT(all.front().seq, 1U);
            expectRecords(all, all.front().seq, 20);
        } else {
            expectRecords(all, 1, 20);
        }
    }
}

// Sequence numbers start at 1: a file named as the segment of sequence 0 is
// named in a line and left alone, and the journal's own records come back as
// they were.
TEST_F(JournalTest, SegmentNamedWithSequenceZeroIsLeftAlone) {
    {
        Journal journal(options, 0);
        write(journal, 1, 5);
    }
    const fs::path stranger = options.folder / "00000000000000000000.journal";
    fs::copy_file(segments().front(), stranger);
    const std::string bytes = e2e::readFile(stranger);

    testing::internal::CaptureStdout();
    setLogLevel(1);
    Journal journal(options, 0);
    const std::string log = testing::internal::GetCapturedStdout();
    setLogLevel(2);
    EXPECT_EQ(log, "Journal: " + stranger.string() +
                       " is no segment of this journal (sequence numbers start at 1); it is left as it is and "
                       "not read.\n");
    ASSERT_EQ(journal.unstoredRecords(), 5U);
    expectRecords(readAll(journal), 1, 5);
    EXPECT_EQ(e2e::readFile(stranger), bytes);
}

GatewayReport reportNumber(std::uint64_t n, bool withStatus) {
    GatewayReport g;
    g.gateway_eui = "b827ebfffe00000" + std::to_string(n % 10);
    g.datetime = "2026-12-17 10:00:00";
    g.receivedAtUs = 1797501600000000 + static_cast<std::int64_t>(n);
    g.address = n % 2 == 0 ? "192.0.2.1:40123" : "[2001:db8::1]:1700";
    g.protocolVersion = 2;
    g.crcFailed = static_cast<std::uint32_t>(n % 3);
    g.joinRequests = 1;
    if (!withStatus) return g;
    GatewayStatus& st = g.status.emplace();
    st.time = "2026-12-17 09:59:58";
    st.latitude = 52.25;
    st.longitude = -5.5;
    st.altitude = -3;
    st.rxnb = 10;
    st.rxfw = 9;
    st.txnb = 0;
    st.ackr = 99.5F;
    st.extras = R"({"temp":41.5,"note":"ü"})";
    return g;
}

// Each kind of record reads back as it was written, and no cut and no flipped
// bit of it passes for a record.
TEST(JournalFormat, RecordsReadBackAndEveryCutOrFlippedByteIsDetected) {
    const JournalRecord records[] = {{7, uplinkNumber(7)}, {8, reportNumber(8, true)}, {9, reportNumber(9, false)}};
    for (const JournalRecord& record : records) {
        SCOPED_TRACE(record.seq);
        std::string bytes;
        journal_format::appendRecord(bytes, record);
        std::size_t offset = 0;
        JournalRecord back;
        ASSERT_EQ(journal_format::readRecord(bytes, offset, back), journal_format::ReadStatus::Ok);
        EXPECT_EQ(offset, bytes.size());
        EXPECT_EQ(back.seq, record.seq);
        std::string again;
        journal_format::appendRecord(again, back);
        EXPECT_EQ(again, bytes);
        if (const Uplink* u = std::get_if<Uplink>(&record.item)) {
            EXPECT_TRUE(sameUplink(uplinkIn(back), *u));
        } else {
            const GatewayReport& g = std::get<GatewayReport>(back.item);
            const GatewayReport& want = std::get<GatewayReport>(record.item);
            EXPECT_EQ(g.address, want.address);
            EXPECT_EQ(g.status.has_value(), want.status.has_value());
            if (g.status && want.status) {
                EXPECT_EQ(g.status->latitude, want.status->latitude);
                EXPECT_EQ(g.status->altitude, want.status->altitude);
                EXPECT_EQ(g.status->rxok, want.status->rxok);  // absent stays absent
                EXPECT_EQ(g.status->txnb, want.status->txnb);  // 0 stays 0
                EXPECT_EQ(g.status->extras, want.status->extras);
            }
        }
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            std::size_t at = 0;
            EXPECT_EQ(journal_format::readRecord(std::string_view(bytes).substr(0, cut), at, back),
                      journal_format::ReadStatus::Torn)
                << cut;
            EXPECT_EQ(at, 0U);
        }
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            std::string flipped = bytes;
            flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
            std::size_t at = 0;
            EXPECT_EQ(journal_format::readRecord(flipped, at, back), journal_format::ReadStatus::Torn) << i;
        }
    }
}

// A segment written by the journal's first record form (uplinks without their
// reception details), as an earlier version leaves it behind, is read and
// stored after an upgrade: nothing waiting in it is lost.
TEST_F(JournalTest, SegmentOfTheFirstRecordFormIsRead) {
    fs::create_directories(options.folder);
    fs::copy_file(QUELLMERE_FIXTURES "/first-form-three-records.journal",
                  options.folder / "00000000000000000001.journal");
    Journal journal(options, 0);
    ASSERT_EQ(journal.unstoredRecords(), 3U);
    const std::vector<JournalRecord> records = readAll(journal);
    ASSERT_EQ(records.size(), 3U);
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
        const Uplink& u = uplinkIn(records[seq - 1]);
        EXPECT_EQ(records[seq - 1].seq, seq);
        EXPECT_EQ(u.datetime, "2026-12-17 10:00:0" + std::to_string(seq));
        EXPECT_EQ(u.device_addr, "260b1234");
        EXPECT_EQ(u.fcnt, std::to_string(512 + seq));
        EXPECT_EQ(u.payload, seq == 2 ? "" : "c1c2c3");
        EXPECT_EQ(u.receivedAtUs, 0);
        EXPECT_EQ(u.datr, "");
    }
    // Appending goes on after them in the new form.
    journal.start();
    JournalItem report = reportNumber(4, true);
    ASSERT_TRUE(journal.append(report));
    journal.stopWriting();
    Journal reopened(options, 0);
    const std::vector<JournalRecord> all = readAll(reopened);
    ASSERT_EQ(all.size(), 4U);
    EXPECT_EQ(std::get<GatewayReport>(all[3].item).receivedAtUs, reportNumber(4, true).receivedAtUs);
}

// A record of the form before the MIC (kind 1), as an earlier version leaves
// it behind, is read with the MIC not known.
TEST_F(JournalTest, UplinkRecordWithoutTheMicIsRead) {
    Uplink u = uplinkNumber(7);
    u.mic.clear();
    std::string record;
    journal_format::appendRecord(record, JournalRecord{7, u});
    // The same record without the MIC's empty text, as kind 1.
    std::string body = record.substr(journal_format::kRecordHeaderSize, record.size() - journal_format::kRecordHeaderSize - 4);
    body[0] = static_cast<char>(journal_format::RecordKind::UplinkWithoutMic);
    std::string old;
    const std::uint32_t header = static_cast<std::uint32_t>(body.size()) |
                                 static_cast<std::uint32_t>(journal_format::RecordKind::UplinkWithoutMic)
                                     << journal_format::kKindShift;
    const std::uint32_t checksum = crc32c(body);
    for (const std::uint32_t v : {header, checksum}) {
        for (int i = 0; i < 4; ++i) old += static_cast<char>((v >> (8 * i)) & 0xFFU);
    }
    old += body;
    std::size_t at = 0;
    JournalRecord back;
    ASSERT_EQ(journal_format::readRecord(old, at, back), journal_format::ReadStatus::Ok);
    EXPECT_EQ(at, old.size());
    EXPECT_EQ(back.seq, 7U);
    EXPECT_TRUE(sameUplink(uplinkIn(back), u));
}

}  // namespace
