// The batched writer against a real MariaDB (QUELLMERE_TEST_DB_*): one
// generated sequence of uplinks gives the same table through the one-by-one
// path, through storeUplinkBatch in batches of any size, and through the
// writer thread fed by another thread; the writer's stop paths.

#include <map>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"
#include "store/device_log_batch.h"
#include "store/device_log_writer.h"
#include "store/frame_counting.h"
#include "store/history.h"
#include "base/log.h"
#include "link/netid.h"
#include "store/journal.h"
#include "store/schema.h"

namespace {

using e2e::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

constexpr const char* kEveryColumnButId =
    "SELECT datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, gateway_eui, payload "
    "FROM devicelog ORDER BY id";

// Uplinks of 40 devices heard by 3 gateways, in the order of their reception
// times: rising counters, the same frame heard by several gateways (at once
// and later), counters that restart at 0, wrap after 65535 or go back, and
// devices already in the table. No MIC: the plain rule of one-by-one writing.
std::vector<Uplink> generatedSequence(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    constexpr int kDevices = 40;
    std::vector<int> fcnt(kDevices);
    for (int d = 0; d < kDevices; ++d) fcnt[static_cast<std::size_t>(d)] = d == 7 ? 65533 : pick(100);
    std::vector<Uplink> out;
    while (out.size() < count) {
        const int d = pick(kDevices);
        int& counter = fcnt[static_cast<std::size_t>(d)];
        const int event = pick(20);
        if (event == 0) counter = 0;                          // restart
        else if (event == 1) counter = std::max(0, counter - 2);  // goes back
        else counter = (counter + 1) % 65536;                 // rising, wraps after 65535
        Uplink u;
        char datetime[64];
        std::snprintf(datetime, sizeof datetime, "2026-12-17 %02zu:%02zu:%02zu", 10 + out.size() / 3600,
                      out.size() / 60 % 60, out.size() % 60);
        u.datetime = datetime;
        char addr[9];
        std::snprintf(addr, sizeof addr, "%08x", 0x26000000U + static_cast<unsigned>(d) * 0x1111U);
        u.device_addr = addr;
        u.network = getNetId(u.device_addr);
        u.fcnt = std::to_string(counter);
        u.payload = std::string(static_cast<std::size_t>(pick(4)) * 2, static_cast<char>('a' + pick(6)));
        // Heard by one to three gateways; a repeat may come right after or later.
        const int copies = 1 + pick(3);
        for (int g = 0; g < copies && out.size() < count; ++g) {
            u.gateway_eui = "b827ebfffe00000" + std::to_string(g);
            u.rssi = static_cast<float>(-120 + pick(90));
            u.snr = static_cast<float>(pick(400) - 200) / 10.0F;
            out.push_back(u);
            if (pick(4) == 0 && !out.empty()) {
                // An earlier uplink again, received now.
                Uplink again = out[static_cast<std::size_t>(pick(static_cast<int>(out.size())))];
                again.datetime = u.datetime;
                out.push_back(again);
            }
        }
    }
    out.resize(count);
    return out;
}

class BatchedWriter : public testing::Test {
protected:
    void SetUp() override {
        setLogLevel(1);
        for (TestDatabase* d : {&oneByOne, &batched}) prepare(*d);
    }
    void TearDown() override { setLogLevel(2); }

    // The program's table and index, with rows already there for some devices:
    // an ordinary row, and a device with two rows (only other writers make them).
    static void prepare(const TestDatabase& d) {
        MYSQL* conn = open(d, 0);
        ASSERT_TRUE(check_table_exists(conn, d.name()));
        ASSERT_TRUE(ensureOwnTables(conn));
        mysql_close(conn);
        d.exec(std::string(createPositionTableQuery));
        d.exec("INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
               "gateway_eui, payload) VALUES "
               "('2026-01-01 00:00:00', '26000000', 'old', '5', 9, 'up', -1, 1, 'g', 'p'), "
               "('2026-01-01 00:00:00', '26001111', 'old', '77', 4, 'up', -1, 1, 'g', 'p'), "
               "('2026-01-01 00:00:01', '26001111', 'old', '78', 2, 'up', -1, 1, 'g', 'p')");
    }

    static MYSQL* open(const TestDatabase& d, unsigned long flags) {
        MYSQL* conn = nullptr;
        const e2e::DbSettings& s = d.settings();
        if (!check_db_connection(s.host, s.user, s.password, d.name(), s.port, conn, flags)) return nullptr;
        return conn;
    }

