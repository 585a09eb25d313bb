// Quellmere's clock across both daylight-saving changes of Europe/Berlin in
// 2026 (29 March, 02:00 CET to 03:00 CEST; 25 October, 03:00 CEST to 02:00
// CET), against a real MariaDB (QUELLMERE_TEST_DB_*): uplinks stamped as the
// program stamps them, summed into the hourly history and read back through
// the dashboard's windows. Every uplink lands in exactly one hour of the wall
// clock, and a window is a run of those hours.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/functions.h"
#include "base/local_time.h"
#include "e2e_support.h"
#include "store/history.h"
#include "store/schema.h"
#include "web/dashboard_db.h"
#include "web/dashboard_queries.h"

namespace {

using e2e::TestDatabase;
using Rows = std::vector<std::vector<std::string>>;

constexpr const char* kGateway = "b827ebfffe000001";

// This process's clock on Europe/Berlin while the object lives.
class BerlinClock {
public:
    BerlinClock() {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    ~BerlinClock() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    BerlinClock(const BerlinClock&) = delete;
    BerlinClock& operator=(const BerlinClock&) = delete;

private:
    std::optional<std::string> saved_;
};

std::time_t utc(int year, int month, int day, int hour) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    return timegm(&tm);
}

struct Change {
    const char* name;
    std::time_t at;    // the instant of the change
    const char* hour;  // the hour the wall clock skips or reads twice
    int uplinksInHour;
};

TEST(DaylightSaving, EveryUplinkLandsInOneWallClockHourAndWindowsCountThoseHours) {
    const BerlinClock berlin;
    const Change changes[] = {
        {"spring", utc(2026, 3, 29, 1), "2026-03-29 02:00:00", 0},
        {"autumn", utc(2026, 10, 25, 1), "2026-10-25 02:00:00", 12},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        TestDatabase db("qm_dst");
        e2e::DbConnection conn = db.connect();
        ASSERT_TRUE(ensureOwnTables(conn.get()));

        // An uplink every 10 minutes of real time from 3 hours before the
        // change to 3 hours after it, stamped as the receive loop stamps.
        std::vector<Uplink> uplinks;
        std::map<std::string, long long> byHour;
        for (std::time_t t = change.at - 3 * 3600; t < change.at + 3 * 3600; t += 600) {
            Uplink u;
            u.datetime = formatLocalTimestamp(t);
            u.device_addr = "26000001";
            u.network = "Orange";
            u.fcnt = std::to_string(uplinks.size() + 1);
            u.gateway_eui = kGateway;
            u.datr = "SF7BW125";
            u.codr = "4/5";
            u.size = 20;
            u.freq = 868.1F;
            uplinks.push_back(u);
            ++byHour[u.datetime.substr(0, 13) + ":00:00"];
        }
        ASSERT_EQ(uplinks.size(), 36U);
        EXPECT_EQ(byHour.count(change.hour) ? byHour.at(change.hour) : 0, change.uplinksInHour);
        const std::vector<RowEffect> effects(uplinks.size(), RowEffect::Counted);
        Statements statements;
        appendHistoryStatements(statements, conn.get(), uplinks, effects, {}, 1);
        for (const Statement& statement : statements) conn.exec(statement.sql);

        // The hourly rows: each uplink once, in the hour its stamp reads.
        for (const std::string kind : {"gateway", "network"}) {
            Rows expected;
            for (const auto& [hour, n] : byHour) expected.push_back({hour, std::to_string(n)});
            EXPECT_EQ(conn.rows("SELECT DATE_FORMAT(hour, '%Y-%m-%d %H:%i:%s'), SUM(uplinks) FROM "
                                "quellmere_traffic_hour WHERE kind = '" + kind + "' GROUP BY hour ORDER BY hour"),
                      expected)
                << kind;
            EXPECT_EQ(conn.scalar("SELECT SUM(uplinks) FROM quellmere_traffic_day WHERE kind = '" + kind + "'"), "36");
        }

        // Windows of 6 hours ending half an hour before the change, half an
        // hour after it and at the last uplink, and one of 8 over all of it:
        // consecutive hours of the wall clock, the skipped one among them
        // (empty), the repeated one once (with both of its passes).
        web::DashboardDb pool(Settings::Database{db.settings().host, db.settings().port, db.settings().user,
                                                 db.settings().password, db.name()});
        const std::time_t last = change.at + 3 * 3600 - 600;
        for (const auto& [at, hours] : {std::pair{change.at - 1800, 6}, {change.at + 1800, 6}, {last, 6}, {last, 8}}) {
            const LocalSeconds now = *localSecondsOf(formatLocalTimestamp(at));
            SCOPED_TRACE(datetimeText(now) + ", " + std::to_string(hours) + " hours");
            auto lease = pool.lease();
            web::TrafficParams params;
            params.hours = hours;
            params.byGateway = true;
            web::AnswerParts parts = web::trafficAnswer(lease, params, now);
            std::string text;
            while (parts(text)) {
            }
            const web::Json traffic = web::Json::parse(text);
            const std::optional<web::Json> heard = web::gatewayHoursAnswer(lease, kGateway, hours, now);
            ASSERT_TRUE(heard.has_value());
            const web::Json& axis = traffic.at("hours");
            ASSERT_EQ(axis.size(), static_cast<std::size_t>(hours));
            EXPECT_EQ(heard->at("hours"), axis);
            EXPECT_EQ(axis.back(), datetimeText(hourStart(now)));
            ASSERT_EQ(traffic.at("series").size(), 1U);
            long long total = 0;
            for (std::size_t i = 0; i < axis.size(); ++i) {
                const std::string hour = axis[i];
                if (i > 0) {
                    EXPECT_EQ(hour, web::addHours(axis[i - 1], 1));
                }
                const long long n = byHour.count(hour) ? byHour.at(hour) : 0;
                EXPECT_EQ(traffic.at("series")[0].at("uplinks")[i], n) << hour;
                EXPECT_EQ(heard->at("uplinks")[i], n) << hour;
                total += n;
            }
            if (hours == 8) {
                EXPECT_EQ(total, 36);
            }
        }

        // A gateway last heard in the first pass of the repeated hour, read in
        // its second: its stamp is later than the clock, its age 0, never
        // below.
        if (change.uplinksInHour > 0) {
            conn.exec("INSERT INTO quellmere_gateway (gateway_eui, first_seen, last_seen) VALUES ('00000000000000aa', '" +
                      formatLocalTimestamp(change.at - 60) + "', '" + formatLocalTimestamp(change.at - 60) + "')");
            auto lease = pool.lease();
            web::GatewayListParams byEui;
            byEui.sort = web::GatewaySort::Eui;
            byEui.ascending = true;
            const web::Json gateways =
                web::gatewaysAnswer(lease, byEui, "", *localSecondsOf(formatLocalTimestamp(change.at + 1800)));
            ASSERT_EQ(gateways.at("gateways").size(), 2U);
            EXPECT_EQ(gateways.at("gateways")[0].at("gateway_eui"), "00000000000000aa");
            EXPECT_EQ(gateways.at("gateways")[0].at("last_seen_seconds_ago"), 0);
        }
    }
}

}  // namespace
