// The history against a real MariaDB (QUELLMERE_TEST_DB_*): one generated
// stream of uplinks and gateway reports, stored by the writer in batches of
// any size (and through the one-by-one path), gives the history that a direct
// computation over the stream gives; the housekeeping fills the device table
// and cuts the history to its retention.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/local_time.h"
#include "base/log.h"
#include "e2e_support.h"
#include "link/airtime.h"
#include "link/netid.h"
#include "store/database_handler.h"
#include "store/device_log_batch.h"
#include "store/device_log_writer.h"
#include "store/history.h"
#include "store/housekeeping.h"
#include "store/journal.h"
#include "store/journal_position.h"
#include "store/mysql_handles.h"
#include "store/schema.h"

namespace {

using e2e::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;
using namespace std::chrono_literals;

const char* const kRates[] = {"SF7BW125", "SF9BW125", "SF12BW125", "SF8BW500", "50000", "M0CW137", ""};
const char* const kCodes[] = {"4/5", "4/5", "4/6", "4/5", "OFF", "4/5", ""};
const float kFrequencies[] = {868.1F, 868.3F, 868.5F, 867.1F, 0.0F};

// Uplinks of 30 devices of several operators heard by 4 gateways over three
// hours across midnight: the same frame through several gateways, counters
// that repeat, restart and wrap, every kind of data rate (an unknown one and
// none, as the journal's first record form gives), frequencies with none
// among them; and gateway reports between them.
struct Stream {
    std::vector<JournalItem> items;
};

Stream generatedStream(std::size_t uplinks, std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    constexpr std::uint32_t kBases[] = {0x26000000, 0x04000000, 0x1E000000, 0x14000000, 0xE0020000, 0xFC004800};
    std::vector<int> fcnt(30);
    Stream s;
    int second = 0;
    std::size_t made = 0;
    while (made < uplinks) {
        second += pick(4) == 0 ? 1 + pick(900) : 0;  // a day and a half or so, across midnights
        const int clock = 23 * 3600 + second;
        char datetime[64];
        std::snprintf(datetime, sizeof datetime, "2026-12-%02d %02d:%02d:%02d", 17 + clock / 86400,
                      clock % 86400 / 3600, clock % 3600 / 60, clock % 60);
        if (pick(25) == 0) {
            GatewayReport r;
            r.gateway_eui = "b827ebfffe00000" + std::to_string(pick(5));  // one gateway sends reports only
            r.datetime = datetime;
            r.address = "192.0.2." + std::to_string(1 + pick(3)) + ":1700";
            r.protocolVersion = static_cast<std::uint8_t>(1 + pick(2));
            r.crcFailed = static_cast<std::uint32_t>(pick(3));
            r.joinRequests = static_cast<std::uint32_t>(pick(2));
            r.otherEntries = static_cast<std::uint32_t>(pick(2));
            if (pick(2) == 0) {
                GatewayStatus& st = r.status.emplace();
                if (pick(3) != 0) st.time = datetime;
                if (pick(2) == 0) {
                    st.latitude = 52.0 + pick(100) / 1000.0;
                    st.longitude = 5.0 + pick(100) / 1000.0;
                    if (pick(2) == 0) st.altitude = pick(50);
                }
                st.rxnb = static_cast<std::uint32_t>(pick(20));
                if (pick(2) == 0) st.rxok = static_cast<std::uint32_t>(pick(20));
                st.rxfw = static_cast<std::uint32_t>(pick(20));
                if (pick(2) == 0) st.ackr = static_cast<float>(pick(101));
                if (pick(3) == 0) st.extras = R"({"temp":)" + std::to_string(pick(60)) + "}";
            }
            s.items.emplace_back(std::move(r));
            continue;
        }
        const int d = pick(30);
        int& counter = fcnt[static_cast<std::size_t>(d)];
        const int event = pick(20);
        if (event == 0) counter = 0;
        else if (event > 2) counter = (counter + 1) % 65536;  // 1, 2: the same counter again
        Uplink u;
        u.datetime = datetime;
        char addr[9];
        std::snprintf(addr, sizeof addr, "%08x", kBases[d % 6] + static_cast<unsigned>(d) * 3U);
        u.device_addr = addr;
        u.network = getNetId(addr);
        u.fcnt = std::to_string(counter);
        u.payload = "0a0b";
        const int rate = pick(7);
        u.datr = kRates[rate];
        u.codr = kCodes[rate];
        u.size = 13 + pick(40);
        u.freq = kFrequencies[pick(5)];
        const int copies = 1 + pick(3);
        for (int g = 0; g < copies && made < uplinks; ++g, ++made) {
            u.gateway_eui = "b827ebfffe00000" + std::to_string(g);
            u.rssi = static_cast<float>(-120 + pick(90));
            u.snr = static_cast<float>(pick(400) - 200) / 8.0F;
            s.items.emplace_back(u);
        }
    }
    return s;
}

// What the history holds for a stream, computed directly from it: the
// counting rule of devicelog uplink by uplink, then sums per row.
struct Expected {
    struct Traffic {
        std::uint64_t uplinks = 0;
        double airtime = 0;
        std::uint64_t rssiCount = 0, snrCount = 0;
        double rssiSum = 0, snrSum = 0;
        float rssiMin = 0, rssiMax = 0, snrMin = 0, snrMax = 0;
        std::uint64_t newDevices = 0;
    };
    std::map<std::tuple<std::string, std::string, std::string>, Traffic> hourly, daily;
    std::map<std::tuple<std::string, std::string, std::string, std::string>, std::pair<std::uint64_t, double>> rates;
    std::map<std::tuple<std::string, std::string, std::string, std::uint64_t>, std::uint64_t> frequencies;
    std::map<std::pair<std::string, std::string>, std::uint64_t> deviceDays;
    std::map<std::string, std::string> firstSeen;
    struct Gateway {
        std::string firstSeen, lastSeen, address, statAt, extras;
        std::optional<int> version;
        std::optional<double> latitude, longitude;
        std::optional<int> altitude;
        std::optional<float> ackr;
        std::uint64_t rx[5] = {};
        std::uint64_t uplinks = 0, crc = 0, join = 0, other = 0;
    };
    std::map<std::string, Gateway> gateways;