    static DbTarget target(const TestDatabase& d) {
        const e2e::DbSettings& s = d.settings();
        return DbTarget{s.host, s.port, s.user, s.password, d.name()};
    }

    // packet_counter per device: of its first row where it has several (the
    // row whose counter the writer hands on).
    static std::map<std::string, std::int64_t> firstCounters(const TestDatabase& d) {
        std::map<std::string, std::int64_t> counters;
        for (const auto& row : d.rows("SELECT device_addr, packet_counter FROM devicelog ORDER BY id")) {
            counters.try_emplace(row[0], std::stoll(row[1]));
        }
        return counters;
    }

    void storeOneByOne(const std::vector<Uplink>& uplinks) {
        for (const Uplink& u : uplinks) {
            const ConnectionPtr conn(open(oneByOne, 0));
            ASSERT_NE(conn, nullptr);
            ASSERT_TRUE(db_write_packet(conn.get(), u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi,
                                        u.snr, u.gateway_eui, u.payload));
        }
    }

    // A journal in a folder of its own, its flush thread running.
    std::unique_ptr<Journal> openJournal(std::uint64_t maxBytes = 1ULL << 30) {
        Journal::Options options;
        options.folder = dir.path() / "journal";
        options.maxBytes = maxBytes;
        auto journal = std::make_unique<Journal>(options, 0);
        journal->start();
        return journal;
    }

    std::string storedPosition(const Journal& journal) const {
        return batched.scalar("SELECT position FROM quellmere_journal WHERE instance = " +
                              e2e::quoteLiteral(journal.instance()));
    }

