// The dashboard's questions against a real MariaDB (QUELLMERE_TEST_DB_*):
// the traffic's busiest series, and the rest summed, which come from one
// consistent state of the tables whatever commits meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "store/schema.h"
#include "web/dashboard_db.h"
#include "web/dashboard_queries.h"

namespace {

using e2e::TestDatabase;
using nlohmann::json;

// The rows of one gateway in the hour and day tables, as the history writes them.
void insertTraffic(const TestDatabase& db, const std::string& hour, const std::string& name, int uplinks) {
    const std::string values = "'gateway', '" + name + "', 1, " + std::to_string(uplinks) + ", " +
                               std::to_string(uplinks) + ", 0, 0, 0, 0, 0)";
    const std::string columns = ", kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, snr_count, snr_sum, "
                                "new_devices) VALUES (";
    db.exec("INSERT INTO quellmere_traffic_hour (hour" + columns + hour + ", " + values);
    db.exec("INSERT INTO quellmere_traffic_day (day" + columns + "DATE(" + hour + "), " + values);
}

web::DashboardDb poolOf(const TestDatabase& db) {
    const e2e::DbSettings& s = db.settings();
    return web::DashboardDb(Settings::Database{s.host, s.port, s.user, s.password, db.name()});
}

json trafficOf(web::DashboardDb& pool, const web::TrafficParams& params) {
    auto lease = pool.lease();
    web::AnswerParts parts = web::trafficAnswer(lease, params, localNow());
    std::string text;
    while (parts(text)) {
    }
    return json::parse(text);
}

// The busiest are ranked by their uplinks summed over the days the window
// touches and over the writers (ties by name); the rest is every other
// gateway of those days, summed per hour.
TEST(DashboardQueries, TheBusiestAreRankedOverDaysAndWritersTiesByName) {
    TestDatabase db("qm_dashq");
    {
        auto conn = db.connect();
        ASSERT_TRUE(ensureOwnTables(conn.get()));
    }
    const std::string hour = "'" + datetimeText(hourStart(localNow())) + "'";
    const std::string yesterday = hour + " - INTERVAL 1 DAY";
    // Day sums: ...0d 30 (over two days), ...0b and ...0a 20 each (over two
    // writers), ...0c 10.
    insertTraffic(db, yesterday, "b827ebfffe00000d", 12);
    insertTraffic(db, hour, "b827ebfffe00000d", 18);
    insertTraffic(db, hour, "b827ebfffe00000b", 20);
    insertTraffic(db, hour, "b827ebfffe00000a", 15);
    db.exec("INSERT INTO quellmere_traffic_hour (hour, kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, "
            "snr_count, snr_sum, new_devices) VALUES (" + hour + ", 'gateway', 'b827ebfffe00000a', 2, 5, 5, 0, 0, 0, 0, 0)");
    db.exec("INSERT INTO quellmere_traffic_day (day, kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, "
            "snr_count, snr_sum, new_devices) VALUES (DATE(" + hour + "), 'gateway', 'b827ebfffe00000a', 2, 5, 5, 0, 0, 0, 0, 0)");
    insertTraffic(db, hour, "b827ebfffe00000c", 10);

    web::DashboardDb pool = poolOf(db);
    web::TrafficParams params;
    params.hours = 48;
    params.byGateway = true;
    params.top = 2;
    const json answer = trafficOf(pool, params);
    ASSERT_EQ(answer.at("series").size(), 2u) << answer.dump();
    EXPECT_EQ(answer.at("series")[0].at("name"), "b827ebfffe00000d");
    EXPECT_EQ(answer.at("series")[1].at("name"), "b827ebfffe00000a");
    EXPECT_EQ(answer.at("others").at("count"), 2);
    EXPECT_EQ(answer.at("others").at("uplinks").back(), 30);  // ...0b and ...0c in the current hour
    EXPECT_EQ(answer.at("series")[1].at("uplinks").back(), 20);
}

// A busy gateway and two quiet ones; a writer adds an uplink to the busy one
// and one to a quiet one in each transaction (the hour's total of all
// gateways too), as a history write adds to several rows at once. In any
// state of the tables the busy one has 980 more than the rest together: so
// must every answer, for the current hour too. First with the hours' totals
// starting at the current hour (its rest summed from the rows), then with
// totals from an earlier hour on (the rest is the total less the busiest).
TEST(DashboardQueries, TheBusiestSeriesAndTheRestComeFromOneState) {
    TestDatabase db("qm_dashq");
    {
        auto conn = db.connect();
        ASSERT_TRUE(ensureOwnTables(conn.get()));
    }
    const std::string hour = "'" + datetimeText(hourStart(localNow())) + "'";
    insertTraffic(db, hour, "b827ebfffe00000a", 1000);
    insertTraffic(db, hour, "b827ebfffe00000b", 10);
    insertTraffic(db, hour, "b827ebfffe00000c", 10);
    db.exec("INSERT INTO quellmere_traffic_all_hour VALUES (" + hour + ", 'gateway', 1, 1020, 1020)");

    std::atomic<bool> stop{false};
    std::atomic<int> commits{0};
    std::thread writer([&] {
        auto conn = db.connect();
        while (!stop.load()) {
            conn.exec("START TRANSACTION");
            for (const char* name : {"b827ebfffe00000a", "b827ebfffe00000b"}) {
                conn.exec("UPDATE quellmere_traffic_hour SET uplinks = uplinks + 1, airtime = airtime + 1 WHERE hour = " +
                          hour + " AND name = '" + name + "'");
            }
            conn.exec("UPDATE quellmere_traffic_all_hour SET uplinks = uplinks + 2, airtime = airtime + 2 WHERE hour = " +
                      hour);
            conn.exec("COMMIT");
            commits.fetch_add(1);
        }
    });

    web::DashboardDb pool = poolOf(db);
    web::TrafficParams params;
    params.hours = 2;
    params.byGateway = true;
    params.top = 1;
    for (const bool earlierTotals : {false, true}) {
        if (earlierTotals) {
            db.exec("INSERT INTO quellmere_traffic_all_hour VALUES (" + hour +
                    " - INTERVAL 5 HOUR, 'gateway', 1, 0, 0)");
        }
        int answers = 0;
        int apart = 0;
        std::string example;
        const int commitsBefore = commits.load();
        while (answers < 60 || commits.load() < commitsBefore + 200) {
            const json answer = trafficOf(pool, params);
            ++answers;
            const json& hours = answer.at("hours");
            std::size_t at = hours.size();
            for (std::size_t i = 0; i < hours.size(); ++i) {
                if ("'" + hours[i].get<std::string>() + "'" == hour) at = i;
            }
            ASSERT_LT(at, hours.size()) << answer.dump();
            ASSERT_EQ(answer.at("series").size(), 1u);
            const long long busy = answer.at("series")[0].at("uplinks")[at].get<long long>();
            const long long rest = answer.at("others").at("uplinks")[at].get<long long>();
            if (busy - rest != 980) {
                ++apart;
                if (example.empty()) example = std::to_string(busy) + " and " + std::to_string(rest);
            }
        }
        EXPECT_EQ(apart, 0) << apart << " of " << answers << " answers mixed two states (busiest and rest: " << example
                            << ", " << commits.load() - commitsBefore << " commits meanwhile)"
                            << (earlierTotals ? " with totals from earlier hours" : "");
    }
    stop.store(true);
    writer.join();
}

}  // namespace