    // `refused`: the index of an uplink that devicelog refused; its gateway
    // heard it all the same.
    explicit Expected(const Stream& s, std::optional<std::size_t> refused = std::nullopt) {
        std::map<std::string, std::string> stored;  // device -> fcnt
        for (std::size_t i = 0; i < s.items.size(); ++i) {
            const JournalItem& item = s.items[i];
            if (const GatewayReport* r = std::get_if<GatewayReport>(&item)) {
                Gateway& g = seen(r->gateway_eui, r->datetime);
                g.address = r->address;
                g.version = r->protocolVersion;
                g.crc += r->crcFailed;
                g.join += r->joinRequests;
                g.other += r->otherEntries;
                if (!r->status) continue;
                const GatewayStatus& st = *r->status;
                if (!st.time.empty()) g.statAt = st.time;
                if (st.latitude) {
                    g.latitude = st.latitude;
                    g.longitude = st.longitude;
                    g.altitude = st.altitude;
                }
                const std::optional<std::uint32_t>* c[] = {&st.rxnb, &st.rxok, &st.rxfw, &st.dwnb, &st.txnb};
                for (int k = 0; k < 5; ++k) g.rx[k] += c[k]->value_or(0);
                if (st.ackr) g.ackr = st.ackr;
                if (!st.extras.empty()) g.extras = st.extras;
                continue;
            }
            const Uplink& u = std::get<Uplink>(item);
            if (refused == i) {
                ++seen(u.gateway_eui, u.datetime).uplinks;
                add("gateway", u.gateway_eui, u, false);
                continue;
            }
            const auto it = stored.find(u.device_addr);
            const bool isNew = it == stored.end();
            const bool counted = isNew || it->second != u.fcnt;
            stored[u.device_addr] = u.fcnt;
            if (isNew) firstSeen[u.device_addr] = u.datetime;
            ++seen(u.gateway_eui, u.datetime).uplinks;
            add("gateway", u.gateway_eui, u, isNew);
            if (!counted) continue;
            add("network", u.network, u, isNew);
            ++deviceDays[{u.device_addr, u.datetime.substr(0, 10)}];
        }
    }