    TestDatabase oneByOne{"qm_1by1"};
    TestDatabase batched{"qm_batch"};
    e2e::WorkDir dir;
};

TEST_F(BatchedWriter, BatchesOfAnySizeGiveTheTableOfOneByOneWriting) {
    const std::vector<Uplink> uplinks = generatedSequence(1500, 7);
    storeOneByOne(uplinks);

    MYSQL* conn = open(batched, CLIENT_MULTI_STATEMENTS);
    ASSERT_NE(conn, nullptr);
    std::mt19937 random(11);
    // What each batch hands out: every uplink's effect and the counter its
    // row held right after it, followed here as a model of the table.
    std::vector<RowEffect> effects;
    std::vector<std::int64_t> packets;
    BatchExtras extras;
    extras.effects = &effects;
    extras.packets = &packets;
    std::map<std::string, std::int64_t> counters = firstCounters(batched);
    // Sizes from single uplinks to batches that hold a device many times.
    std::size_t i = 0;
    while (i < uplinks.size()) {
        const std::size_t size = std::min<std::size_t>(uplinks.size() - i, 1 + random() % (random() % 2 ? 3 : 400));
        ASSERT_EQ(storeUplinkBatch(conn, std::span<const Uplink>(uplinks.data() + i, size), extras),
                  BatchOutcome::Stored);
        ASSERT_EQ(packets.size(), size);
        for (std::size_t k = 0; k < size; ++k) {
            std::int64_t& counter = counters[uplinks[i + k].device_addr];
            if (effects[k] == RowEffect::Inserted) counter = 1;
            if (effects[k] == RowEffect::Counted) ++counter;
            ASSERT_EQ(packets[k], counter) << "uplink " << i + k;
        }
        i += size;
    }
    mysql_close(conn);

    const Rows expected = oneByOne.rows(kEveryColumnButId);
    ASSERT_GT(expected.size(), 30U);
    EXPECT_EQ(batched.rows(kEveryColumnButId), expected);
    EXPECT_EQ(counters, firstCounters(batched));
}

// Frames with their MICs and reception times, as instances and backhauls
// deliver them: copies from several gateways one after the other, copies
// that come late, backlogs of frames received before the frames stored
// already, and devices that restart their counters. Stored whole, in batches
// of any size with the history written now and then as the writer does, and
// through the one-by-one path, they give one table: the counts and rows of
// the rule (frame_counting.h) applied uplink by uplink.
std::vector<Uplink> framesAsDelivered(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto timeText = [](int second) {
        char text[32];
        std::snprintf(text, sizeof text, "2026-12-17 %02d:%02d:%02d", 10 + second / 3600, second / 60 % 60, second % 60);
        return std::string(text);
    };
    constexpr int kDevices = 12;
    std::vector<std::vector<Uplink>> sent(kDevices);  // each device's frames so far
    std::vector<int> sentAt(kDevices);                 // the second of each device's latest frame
    std::vector<Uplink> out;
    int clock = 0;
    while (out.size() < count) {
        const int d = pick(kDevices);
        std::vector<Uplink>& frames = sent[static_cast<std::size_t>(d)];
        const int event = pick(10);
        if (event < 2 && !frames.empty()) {
            // A copy of an earlier frame: late through a backhaul (received
            // now) or from a backlog (received at its own time).
            Uplink copy = frames[static_cast<std::size_t>(pick(static_cast<int>(frames.size())))];
            copy.gateway_eui = "b827ebfffe0000c" + std::to_string(pick(3));
            if (event == 0) copy.datetime = timeText(clock);
            out.push_back(copy);
            continue;
        }
        clock += 1 + pick(3);
        Uplink u;
        u.datetime = timeText(clock);
        char addr[9];
        std::snprintf(addr, sizeof addr, "%08x", 0x26020000U + static_cast<unsigned>(d));
        u.device_addr = addr;
        u.network = getNetId(u.device_addr);
        const int last = frames.empty() ? pick(100) : std::stoi(frames.back().fcnt);
        u.fcnt = std::to_string(event == 2 ? 0 : (last + 1) % 65536);  // event 2: a restart
        char mic[9];
        std::snprintf(mic, sizeof mic, "%08x", static_cast<unsigned>(random()));
        u.mic = mic;
        u.payload = "0a0b";
        const int copies = 1 + pick(3);
        for (int g = 0; g < copies && out.size() < count; ++g) {
            u.gateway_eui = "b827ebfffe00000" + std::to_string(g);
            u.rssi = static_cast<float>(-120 + pick(90));
            out.push_back(u);
        }
        frames.push_back(u);
    }
    return out;
}

TEST_F(BatchedWriter, LateCopiesAndBacklogsGiveTheRuleInBatchesOfAnySizeAndOneByOne) {
    const std::vector<Uplink> uplinks = framesAsDelivered(1200, 17);
    // The rule, uplink by uplink.
    std::map<std::string, std::pair<DeviceRow, int>> model;
    std::map<std::string, const Uplink*> shown;
    for (const Uplink& u : uplinks) {
        auto it = model.find(u.device_addr);
        if (it == model.end()) {
            model.emplace(u.device_addr, std::pair{newDeviceRow(u), 1});
            shown[u.device_addr] = &u;
            continue;
        }
        const RowEffect effect = takeUplink(it->second.first, u);
        if (countedFrame(effect)) ++it->second.second;
        if (rewritesRow(effect)) shown[u.device_addr] = &u;
    }
    Rows expected;
    for (const auto& [addr, m] : model) {
        expected.push_back({addr, shown[addr]->fcnt, std::to_string(m.second), shown[addr]->gateway_eui});
    }
    constexpr const char* kRows =
        "SELECT device_addr, fcnt, packet_counter, gateway_eui FROM devicelog WHERE device_addr LIKE '2602%' "
        "ORDER BY device_addr";
    ASSERT_GT(expected.size(), 8U);

    std::mt19937 random(5);
    for (const int split : {0, 1, 2, 3}) {
        SCOPED_TRACE(split);  // 0: one batch; 1: single uplinks; 2: random sizes; 3: one by one
        for (const char* table : {"devicelog", "quellmere_device", "quellmere_frames"}) {
            batched.exec(std::string("DELETE FROM ") + table + " WHERE device_addr LIKE '2602%'");
        }
        const ConnectionPtr conn(open(batched, 0));
        ASSERT_NE(conn, nullptr);
        // As the writer sums the history and writes it now and then.
        PendingHistory unwritten;
        std::vector<RowEffect> effects;
        BatchExtras extras;
        extras.effects = &effects;
        extras.unwritten = &unwritten;
        std::size_t i = 0;
        while (i < uplinks.size()) {
            std::size_t size = uplinks.size() - i;
            if (split == 1) size = 1;
            if (split == 2) size = std::min<std::size_t>(size, 1 + random() % 150);
            const std::span<const Uplink> part(uplinks.data() + i, size);
            if (split == 3) {
                std::vector<std::size_t> refused;
                ASSERT_EQ(storeUplinksOneByOne(conn.get(), part, extras, refused), BatchOutcome::Stored);
            } else {
                ASSERT_EQ(storeUplinkBatch(conn.get(), part, extras), BatchOutcome::Stored);
            }
            for (std::size_t k = 0; k < size; ++k) unwritten.add(uplinks[i + k], effects[k]);
            if (random() % 4 == 0) {
                BatchExtras history;
                history.history = &unwritten;
                ASSERT_EQ(storeUplinkBatch(conn.get(), {}, history), BatchOutcome::Stored);
                unwritten.clear();
            }
            i += size;
        }
        EXPECT_EQ(batched.rows(kRows), expected);
    }
}

TEST_F(BatchedWriter, WriterThreadFedByAnotherThreadGivesTheSameTable) {
    const std::vector<Uplink> uplinks = generatedSequence(3000, 23);
    storeOneByOne(uplinks);

    const auto journal = openJournal();
    DeviceLogWriter writer(target(batched), *journal);
    writer.start();
    std::thread producer([&] {
        for (Uplink u : uplinks) {
            while (!journal->append(u)) std::this_thread::yield();
            if (u.fcnt.back() == '3') std::this_thread::yield();
        }
    });
    producer.join();
    journal->stopWriting();
    writer.stop(30s);
    EXPECT_EQ(writer.stored(), uplinks.size());
    EXPECT_EQ(writer.failed(), 0U);
    EXPECT_EQ(writer.connects(), 1U);
    EXPECT_EQ(journal->unstoredRecords(), 0U);
    EXPECT_EQ(storedPosition(*journal), std::to_string(uplinks.size()));
    EXPECT_EQ(batched.rows(kEveryColumnButId), oneByOne.rows(kEveryColumnButId));
}

// With metrics, the writer checks its database while idle and counts what
// it commits: database_up before the first uplink, one observation per
// committed batch, no error.
TEST_F(BatchedWriter, WriterKeepsItsMetrics) {
    const std::vector<Uplink> uplinks = generatedSequence(500, 31);
    const auto journal = openJournal();
    StoreMetrics metrics;
    DeviceLogWriter::Options options;
    options.metrics = &metrics;
    options.idleCheck = 100ms;
    DeviceLogWriter writer(target(batched), *journal, options);
    writer.start();
    EXPECT_TRUE(e2e::pollUntil([&] { return metrics.up(); }, [](bool up) { return up; }, 5s));
    EXPECT_EQ(writer.connects(), 1U);
    // Heard 2 s ago, by the clock of the reception.
    const std::int64_t heardUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() -
        2000000;
    for (Uplink u : uplinks) {
        u.receivedAtUs = heardUs;
        ASSERT_TRUE(journal->append(u));
    }
    journal->stopWriting();
    writer.stop(30s);
    EXPECT_EQ(writer.stored(), uplinks.size());
    EXPECT_TRUE(metrics.up());
    const Histogram::Snapshot delays = metrics.storeDelaySeconds.snapshot();
    EXPECT_EQ(delays.count(), uplinks.size());
    EXPECT_EQ(delays.cumulative[5], 0U) << "a delay at or below " << delays.bounds[5] << " s";  // 0.5 s
    EXPECT_EQ(delays.cumulative[9], uplinks.size()) << "a delay above " << delays.bounds[9] << " s";  // 10 s
    EXPECT_EQ(metrics.errors.value(), 0U);
    EXPECT_EQ(metrics.batchSeconds.snapshot().count(), writer.batches());
    EXPECT_GT(metrics.batchSeconds.snapshot().sum, 0);
    EXPECT_EQ(metrics.downFor(std::chrono::steady_clock::now()), std::chrono::steady_clock::duration::zero());
}

TEST_F(BatchedWriter, RefusedBatchFallsBackToOneByOneAndLosesOnlyTheRefusedUplink) {
    // A payload longer than the column holds is refused in strict mode; the
    // other uplinks of its batch are stored as if written one by one.
    std::vector<Uplink> uplinks = generatedSequence(60, 5);
    uplinks[30].payload = std::string(70000, 'a');
    std::vector<Uplink> accepted = uplinks;
    accepted.erase(accepted.begin() + 30);
    storeOneByOne(accepted);

    const auto journal = openJournal();
    for (Uplink u : uplinks) ASSERT_TRUE(journal->append(u));
    journal->stopWriting();
    StoreMetrics metrics;
    DeviceLogWriter::Options options;
    options.metrics = &metrics;
    // What the live feed would be handed: the uplinks stored, never the refused one.
    std::vector<std::string> handedOver;
    std::map<std::string, std::int64_t> counters;  // the last counter handed on per device
    options.onStored = [&handedOver, &counters](const StoredUplinks& stored) {
        ASSERT_EQ(stored.packets.size(), stored.uplinks.size());
        for (std::size_t i = 0; i < stored.uplinks.size(); ++i) {
            const Uplink& u = stored.uplinks[i];
            handedOver.push_back(u.device_addr + "/" + u.fcnt);
            counters[u.device_addr] = stored.packets[i];
        }
    };
    DeviceLogWriter writer(target(batched), *journal, options);
    testing::internal::CaptureStdout();
    writer.start();
    writer.stop(30s);
    const std::string log = testing::internal::GetCapturedStdout();
    std::vector<std::string> expectedHandedOver;
    for (const Uplink& u : accepted) expectedHandedOver.push_back(u.device_addr + "/" + u.fcnt);
    EXPECT_EQ(handedOver, expectedHandedOver);
    EXPECT_EQ(writer.stored(), accepted.size());
    EXPECT_EQ(writer.failed(), 1U);
    EXPECT_EQ(metrics.errors.value(), 1U);  // the refused batch; the connection stays up
    EXPECT_TRUE(metrics.up());
    EXPECT_EQ(e2e::countOccurrences(log, "Failed to insert Packet!\n"), 1U) << log;
    EXPECT_EQ(storedPosition(*journal), std::to_string(uplinks.size()));
    EXPECT_EQ(batched.rows(kEveryColumnButId), oneByOne.rows(kEveryColumnButId));
    std::map<std::string, std::int64_t> expectedCounters = firstCounters(batched);
    std::erase_if(expectedCounters, [&](const auto& c) { return !counters.contains(c.first); });
    EXPECT_EQ(counters, expectedCounters);
}

TEST_F(BatchedWriter, BatchCommittedLateByAnEarlierConnectionIsNotStoredAgain) {
    // An earlier connection of the writer holds the first 120 uplinks in an
    // open transaction (a database that hung past the writer's read timeout
    // and now resumes it) and commits them while the writer, on a new
    // connection, starts over from the journal: the writer waits for that
    // transaction, finds its position, and stores only the other 80.
    const std::vector<Uplink> uplinks = generatedSequence(200, 3);
    storeOneByOne(uplinks);
    const auto journal = openJournal();
    for (Uplink u : uplinks) ASSERT_TRUE(journal->append(u));
    journal->stopWriting();

    MYSQL* late = open(batched, 0);
    ASSERT_NE(late, nullptr);
    ASSERT_EQ(readJournalPosition(late, journal->instance()), std::optional<std::uint64_t>(0));
    const std::string row = " FROM quellmere_journal WHERE instance = " + e2e::quoteLiteral(journal->instance());
    ASSERT_EQ(mysql_query(late, "START TRANSACTION"), 0);
    ASSERT_EQ(mysql_query(late, ("SELECT position" + row + " FOR UPDATE").c_str()), 0);
    mysql_free_result(mysql_store_result(late));
    std::thread commitLate([&] {
        std::this_thread::sleep_for(500ms);
        for (std::size_t i = 0; i < 120; ++i) {
            const Uplink& u = uplinks[i];
            ASSERT_TRUE(db_write_packet(late, u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi,
                                        u.snr, u.gateway_eui, u.payload));
        }
        ASSERT_EQ(mysql_query(late, ("UPDATE quellmere_journal SET position = 120" + row.substr(row.find(" WHERE")))
                                        .c_str()),
                  0);
        ASSERT_EQ(mysql_query(late, "COMMIT"), 0);
    });

    DeviceLogWriter writer(target(batched), *journal);
    writer.start();
    writer.stop(30s);
    commitLate.join();
    mysql_close(late);
    EXPECT_EQ(writer.stored(), 200U);  // 120 found stored, 80 stored
    EXPECT_EQ(storedPosition(*journal), "200");
    EXPECT_EQ(batched.rows(kEveryColumnButId), oneByOne.rows(kEveryColumnButId));
}

// Another writer holds the row of a device in the middle of a batch. In the
// one-by-one path the wait for it ends the transaction's use (a lock-wait
// timeout, as a deadlock would): nothing of the batch is committed, the
// uplinks before it included, and no position passes it; the whole batch is
// to be stored again.
TEST_F(BatchedWriter, ConflictInTheOneByOnePathCommitsNothingOfTheBatch) {
    const ConnectionPtr conn(open(batched, CLIENT_MULTI_STATEMENTS));
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(mysql_query(conn.get(), "SET SESSION innodb_lock_wait_timeout = 1"), 0);
    ASSERT_EQ(readJournalPosition(conn.get(), "t"), std::optional<std::uint64_t>(0));
    const ConnectionPtr holder(open(batched, 0));
    ASSERT_EQ(mysql_query(holder.get(), "START TRANSACTION"), 0);
    ASSERT_EQ(mysql_query(holder.get(), "SELECT id FROM devicelog WHERE device_addr = '26000000' FOR UPDATE"), 0);
    mysql_free_result(mysql_store_result(holder.get()));

    std::vector<Uplink> batch = generatedSequence(3, 9);
    batch[0].device_addr = "2600aaaa";
    batch[1].device_addr = "26000000";
    batch[2].device_addr = "2600bbbb";
    JournalPosition position;
    position.instance = "t";
    position.firstSeq = 1;
    position.seq = 3;
    std::vector<std::size_t> refused;
    std::string conflict;
    BatchExtras extras;
    extras.position = &position;
    extras.conflict = &conflict;
    testing::internal::CaptureStdout();
    const BatchOutcome outcome = storeUplinksOneByOne(conn.get(), batch, extras, refused);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(outcome, BatchOutcome::Conflict);
    EXPECT_NE(conflict.find("Lock wait timeout"), std::string::npos) << conflict;
    EXPECT_EQ(batched.scalar("SELECT COUNT(*) FROM devicelog WHERE device_addr IN ('2600aaaa', '2600bbbb')"), "0");
    EXPECT_EQ(batched.scalar("SELECT position FROM quellmere_journal WHERE instance = 't'"), "0");
}

// The writer stores a batch that lost to another transaction again, whole,
// after a back-off, with one line per try: once the other transaction ends,
// the table is the table of one-by-one writing and the position is exact.
TEST_F(BatchedWriter, BatchThatLostToAnotherTransactionIsStoredAgainWhole) {
    const std::vector<Uplink> uplinks = generatedSequence(120, 11);
    storeOneByOne(uplinks);
    const auto journal = openJournal();
    for (Uplink u : uplinks) ASSERT_TRUE(journal->append(u));
    journal->stopWriting();

    // Holds every device row of the table, for longer than the writer waits
    // for a lock (3 s).
    const ConnectionPtr holder(open(batched, 0));
    ASSERT_EQ(mysql_query(holder.get(), "START TRANSACTION"), 0);
    ASSERT_EQ(mysql_query(holder.get(), "SELECT id FROM devicelog FOR UPDATE"), 0);
    mysql_free_result(mysql_store_result(holder.get()));
    std::thread release([&] {
        std::this_thread::sleep_for(4500ms);
        mysql_query(holder.get(), "ROLLBACK");
    });

    DeviceLogWriter writer(target(batched), *journal);
    setLogLevel(2);
    testing::internal::CaptureStdout();
    writer.start();
    writer.stop(30s);
    const std::string log = testing::internal::GetCapturedStdout();
    release.join();
    EXPECT_GE(writer.retries(), 1U);
    EXPECT_EQ(e2e::countOccurrences(log, " uplinks lost to another transaction ("), writer.retries()) << log;
    EXPECT_NE(log.find("; storing it again in 50 ms."), std::string::npos) << log;
    EXPECT_EQ(writer.stored(), uplinks.size());
    EXPECT_EQ(storedPosition(*journal), std::to_string(uplinks.size()));
    EXPECT_EQ(batched.rows(kEveryColumnButId), oneByOne.rows(kEveryColumnButId));
}

// Two writers that create the same 300 devices at once on connections whose
// server would run them at READ COMMITTED (a common setting): the batch sets
// its own isolation, so that the two meet on the devices' keys instead of
// both inserting rows, and the loser stores its batch again.
TEST_F(BatchedWriter, TwoWritersCreatingTheSameDevicesLeaveOneRowEachWhateverTheServersIsolation) {
    std::vector<Uplink> uplinks;
    for (std::uint32_t d = 0; d < 300; ++d) {
        Uplink u;
        u.datetime = "2026-12-17 10:00:00";
        char addr[9];
        std::snprintf(addr, sizeof addr, "%08x", 0x26800000U + d);
        u.device_addr = addr;
        u.network = getNetId(u.device_addr);
        u.fcnt = "1";
        u.gateway_eui = "b827ebfffe000001";
        uplinks.push_back(u);
    }
    const auto store = [&](std::latch& ready) {
        const ConnectionPtr conn(open(batched, 0));
        ready.arrive_and_wait();
        ASSERT_NE(conn, nullptr);
        ASSERT_EQ(mysql_query(conn.get(), "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED"), 0);
        for (int attempt = 0; attempt < 50; ++attempt) {
            const BatchOutcome outcome = storeUplinkBatch(conn.get(), uplinks);
            if (outcome == BatchOutcome::Stored) return;
            ASSERT_EQ(outcome, BatchOutcome::Conflict);
        }
        ADD_FAILURE() << "a batch kept losing";
    };
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        batched.exec("DELETE FROM devicelog WHERE device_addr LIKE '268%'");
        batched.exec("DELETE FROM quellmere_device WHERE device_addr LIKE '268%'");
        std::latch ready(2);
        std::thread a(store, std::ref(ready));
        std::thread b(store, std::ref(ready));
        a.join();
        b.join();
        EXPECT_EQ(batched.scalar("SELECT COUNT(*) FROM devicelog WHERE device_addr LIKE '268%'"), "300");
        EXPECT_EQ(batched.scalar("SELECT COUNT(*) FROM quellmere_device WHERE device_addr LIKE '268%'"), "300");
    }
}

