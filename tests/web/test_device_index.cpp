// The dashboard's device index against a real MariaDB (QUELLMERE_TEST_DB_*):
// commits handed over while devicelog is being read again into the table,
// and applied by readers meanwhile, all reach it; rows deleted from devicelog
// leave it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"
#include "web/device_index.h"

namespace {

using namespace std::chrono_literals;
using e2e::TestDatabase;

std::string addrOf(int device) {
    char addr[9];
    std::snprintf(addr, sizeof addr, "%08x", 0x26000000U + static_cast<unsigned>(device));
    return addr;
}

// device address -> "packets/last heard/gateway" as the index lists them.
std::map<std::string, std::string> indexed(web::DeviceIndex& index) {
    web::DeviceTable::Query byPackets;
    byPackets.sort = web::DeviceSort::Packets;
    byPackets.count = 100000;
    web::DeviceTable::Query byTime = byPackets;
    byTime.sort = web::DeviceSort::LastHeard;
    std::map<std::string, std::string> out;
    index.read(5s, [&](const web::DeviceTable& t) {
        for (const auto& p : t.list(byPackets)) out[addrOf(static_cast<int>(p.addr - 0x26000000U))] = std::to_string(p.key);
        for (const auto& p : t.list(byTime)) {
            out[addrOf(static_cast<int>(p.addr - 0x26000000U))] += "/" + web::datetimeText(p.key);
        }
        return 0;
    });
    return out;
}

std::map<std::string, std::string> stored(const TestDatabase& db) {
    std::map<std::string, std::string> out;
    for (const auto& r : db.rows("SELECT device_addr, packet_counter, DATE_FORMAT(datetime, '%Y-%m-%d %H:%i:%s') "
                                 "FROM devicelog")) {
        out[r[0]] = r[1] + "/" + r[2];
    }
    return out;
}

TEST(DeviceIndex, CommitsHandedOverWhileDevicelogIsReadReachTheTable) {
    TestDatabase db("qm_index");
    {
        MYSQL* conn = nullptr;
        const e2e::DbSettings& s = db.settings();
        ASSERT_TRUE(check_db_connection(s.host, s.user, s.password, db.name(), s.port, conn, 0));
        const ConnectionPtr owner(conn);
        ASSERT_TRUE(check_table_exists(conn, db.name()));
    }
    constexpr int kDevices = 3000;
    std::string insert = "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
                         "gateway_eui, payload) VALUES ";
    for (int d = 0; d < kDevices; ++d) {
        insert += (d > 0 ? ", ('2026-12-01 10:00:00', '" : "('2026-12-01 10:00:00', '") + addrOf(d) +
                  "', 'Orange', '1', 1, 'up', -100, 5, 'b827ebfffe000001', '')";
    }
    db.exec(insert);

    web::DeviceIndex::Options options;
    options.rowsPerRead = 100;   // a read of devicelog takes 30 statements
    options.reloadEvery = 0s;    // and the next begins at once
    options.applyEvery = 10ms;
    const e2e::DbSettings& s = db.settings();
    web::DeviceIndex index(Settings::Database{s.host, s.port, s.user, s.password, db.name()}, options);
    index.start();
    ASSERT_EQ(indexed(index), stored(db));
    const std::uint64_t readsBefore = index.reads();

    // As the writer does: commit a device's new row, then hand it over; a
    // reader now and then applies what waits. Some uplinks come late: a copy
    // leaves the row as it was, a frame stored late raises only its counter.
    std::mt19937 random(9);
    std::map<int, std::int64_t> packets;
    auto conn = db.connect();
    for (int i = 0; i < 1500; ++i) {
        const int d = static_cast<int>(random() % kDevices);
        const RowEffect effect = i % 5 == 0 ? RowEffect::LateCounted : i % 5 == 1 ? RowEffect::Late : RowEffect::Counted;
        const std::int64_t counter = (packets.contains(d) ? packets[d] : 1) + (effect == RowEffect::Late ? 0 : 1);
        packets[d] = counter;
        Uplink u;
        u.device_addr = addrOf(d);
        u.datetime = "2026-12-17 10:" + std::to_string(10 + i / 60 % 50) + ":" + std::to_string(10 + i % 50);
        u.network = "Orange";
        u.gateway_eui = "b827ebfffe000002";
        u.rssi = -90;
        if (effect == RowEffect::Counted) {
            conn.exec("UPDATE devicelog SET packet_counter = " + std::to_string(counter) + ", datetime = '" +
                      u.datetime + "', gateway_eui = '" + u.gateway_eui + "', rssi = -90 WHERE device_addr = '" +
                      u.device_addr + "'");
        } else if (effect == RowEffect::LateCounted) {
            conn.exec("UPDATE devicelog SET packet_counter = " + std::to_string(counter) + " WHERE device_addr = '" +
                      u.device_addr + "'");
        }
        index.stored(StoredUplinks{std::span<const Uplink>(&u, 1), std::span<const RowEffect>(&effect, 1),
                                   std::span<const std::int64_t>(&counter, 1)});
        if (i % 7 == 0) index.read(5s, [](const web::DeviceTable& t) { return t.size(); });
    }
    EXPECT_GE(index.reads(), readsBefore + 3) << "devicelog was read again while commits came";
    EXPECT_EQ(indexed(index), stored(db));

    // Rows deleted from devicelog leave the table with the next whole read.
    db.exec("DELETE FROM devicelog WHERE id % 10 = 0");
    const std::uint64_t readsAfterDelete = index.reads();
    ASSERT_TRUE(e2e::pollUntil([&] { return index.reads(); }, [&](std::uint64_t n) { return n >= readsAfterDelete + 2; }));
    EXPECT_EQ(indexed(index), stored(db));
    EXPECT_LT(stored(db).size(), static_cast<std::size_t>(kDevices));
    index.stop();
}

// Before devicelog has been read once a reader waits; without a database it
// gets a 503 with the reason.
TEST(DeviceIndex, ReadersGetA503WhileDevicelogCannotBeRead) {
    web::DeviceIndex::Options options;
    options.retryAfter = 1s;
    web::DeviceIndex index(Settings::Database{"127.0.0.1", 1, "nobody", "none", "none"}, options);
    index.start();
    try {
        index.read(3s, [](const web::DeviceTable& t) { return t.size(); });
        ADD_FAILURE() << "read without a database";
    } catch (const web::DashboardDbError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_NE(std::string(e.what()).find("cannot read devicelog"), std::string::npos) << e.what();
    }
    index.stop();
}

}  // namespace