    Gateway& seen(const std::string& eui, const std::string& at) {
        Gateway& g = gateways[eui];
        if (g.firstSeen.empty() || at < g.firstSeen) g.firstSeen = at;
        if (at > g.lastSeen) g.lastSeen = at;
        return g;
    }

    void add(const std::string& kind, const std::string& name, const Uplink& u, bool isNew) {
        const airtime::DataRate rate = airtime::parseDatr(u.datr);
        const double onAir = airtime::airtimeSeconds(static_cast<std::size_t>(u.size), u.datr, u.codr).value_or(0);
        for (auto* table : {&hourly, &daily}) {
            const std::string when = table == &hourly ? u.datetime.substr(0, 13) + ":00:00" : u.datetime.substr(0, 10);
            Traffic& t = (*table)[{when, kind, name}];
            ++t.uplinks;
            t.airtime += onAir;
            t.rssiMin = t.rssiCount == 0 ? u.rssi : std::min(t.rssiMin, u.rssi);
            t.rssiMax = t.rssiCount == 0 ? u.rssi : std::max(t.rssiMax, u.rssi);
            t.rssiSum += u.rssi;
            ++t.rssiCount;
            if (rate.modulation != airtime::Modulation::FSK) {
                t.snrMin = t.snrCount == 0 ? u.snr : std::min(t.snrMin, u.snr);
                t.snrMax = t.snrCount == 0 ? u.snr : std::max(t.snrMax, u.snr);
                t.snrSum += u.snr;
                ++t.snrCount;
            }
            if (isNew) ++t.newDevices;
            if (table != &hourly) continue;
            auto& r = rates[{when, kind, name, rate.label.empty() ? "other" : rate.label}];
            ++r.first;
            r.second += onAir;
            if (u.freq > 0) ++frequencies[{when, kind, name, static_cast<std::uint64_t>(std::lround(u.freq * 1000)) * 1000}];
        }
    }
};

std::string fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

// Rows in the order of their texts (the server orders by its collations).
Rows sorted(Rows rows) {
    std::sort(rows.begin(), rows.end());
    return rows;
}

class History : public testing::Test {
protected:
    void SetUp() override {
        setLogLevel(1);
        const ConnectionPtr conn(open(CLIENT_MULTI_STATEMENTS));
        ASSERT_TRUE(check_table_exists(conn.get(), db.name()));
        ASSERT_TRUE(ensureOwnTables(conn.get()));
        db.exec(std::string(createPositionTableQuery));
    }
    void TearDown() override { setLogLevel(2); }

    MYSQL* open(unsigned long flags = 0) const {
        MYSQL* conn = nullptr;
        const e2e::DbSettings& s = db.settings();
        if (!check_db_connection(s.host, s.user, s.password, db.name(), s.port, conn, flags)) return nullptr;
        return conn;
    }

    DbTarget target() const {
        const e2e::DbSettings& s = db.settings();
        return DbTarget{s.host, s.port, s.user, s.password, db.name()};
    }