TEST(DeviceLogWriterStop, UnreachableDatabaseEndsWithinTheGraceAndLeavesTheRestInTheJournal) {
    setLogLevel(0);
    const e2e::SilentTcpServer silent;  // accepts, never answers: every attempt hangs
    const e2e::WorkDir dir;
    Journal::Options options;
    options.folder = dir.path() / "journal";
    Journal journal(options, 0);
    journal.start();
    DeviceLogWriter writer(DbTarget{"127.0.0.1", silent.port(), "u", "p", "d"}, journal);
    writer.start();
    for (int i = 0; i < 10; ++i) {
        Uplink u;
        u.device_addr = "26000001";
        ASSERT_TRUE(journal.append(u));
    }
    std::this_thread::sleep_for(100ms);
    journal.stopWriting();
    const auto begin = std::chrono::steady_clock::now();
    // The connection attempt under way ends by its own timeout at the latest.
    writer.stop(200ms);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(kDbTimeoutSeconds + 2));
    EXPECT_EQ(journal.unstoredRecords(), 10U);
    EXPECT_EQ(writer.stored(), 0U);
    Uplink late;
    EXPECT_FALSE(journal.append(late));  // writing has stopped
    setLogLevel(2);
}

// With metrics, an idle writer whose database cannot be reached finds out by
// itself: database_up 0, an error per attempt, the time it has been down.
TEST(DeviceLogWriterMetrics, IdleWriterSeesAnUnreachableDatabase) {
    setLogLevel(0);
    const std::uint16_t closedPort = e2e::freeTcpPort();  // nothing listens there
    const e2e::WorkDir dir;
    Journal::Options journalOptions;
    journalOptions.folder = dir.path() / "journal";
    Journal journal(journalOptions, 0);
    journal.start();
    StoreMetrics metrics;
    metrics.reachable();
    DeviceLogWriter::Options options;
    options.metrics = &metrics;
    options.idleCheck = 100ms;
    DeviceLogWriter writer(DbTarget{"127.0.0.1", closedPort, "u", "p", "d"}, journal, options);
    writer.start();
    const auto since = std::chrono::steady_clock::now();
    EXPECT_GE(e2e::pollUntil([&] { return metrics.errors.value(); }, [](std::uint64_t n) { return n >= 3; }, 10s), 3U);
    EXPECT_FALSE(metrics.up());
    const auto down = metrics.downFor(std::chrono::steady_clock::now());
    EXPECT_GT(down, std::chrono::milliseconds(100));
    EXPECT_LE(down, std::chrono::steady_clock::now() - since);
    journal.stopWriting();
    writer.stop(0ms);
    setLogLevel(2);
}

}  // namespace