    // Every table of the history against what `expected` says, summed over
    // writers.
    void expectHistory(const Expected& e) {
        Rows traffic;
        for (const auto& [key, t] : e.hourly) {
            traffic.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::to_string(t.uplinks),
                               fixed(t.airtime, 6), std::to_string(t.rssiCount), fixed(t.rssiSum, 3),
                               fixed(t.rssiMin, 1), fixed(t.rssiMax, 1), std::to_string(t.snrCount),
                               fixed(t.snrSum, 3), t.snrCount ? fixed(t.snrMin, 3) : e2e::DbConnection::kNull,
                               t.snrCount ? fixed(t.snrMax, 3) : e2e::DbConnection::kNull,
                               std::to_string(t.newDevices)});
        }
        const std::string sums =
            ", kind, name, SUM(uplinks), ROUND(SUM(airtime), 6), SUM(rssi_count), ROUND(SUM(rssi_sum), 3), "
            "ROUND(MIN(rssi_min), 1), ROUND(MAX(rssi_max), 1), SUM(snr_count), ROUND(SUM(snr_sum), 3), "
            "ROUND(MIN(snr_min), 3), ROUND(MAX(snr_max), 3), SUM(new_devices) FROM ";
        ASSERT_GT(traffic.size(), 20U);
        EXPECT_EQ(sorted(db.rows("SELECT hour" + sums + "quellmere_traffic_hour GROUP BY hour, kind, name")),
                  sorted(traffic));
        // The hours of all together: the hourly rows summed.
        EXPECT_EQ(db.rows("SELECT hour, kind, SUM(uplinks), ROUND(SUM(airtime), 6) FROM quellmere_traffic_all_hour "
                          "GROUP BY hour, kind ORDER BY hour, kind"),
                  db.rows("SELECT hour, kind, SUM(uplinks), ROUND(SUM(airtime), 6) FROM quellmere_traffic_hour "
                          "GROUP BY hour, kind ORDER BY hour, kind"));
        std::size_t dailyRows = 0;
        for (const auto& [key, t] : e.daily) {
            const std::string where = " WHERE day = " + e2e::quoteLiteral(std::get<0>(key)) + " AND kind = '" +
                                      std::get<1>(key) + "' AND name = " + e2e::quoteLiteral(std::get<2>(key));
            EXPECT_EQ(db.scalar("SELECT SUM(uplinks) FROM quellmere_traffic_day" + where), std::to_string(t.uplinks));
            EXPECT_EQ(db.scalar("SELECT SUM(new_devices) FROM quellmere_traffic_day" + where),
                      std::to_string(t.newDevices));
            ++dailyRows;
        }
        EXPECT_EQ(db.scalar("SELECT COUNT(DISTINCT day, kind, name) FROM quellmere_traffic_day"),
                  std::to_string(dailyRows));

        Rows rates;
        for (const auto& [key, r] : e.rates) {
            rates.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key),
                             std::to_string(r.first), fixed(r.second, 6)});
        }
        EXPECT_EQ(sorted(db.rows("SELECT hour, kind, name, datarate, SUM(uplinks), ROUND(SUM(airtime), 6) FROM "
                                 "quellmere_datarate_hour GROUP BY hour, kind, name, datarate")),
                  sorted(rates));
        Rows frequencies;
        for (const auto& [key, n] : e.frequencies) {
            frequencies.push_back({std::get<0>(key), std::get<1>(key), std::get<2>(key),
                                   std::to_string(std::get<3>(key)), std::to_string(n)});
        }
        EXPECT_EQ(sorted(db.rows("SELECT hour, kind, name, frequency_hz, SUM(uplinks) FROM quellmere_frequency_hour "
                                 "GROUP BY hour, kind, name, frequency_hz")),
                  sorted(frequencies));

        Rows days;
        for (const auto& [key, n] : e.deviceDays) days.push_back({key.first, key.second, std::to_string(n)});
        EXPECT_EQ(sorted(db.rows("SELECT device_addr, day, uplinks FROM quellmere_device_day")), sorted(days));
        Rows devices;
        for (const auto& [addr, first] : e.firstSeen) devices.push_back({addr, first});
        EXPECT_EQ(db.rows("SELECT d.device_addr, d.first_seen FROM quellmere_device d JOIN devicelog l "
                          "ON l.id = d.devicelog_id AND l.device_addr = d.device_addr ORDER BY d.device_addr"),
                  devices);

        Rows gateways;
        for (const auto& [eui, g] : e.gateways) {
            gateways.push_back(
                {eui, g.firstSeen, g.lastSeen, g.address.empty() ? e2e::DbConnection::kNull : g.address,
                 g.version ? std::to_string(*g.version) : e2e::DbConnection::kNull,
                 g.statAt.empty() ? e2e::DbConnection::kNull : g.statAt,
                 g.latitude ? fixed(*g.latitude, 3) : e2e::DbConnection::kNull,
                 g.longitude ? fixed(*g.longitude, 3) : e2e::DbConnection::kNull,
                 g.altitude ? std::to_string(*g.altitude) : e2e::DbConnection::kNull, std::to_string(g.rx[0]),
                 std::to_string(g.rx[1]), std::to_string(g.rx[2]), std::to_string(g.rx[3]), std::to_string(g.rx[4]),
                 g.ackr ? fixed(*g.ackr, 0) : e2e::DbConnection::kNull, std::to_string(g.uplinks),
                 std::to_string(g.crc), std::to_string(g.join), std::to_string(g.other),
                 g.extras.empty() ? e2e::DbConnection::kNull : g.extras});
        }
        EXPECT_EQ(db.rows("SELECT gateway_eui, first_seen, last_seen, last_address, protocol_version, last_stat_at, "
                          "ROUND(latitude, 3), ROUND(longitude, 3), altitude, rx_received, rx_ok, rx_forwarded, "
                          "downlinks_received, tx_emitted, ROUND(ack_ratio), uplinks, crc_failed, join_requests, "
                          "other_entries, extras FROM quellmere_gateway ORDER BY gateway_eui"),
                  gateways);
    }

    TestDatabase db{"qm_history"};
    e2e::WorkDir dir;
};

// Through the writer thread: batches of whatever size the journal gives.
TEST_F(History, WriterGivesTheHistoryOfADirectComputation) {
    const Stream stream = generatedStream(2500, 5);
    Journal::Options options;
    options.folder = dir.path() / "journal";
    Journal journal(options, 0);
    journal.start();
    DeviceLogWriter::Options writerOptions;
    writerOptions.maxBatch = 137;
    DeviceLogWriter writer(target(), journal, writerOptions);
    writer.start();
    std::mt19937 random(3);
    for (JournalItem item : stream.items) {
        while (!journal.append(item)) std::this_thread::yield();
        if (random() % 50 == 0) std::this_thread::sleep_for(5ms);  // batches of any size, single items too
    }
    journal.stopWriting();
    writer.stop(60s);
    ASSERT_EQ(journal.unstoredRecords(), 0U);
    EXPECT_GT(writer.batches(), 10U);
    expectHistory(Expected(stream));
}

// Batches of any size, some of them refused as a whole (a payload too long
// for its column) and stored one by one: the refused uplink adds nothing to
// its operator or its device, and counts for the gateway that heard it. The
// history, summed from each batch's effects, is written once, on its own.
TEST_F(History, OneByOnePathGivesTheSameHistoryWithoutTheRefusedUplink) {
    Stream stream = generatedStream(600, 8);
    std::size_t refusedAt = 0;
    for (std::size_t i = 300; i < stream.items.size(); ++i) {
        if (Uplink* u = std::get_if<Uplink>(&stream.items[i])) {
            u->payload = std::string(70000, 'a');
            refusedAt = i;
            break;
        }
    }

    const ConnectionPtr conn(open(CLIENT_MULTI_STATEMENTS));
    ASSERT_NE(conn, nullptr);
    std::mt19937 random(4);
    PendingHistory history;
    std::size_t i = 0;
    while (i < stream.items.size()) {
        const std::size_t size = std::min<std::size_t>(stream.items.size() - i, 1 + random() % 120);
        std::vector<Uplink> uplinks;
        std::vector<GatewayReport> reports;
        for (std::size_t k = i; k < i + size; ++k) {
            if (const Uplink* u = std::get_if<Uplink>(&stream.items[k])) uplinks.push_back(*u);
            else reports.push_back(std::get<GatewayReport>(stream.items[k]));
        }
        std::vector<RowEffect> effects;
        BatchExtras extras;
        extras.effects = &effects;
        testing::internal::CaptureStdout();
        BatchOutcome outcome = storeUplinkBatch(conn.get(), uplinks, extras);
        std::vector<std::size_t> refused;
        if (outcome == BatchOutcome::Refused) outcome = storeUplinksOneByOne(conn.get(), uplinks, extras, refused);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(outcome, BatchOutcome::Stored);
        EXPECT_EQ(refused.size(), refusedAt >= i && refusedAt < i + size ? 1U : 0U);
        ASSERT_EQ(effects.size(), uplinks.size());
        for (std::size_t k = 0; k < uplinks.size(); ++k) history.add(uplinks[k], effects[k]);
        for (const GatewayReport& r : reports) history.add(r);
        i += size;
    }
    BatchExtras extras;
    extras.historyWriter = 7;
    extras.history = &history;
    ASSERT_EQ(storeUplinkBatch(conn.get(), {}, extras), BatchOutcome::Stored);
    expectHistory(Expected(stream, refusedAt));
}

// A writer that ends without a chance to write the history (a crash, a stop
// past its grace) leaves it behind the devicelog rows; the journal keeps
// those records and the table the effects of their batches, and the next
// writer, reading from the lower of the two positions, sums them again
// without storing their uplinks twice, in reads that need not end where the
// stored batches end.
TEST_F(History, HistoryLeftBehindIsWrittenByTheNextWriter) {
    const Stream stream = generatedStream(2500, 11);
    constexpr std::size_t kFirst = 1000;  // written whole by the first writer
    Journal::Options options;
    options.folder = dir.path() / "journal";
    const ConnectionPtr conn(open());
    ASSERT_NE(conn, nullptr);
    const std::string instance = Journal::instanceOf(options.folder);
    const std::string row = " FROM quellmere_journal WHERE instance = " + e2e::quoteLiteral(instance);
    // Items [from, to) through a writer on the journal opened where the
    // table says; the stop's grace 0 leaves the history unwritten.
    const auto run = [&](std::size_t from, std::size_t to, DeviceLogWriter::Options writerOptions, bool graceful) {
        const std::optional<std::uint64_t> position = readJournalPosition(conn.get(), instance);
        const std::optional<std::uint64_t> history = readHistoryPosition(conn.get(), instance);
        ASSERT_TRUE(position && history);
        Journal journal(options, *position, *history);
        journal.start();
        DeviceLogWriter writer(target(), journal, writerOptions);
        // All of them wait before the writer starts: its batches are as
        // large as it takes them.
        for (std::size_t i = from; i < to; ++i) {
            JournalItem item = stream.items[i];
            while (!journal.append(item)) std::this_thread::yield();
        }
        writer.start();
        journal.stopWriting();
        const std::string last = std::to_string(to);
        ASSERT_EQ(e2e::pollUntil([&] { return db.scalar("SELECT position" + row); },
                                 [&](const std::string& p) { return p == last; }),
                  last);
        writer.stop(graceful ? 60s : 0s);
    };
    DeviceLogWriter::Options everyBatch;
    everyBatch.maxBatch = 137;
    everyBatch.historyFlushRows = 1;
    run(0, kFirst, everyBatch, true);
    EXPECT_EQ(db.scalar("SELECT history_position" + row), std::to_string(kFirst));
    DeviceLogWriter::Options never;
    never.maxBatch = 100000;  // no read is full: never behind a backlog, never written at its end
    never.historyFlushInterval = 24h;
    never.historyFlushRows = 1U << 30;
    run(kFirst, stream.items.size(), never, false);
    EXPECT_EQ(db.scalar("SELECT history_position" + row), std::to_string(kFirst));
    EXPECT_NE(db.scalar("SELECT COUNT(*) FROM quellmere_effects"), "0");

    // The next writer reads the stored batches in smaller pieces and writes
    // the history as often as it can: only at the ends of stored batches,
    // whose effects it needs whole.
    run(stream.items.size(), stream.items.size(), everyBatch, true);
    EXPECT_EQ(db.scalar("SELECT history_position" + row), std::to_string(stream.items.size()));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_effects"), "0");
    expectHistory(Expected(stream));
}

// A transaction with the history whose commit got through after the writer
// had given up on its connection is found by the history's position when the
// writer tries again: that history is not added twice.
TEST_F(History, HistoryCommittedLateIsNotAddedAgain) {
    const ConnectionPtr conn(open());
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(readJournalPosition(conn.get(), "t"), std::optional<std::uint64_t>(0));
    PendingHistory history;
    for (const JournalItem& item : generatedStream(40, 2).items) {
        if (const Uplink* u = std::get_if<Uplink>(&item)) history.add(*u, RowEffect::Counted);
    }
    JournalPosition position;
    position.instance = "t";
    position.firstSeq = 1;  // no devicelog rows: the position stays at 0
    position.seq = 0;
    position.historySeq = 40;
    position.historyFrom = 0;
    BatchExtras extras;
    extras.position = &position;
    extras.historyWriter = 7;
    extras.history = &history;
    ASSERT_EQ(storeUplinkBatch(conn.get(), {}, extras), BatchOutcome::Stored);
    const std::string uplinks = db.scalar("SELECT SUM(uplinks) FROM quellmere_gateway");
    EXPECT_EQ(storeUplinkBatch(conn.get(), {}, extras), BatchOutcome::AlreadyStored);
    EXPECT_EQ(position.historyCommitted, 40U);
    EXPECT_EQ(db.scalar("SELECT SUM(uplinks) FROM quellmere_gateway"), uplinks);
    EXPECT_EQ(db.scalar("SELECT SUM(uplinks) FROM quellmere_traffic_day WHERE kind = 'gateway'"), uplinks);
}

// The device table of a devicelog written before it existed (devices with
// several rows, by other writers, among them) is filled with the lowest id
// of each device; rows the writer made keep their first time. The history
// past its retention goes, the rest stays.
TEST_F(History, HousekeepingFillsTheDeviceTableAndKeepsTheRetention) {
    db.exec("INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
            "gateway_eui, payload) VALUES "
            "('2026-01-01 00:00:00', '26000001', 'x', '1', 1, 'up', -1, 1, 'g', ''), "
            "('2026-01-01 00:00:00', '26000002', 'x', '1', 1, 'up', -1, 1, 'g', ''), "
            "('2026-01-01 00:00:00', '26000001', 'x', '2', 1, 'up', -1, 1, 'g', ''), "
            "('2026-01-01 00:00:00', '260000ab', 'x', '1', 1, 'up', -1, 1, 'g', ''), "
            "('2026-01-01 00:00:00', '260000AB ', 'x', '1', 1, 'up', -1, 1, 'g', '')");
    std::string more = "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
                       "gateway_eui, payload) VALUES ";
    for (int i = 0; i < 3000; ++i) {
        more += std::string(i > 0 ? ", " : "") + "('2026-01-02 00:00:00', '" +
                std::string(1, static_cast<char>('a' + i % 6)) + std::to_string(1000000 + i) +
                "', 'x', '1', 1, 'up', -1, 1, 'g', '')";
    }
    db.exec(more);
    db.exec("INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) "
            "VALUES ('26000002', 2, '2026-01-01 00:00:00')");
    // History rows just within and just past their retention, and now, by
    // Quellmere's clock (this process's).
    const LocalSeconds now = localNow();
    for (const LocalSeconds when : {now - 31 * 86400, now - 29 * 86400, now}) {
        db.exec("INSERT INTO quellmere_traffic_hour VALUES ('" + datetimeText(hourStart(when)) +
                "', 'network', 'x', 1, 1, 0, 0, 0, NULL, NULL, 0, 0, NULL, NULL, 0)");
        db.exec("INSERT INTO quellmere_device_day VALUES ('26000001', '" + dateText(when) + "', 1)");
        db.exec("INSERT INTO quellmere_traffic_all_hour VALUES ('" + datetimeText(hourStart(when)) +
                "', 'network', 1, 1, 0)");
    }
    for (const int days : {800, 700}) {
        db.exec("INSERT INTO quellmere_traffic_day VALUES ('" + dateText(now - days * 86400) +
                "', 'network', 'x', 1, 1, 0, 0, 0, NULL, NULL, 0, 0, NULL, NULL, 0)");
    }

    Housekeeping::Options options;
    options.stepRows = 500;
    options.stepPause = 0ms;
    Housekeeping housekeeping(target(), options);
    testing::internal::CaptureStdout();
    housekeeping.start();
    const bool done = e2e::pollUntil([&] { return housekeeping.fillDone() && housekeeping.retentionRounds() > 0; },
                                     [](bool d) { return d; });
    housekeeping.stop();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(done);

    EXPECT_EQ(db.rows("SELECT device_addr, devicelog_id, first_seen FROM quellmere_device WHERE device_addr "
                      "LIKE '2600%' ORDER BY devicelog_id"),
              (Rows{{"26000001", "1", e2e::DbConnection::kNull},
                    {"26000002", "2", "2026-01-01 00:00:00"},
                    {"260000ab", "4", e2e::DbConnection::kNull}}));
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_device"), "3003");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_traffic_hour"), "2");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_traffic_all_hour"), "2");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_device_day"), "2");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_traffic_day"), "1");
    EXPECT_EQ(housekeeping.rowsDeleted(), 4U);
}

}  // namespace

namespace {

// Values from outside that no column holds (signal values that are no
// finite number, frequencies beyond INT UNSIGNED Hz, sizes that give hours
// on air) are left out of the sums, and the longest operator name fits: the
// server, in its default strict mode, takes every statement of the history.
TEST_F(History, OddValuesFromOutsideFitTheirColumns) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Odd {
        float rssi, snr, freq;
        std::int32_t size;
    };
    const Odd odds[] = {{kInf, kNaN, 868.1F, 20},  {-kInf, 1e38F, 1e12F, 20}, {-120, -kInf, -5.0F, 20},
                        {-100, 5, kNaN, 20},       {-100, 5, kInf, 20},       {-100, 5, 868.1F, 2147483647}};
    PendingHistory history;
    for (const Odd& odd : odds) {
        Uplink u;
        u.datetime = "2026-12-17 10:00:00";
        u.device_addr = "fc01b001";
        u.network = getNetId(u.device_addr);
        u.fcnt = "1";
        u.gateway_eui = "b827ebfffe000001";
        u.rssi = odd.rssi;
        u.snr = odd.snr;
        u.freq = odd.freq;
        u.size = odd.size;
        u.datr = "SF12BW125";
        u.codr = "4/8";
        history.add(u, RowEffect::Counted);
    }
    const ConnectionPtr conn(open(0));
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(mysql_query(conn.get(), "SET SESSION sql_mode = 'STRICT_TRANS_TABLES,ERROR_FOR_DIVISION_BY_ZERO,"
                                      "NO_ENGINE_SUBSTITUTION'"),
              0);
    std::vector<SetAside> setAside;
    BatchExtras extras;
    extras.history = &history;
    extras.historyWriter = 7;
    extras.setAside = &setAside;
    ASSERT_EQ(storeUplinkBatch(conn.get(), {}, extras), BatchOutcome::Stored);
    for (const SetAside& s : setAside) ADD_FAILURE() << s.table << ": " << s.message;
    EXPECT_EQ(db.rows("SELECT kind, uplinks, rssi_count, ROUND(rssi_sum), snr_count, snr_max FROM "
                      "quellmere_traffic_hour ORDER BY kind"),
              (Rows{{"gateway", "6", "4", "-420", "4", "1e38"}, {"network", "6", "4", "-420", "4", "1e38"}}));
    EXPECT_EQ(db.rows("SELECT frequency_hz, uplinks FROM quellmere_frequency_hour WHERE kind = 'network'"),
              (Rows{{"868100000", "2"}}));
}

}  // namespace
