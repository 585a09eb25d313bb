// The dashboard's API and page end to end: the real program with [HTTP] and
// its database, fed real datagrams; every endpoint's answer against the rows
// the tables hold, its bad parameters, its time budget with a frozen database,
// the built-in files, the live stream and basic authentication.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/local_time.h"
#include "e2e_support.h"
#include "http_client.h"
#include "link/protocol.h"
#include "prometheus_support.h"
#include "store/schema.h"

namespace {

using namespace e2e;
using nlohmann::json;

// start() waits for this exact line on the program's standard output before a test sends its first
// request, so the text has to stay equal to what the program prints.
constexpr const char* kReady = "UDP Listener initialized. Waiting for packets...";
// kGatewayA and kGatewayAText hold the same eight bytes, here as the protocol's EUI and below as
// the lower-case hex that the API and the tables use; kGatewayB and kGatewayBText do likewise.
// Change both forms together, or the comparisons by text no longer match what was sent.
constexpr Eui kGatewayA{0xB8, 0x27, 0xEB, 0xFF, 0xFE, 0x00, 0x00, 0x0A};
constexpr Eui kGatewayB{0x00, 0x80, 0x00, 0x00, 0xA0, 0x00, 0x0B, 0x0B};
constexpr const char* kGatewayAText = "b827ebfffe00000a";
constexpr const char* kGatewayBText = "00800000a0000b0b";

// The RSSI goes into the entry as text, the form the rxpk field takes, so -70 becomes "-70". The
// two payload bytes are the same for each frame; device address, frame counter and RSSI are what
// tell the tests' uplinks apart.
RxpkEntry dataEntry(std::uint32_t devAddr, std::uint16_t fcnt, int rssi) {
    DataFrame frame;
    frame.devAddr = devAddr;
    frame.fcnt = fcnt;
    frame.payload = {0x01, 0x02};
    RxpkEntry entry = rxpk(dataFrame(frame));
    entry.rssi = std::to_string(rssi);
    return entry;
}

// Database values arrive as text, while the JSON answers hold numbers, so counts pass through here
// before they are compared. Text that does not begin with a number makes std::stoll throw, which
// fails the test.
long long asInt(const std::string& text) {
    return std::stoll(text);
}

// "YYYY-MM-DD HH:MM:SS" of a count of seconds from 1970-01-01 00:00:00 on a
// clock that keeps no daylight saving (UTC and a fixed offset), and back.
std::string clockText(long long seconds) {
    // gmtime_r applies no time zone, so a caller who wants a local clock adds its offset to the
    // seconds first: 0 gives "1970-01-01 00:00:00", and 3600 gives the same date at 01:00:00. The
    // 19 characters and their terminator fit the buffer.
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Reads the text field by field and insists on six numbers: "2026-12-17 10:00" yields five and
// throws, so a truncated or empty database value cannot pass for a time.
long long clockSeconds(const std::string& text) {
    std::tm tm{};
    if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                    &tm.tm_sec) != 6) {
        throw std::runtime_error("not a time: " + text);
    }
    // std::tm counts years from 1900 and months from 0, so 2026-12 is held as 126 and 11.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm takes the fields as UTC whatever the test process's own zone is, which makes this the
    // inverse of clockText; mktime would shift the result by the local offset.
    return timegm(&tm);
}

// A test creates its database, calls start(), sends datagrams with GatewaySocket and then compares
// the API's answers with SQL on the same tables. Nothing starts the program in SetUp, so a test
// can fill tables beforehand, choose another database server or expect the start to fail.
class DashboardE2e : public testing::Test {
protected:
    // httpExtra lands at the end of the [HTTP] section, so it can carry further keys such as
    // user=. environment goes to the child process; the clock test uses it to set TZ.
    void start(const DbSettings& settings, const std::string& dbname, const std::string& httpExtra = "",
               const std::vector<std::string>& environment = {}) {
        dir.writeConfig(configText(ConfigSettings::forDatabase(settings, dbname)) + "\n[HTTP]\nlisten=127.0.0.1:" +
                        std::to_string(httpPort) + "\n" + httpExtra);
        program.emplace(dir.path(), quellmereBinary(), environment);
        // Throwing ends the whole test. An ASSERT here would return from start() alone and leave
        // the test body running against a program that is not ready.
        if (!program->waitForStdout(kReady)) throw std::runtime_error("the program did not start" + program->describe());
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(httpPort) + path; }

    // GET of an API path, which must answer `status` with JSON.
    json getJson(const std::string& path, long status = 200) const {
        // The status and type checks are EXPECTs, so a wrong one is recorded and the parsed body
        // is still handed back. Callers that want just the status checked, such as for a 404, can
        // ignore the result.
        const testhttp::Reply reply = testhttp::get(url(path));
        EXPECT_EQ(reply.status, status) << path << ": " << reply.body.substr(0, 300) << reply.error;
        // A missing header is compared as an empty string, because at() on an absent key would
        // throw and hide which path was at fault.
        EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
                  "application/json; charset=utf-8")
            << path;
        // With exceptions turned off, a body that is not JSON comes back as a discarded value; the
        // caller's first at() on it then throws. The EXPECTs above have by then recorded the path.
        return json::parse(reply.body, nullptr, false);
    }

    // Uplinks of 40 devices of 4 operators through two gateways, 3 frames
    // each (a device's frames alternate between the gateways), with RSSI
    // values that repeat so that the sort by RSSI has ties; waits until all
    // are stored.
    void feed(const TestDatabase& db) {
        // The function returns void because gtest's ASSERT macros need that; a failed one leaves
        // feed() with the failure recorded.
        GatewaySocket a;
        GatewaySocket b;
        // i % 4 deals the 40 devices out evenly, 10 to each base. Tests rely on the resulting
        // addresses: i = 4 is 26000104, i = 12 is 2600010c, and the second base gets 1e000101 to
        // 1e000125.
        const std::uint32_t bases[] = {0x26000000, 0x1E000000, 0x04000000, 0x14000000};
        std::uint16_t token = 1;
        for (std::uint16_t fcnt = 1; fcnt <= 3; ++fcnt) {
            for (std::uint32_t i = 0; i < 40; ++i) {
                const std::uint32_t addr = bases[i % 4] + 0x100 + i;
                // The parity of i + fcnt sends 20 of a round's 40 frames through each gateway,
                // which makes 60 per gateway over three rounds. Device 0 goes through B, A, B and
                // device 1 through A, B, A.
                const bool viaA = (i + fcnt) % 2 == 0;
                // i % 7 gives seven RSSI values from -60 down to -90, so five or six devices share
                // each one and a sort by RSSI needs its second key.
                const auto datagram = pushData(viaA ? kGatewayA : kGatewayB,
                                               {dataEntry(addr, fcnt, -60 - static_cast<int>(i % 7) * 5)}, token++);
                // Waiting for the answer before the next datagram keeps the frames in order, so a
                // device's frame counters arrive rising.
                const auto reply = (viaA ? a : b).exchange(datagram, 2s);
                ASSERT_TRUE(reply.has_value()) << program->describe();
            }
        }
        // 40 devices times 3 frames are 120 packets. COALESCE turns the NULL that SUM gives for an
        // empty table into 0, so the poll has a number to read from the start.
        const auto stored = pollUntil([&] { return db.scalar("SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog"); },
                                      [](const std::string& s) { return s == "120"; });
        ASSERT_EQ(stored, "120");
        // The history follows within a few seconds.
        const auto heard = pollUntil([&] { return db.scalar("SELECT COALESCE(SUM(uplinks), 0) FROM quellmere_gateway"); },
                                     [](const std::string& s) { return s == "120"; });
        // Tests read both devicelog and the quellmere_ tables, so feed() returns only when both
        // counts have reached 120; comparing earlier would set a finished table against one still
        // being filled.
        ASSERT_EQ(heard, "120");
    }

    // Being the first member, it is taken before the others are built and released after they are
    // destroyed, so it is held for as long as program exists.
    UdpPortLock lock;
    WorkDir dir;
    // Empty until start() fills it, so that the configuration and any prepared rows are in place
    // before the process runs.
    std::optional<ChildProcess> program;
    // Chosen once per test, because the configuration written by start() and the addresses made by
    // url() must name the same port.
    const std::uint16_t httpPort = freeListeningPort();
};

// Numbers that follow from feed() are checked as constants (40 devices, 60 uplinks a gateway), the
// others against SQL on the same tables. The database is new, so whole-table sums can stand for
// today's or the last 48 hours' figures.
TEST_F(DashboardE2e, EveryAnswerAgreesWithTheTables) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    feed(db);

    const json overview = getJson("/api/overview");
    EXPECT_EQ(overview.at("devices"), 40);
    EXPECT_EQ(overview.at("active").at("hour"), 40);
    // In this database no device was known before the test, so the devices new today are the whole
    // quellmere_device table.
    EXPECT_EQ(overview.at("new_today"), asInt(db.scalar("SELECT COUNT(*) FROM quellmere_device")));
    EXPECT_EQ(overview.at("operators"), asInt(db.scalar("SELECT COUNT(DISTINCT network) FROM devicelog")));
    // nlohmann::json reads a list of pairs that each begin with a string as an object, so this is
    // {"up": 2, "quiet": 0} and not an array.
    EXPECT_EQ(overview.at("gateways"), json({{"up", 2}, {"quiet", 0}}));

    // Operators: devices and packets per network as SQL counts them, most devices first.
    const json operators = getJson("/api/operators").at("operators");
    const auto byNetwork = db.rows("SELECT network, COUNT(*), SUM(packet_counter) FROM devicelog GROUP BY network");
    // Equal sizes together with the search below, which must find each SQL network among the
    // answers, show that the API adds no operator and leaves none out.
    ASSERT_EQ(operators.size(), byNetwork.size());
    double shares = 0;
    for (const auto& row : byNetwork) {
        bool found = false;
        for (const json& op : operators) {
            if (op.at("network") != row[0]) continue;
            found = true;
            EXPECT_EQ(op.at("devices"), asInt(row[1])) << row[0];
            EXPECT_EQ(op.at("packets"), asInt(row[2])) << row[0];
            EXPECT_GT(op.at("airtime_seconds_24h").get<double>(), 0) << row[0];
        }
        EXPECT_TRUE(found) << row[0];
    }
    for (std::size_t i = 0; i < operators.size(); ++i) {
        shares += operators[i].at("share").get<double>();
        // Neighbours are compared with "greater or equal" because ties are normal here: feed()
        // gives each of its operators 10 devices.
        if (i > 0) {
            EXPECT_GE(operators[i - 1].at("devices"), operators[i].at("devices"));
        }
    }
    // The shares are floating-point fractions of one whole, and their sum may miss 1 by rounding,
    // hence the tolerance.
    EXPECT_NEAR(shares, 1.0, 1e-9);

    // Traffic: 48 hours ending with the current hour of Quellmere's clock
    // (this process's), the uplinks of each series adding up to the hourly
    // table's.
    for (const std::string by : {"network", "gateway"}) {
        // The hour is taken before the request and once more after it. If the clock passes a full
        // hour in between, the answer may end with either one and both are accepted.
        const std::string hour = datetimeText(hourStart(localNow()));
        const json traffic = getJson("/api/traffic?by=" + by);
        ASSERT_EQ(traffic.at("hours").size(), 48u);
        EXPECT_TRUE(traffic.at("hours").back() == hour ||
                    traffic.at("hours").back() == datetimeText(hourStart(localNow())))
            << traffic.at("hours").back();
        long long sum = 0;
        for (const json& series : traffic.at("series")) {
            // Each series has one count per hour of the window, including hours without uplinks,
            // so its positions line up with the entries of "hours".
            ASSERT_EQ(series.at("uplinks").size(), 48u);
            for (const json& n : series.at("uplinks")) sum += n.get<long long>();
        }
        EXPECT_EQ(sum, asInt(db.scalar("SELECT SUM(uplinks) FROM quellmere_traffic_hour WHERE kind = '" + by + "'")))
            << by;
        EXPECT_EQ(traffic.at("series").size(), by == "gateway" ? 2u : byNetwork.size());
        // The busiest one apart, the rest summed: the same uplinks in all.
        const json top = getJson("/api/traffic?top=1&by=" + by);
        // With top=1 one series stays and the rest are folded into "others". By gateway that is 60
        // uplinks apart and 1 gateway with 60 in the rest; by network, 30 apart and 3 networks
        // with 90.
        ASSERT_EQ(top.at("series").size(), 1u) << by;
        long long busiest = 0;
        long long topSum = 0;
        for (const json& s : traffic.at("series")) {
            long long n = 0;
            for (const json& u : s.at("uplinks")) n += u.get<long long>();
            // The largest total over the full answer's series. Comparing totals instead of names
            // keeps the check independent of which series is picked when several are equally busy,
            // as feed() makes them.
            busiest = std::max(busiest, n);
        }
        for (const json& u : top.at("series")[0].at("uplinks")) topSum += u.get<long long>();
        EXPECT_EQ(topSum, busiest) << by;
        ASSERT_TRUE(top.at("others").is_object()) << top.dump();
        EXPECT_EQ(top.at("others").at("count"), traffic.at("series").size() - 1) << by;
        // topSum already holds the busiest series; adding the folded counts must bring it back to
        // the whole, for example 30 + 90 = 120 by network.
        for (const json& u : top.at("others").at("uplinks")) topSum += u.get<long long>();
        EXPECT_EQ(topSum, sum) << by;
        // When the limit exceeds the number of series there is nothing to fold, and "others" is
        // null instead of an object with a count of 0.
        EXPECT_TRUE(getJson("/api/traffic?top=1000&by=" + by).at("others").is_null()) << by;
    }
    EXPECT_EQ(getJson("/api/traffic?hours=1").at("hours").size(), 1u);

    // Gateways and a gateway's hours.
    const json gateways = getJson("/api/gateways");
    ASSERT_EQ(gateways.at("gateways").size(), 2u);
    for (const json& g : gateways.at("gateways")) {
        const std::string eui = g.at("gateway_eui");
        EXPECT_EQ(g.at("status"), "up");
        EXPECT_EQ(g.at("uplinks"), 60) << eui;
        EXPECT_EQ(g.at("crc_error_ratio"), 0.0);
        const json hours = getJson("/api/gateways/" + eui + "/hours?hours=3");
        // Three counts come back although the gateway was first heard during this test: hours
        // without a row are filled in, and the last entry is the current hour.
        ASSERT_EQ(hours.at("uplinks").size(), 3u);
        EXPECT_EQ(hours.at("uplinks").back(), 60) << eui;
    }
    // The configuration written by start() adds neither a quiet threshold nor a tile address of
    // its own here, so these are the values the answers carry without one.
    EXPECT_EQ(gateways.at("quiet_after_seconds"), 300);
    EXPECT_EQ(gateways.at("tile_url"), "");

    // One device: its row, its first sighting and its days.
    const auto row = db.rows("SELECT device_addr, network, fcnt, packet_counter, rssi, gateway_eui FROM devicelog "
                             "WHERE device_addr = '26000104'")
                         .at(0);
    // Device i = 4 of feed(): three packets, the last with frame counter 3, at an RSSI of -60 - 4
    // * 5 = -80.
    const json device = getJson("/api/devices/26000104");
    EXPECT_EQ(device.at("device").at("network"), row[1]);
    EXPECT_EQ(device.at("device").at("fcnt"), asInt(row[2]));
    EXPECT_EQ(device.at("device").at("packets"), asInt(row[3]));
    EXPECT_EQ(device.at("device").at("rssi"), std::stod(row[4]));
    EXPECT_EQ(device.at("device").at("gateway_eui"), row[5]);
    EXPECT_FALSE(device.at("device").at("first_seen").is_null());
    ASSERT_EQ(device.at("per_day").size(), 1u);
    EXPECT_EQ(device.at("per_day")[0].at("uplinks"), 3);
    // Any case of the hex digits names the device.
    EXPECT_EQ(getJson("/api/devices/2600010C").at("device").at("device_addr"), "2600010c");
}

// Quellmere half a day from its database's clock (a database in another time
// zone, as managed and containerised ones often are): whatever the dashboard
// counts from "now" or "today", and the history's retention, goes by the
// clock that wrote the times, Quellmere's.
TEST_F(DashboardE2e, AProgramHalfADayFromItsDatabaseCountsByItsOwnClock) {
    TestDatabase db("qm_dash_clock");
    // The database's offset from UTC; the program's 13 hours from it, to the
    // side where the program's date is another than the database's for at
    // least an hour yet.
    const long long dbOffset = asInt(db.scalar("SELECT TIMESTAMPDIFF(MINUTE, UTC_TIMESTAMP(), NOW())")) * 60;
    // In the database's morning the program is set 13 hours back, otherwise 13 hours ahead. At
    // 09:00 that gives 20:00 of the day before, at 15:00 it gives 04:00 of the next day. At the
    // edges, 11:59 becomes 22:59 and 12:00 becomes 01:00, so the dates differ with time to spare.
    const bool dbMorning = asInt(db.scalar("SELECT HOUR(NOW())")) < 12;
    const long long offset = dbOffset + (dbMorning ? -13 : 13) * 3600;
    // A TZ offset cannot express arbitrary shifts, so the test stops here when the sum reaches a
    // whole day; a database at UTC+11 in its afternoon would give exactly 24 hours.
    ASSERT_LT(std::llabs(offset), 24 * 3600);
    char zone[32];
    // The sign in a POSIX TZ is what must be added to local time to reach UTC, the reverse of the
    // usual notation: 13 hours ahead of UTC is QMT-13:00. A database at UTC+5:30 in its morning
    // gives an offset of -7:30 and so QMT+7:30.
    std::snprintf(zone, sizeof zone, "TZ=QMT%c%lld:%02lld", offset > 0 ? '-' : '+', std::llabs(offset) / 3600,
                  std::llabs(offset) / 60 % 60);
    // Seconds on the program's wall clock, not a true Unix time: the offset is already added, so
    // clockText can print it and clockSeconds can be compared with it without any zone.
    const auto programNow = [offset] { return static_cast<long long>(std::time(nullptr)) + offset; };
    const long long now = programNow();
    // Cutting off the remainder gives the program's midnight, and on the next line the start of
    // its hour, because the count already includes the offset.
    const long long today = now - now % 86400;
    const long long hour = now - now % 3600;
    {
        DbConnection conn = db.connect();
        // The program has not run yet, so its tables are created here first; the rows below could
        // not be inserted otherwise.
        ASSERT_TRUE(ensureOwnTables(conn.get()));
        // History just past and just within its retention (30 days of hours,
        // 30 of device days) by the program's hour and day.
        const long long hourKept = hour - 30 * 86400;
        const long long dayKept = today - 30 * 86400;
        // Two hours either side leave room for the hour to turn while the test runs, yet stay well
        // inside the 13-hour shift. With a cutoff taken from the database's clock, "clock-past"
        // would survive when the program is ahead, and "clock-within" would be deleted when it is
        // behind.
        for (const auto& [at, name] : {std::pair{hourKept - 2 * 3600, "clock-past"}, {hourKept + 2 * 3600, "clock-within"}}) {
            conn.exec("INSERT INTO quellmere_traffic_hour (hour, kind, name, writer, uplinks, airtime, rssi_count, "
                      "rssi_sum, snr_count, snr_sum, new_devices) VALUES ('" + clockText(at) + "', 'network', '" +
                      name + "', 1, 1, 0, 0, 0, 0, 0, 0)");
        }
        // Days are compared whole: the day exactly 30 days back is still kept, the one before it
        // is past. substr(0, 10) cuts the text down to its "YYYY-MM-DD" part.
        conn.exec("INSERT INTO quellmere_device_day (device_addr, day, uplinks) VALUES ('ffff0001', '" +
                  clockText(dayKept - 86400).substr(0, 10) + "', 1), ('ffff0002', '" + clockText(dayKept).substr(0, 10) +
                  "', 1)");
        // Two devices first heard either side of the program's midnight.
        conn.exec("INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) VALUES ('ffff0001', 1000001, '" +
                  clockText(today - 1) + "'), ('ffff0002', 1000002, '" + clockText(today) + "')");
    }
    // The program starts only after the old rows are committed to the tables, because the
    // retention's first round at start is what should find them.
    start(db.settings(), db.name(), "", {zone});
    GatewaySocket gateway;
    std::uint16_t token = 1;
    // Two frames from three devices through one gateway make the 6 uplinks that the sums below
    // expect.
    for (std::uint16_t fcnt = 1; fcnt <= 2; ++fcnt) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            ASSERT_TRUE(gateway.exchange(pushData(kGatewayA, {dataEntry(0x26000A00 + i, fcnt, -70)}, token++), 2s).has_value())
                << program->describe();
        }
    }
    ASSERT_EQ(pollUntil([&] { return db.scalar("SELECT COALESCE(SUM(uplinks), 0) FROM quellmere_gateway"); },
                        [](const std::string& n) { return n == "6"; }),
              "6");
    const long long written =
        clockSeconds(db.scalar("SELECT DATE_FORMAT(MAX(datetime), '%Y-%m-%d %H:%i:%s') FROM devicelog"));
    // Everything after this rests on the program having taken the TZ it was given, so a mismatch
    // ends the test here. On the database's clock the stamps would be 13 hours, or 46800 seconds,
    // away.
    ASSERT_LE(std::llabs(written - programNow()), 60) << "the program does not keep the time the test gave it";
    const auto recent = [](const json& ago) {
        // The type is tested first because get() on a null would throw. The lower bound matters as
        // much as the upper one: a mixture of the two clocks shows as an age of 46800 seconds in
        // one direction and as a negative age in the other.
        return ago.is_number_integer() && ago.get<long long>() >= 0 && ago.get<long long>() <= 120;
    };
    // Integer division by 3600 and multiplication back cuts the time down to the full hour.
    const auto hourText = [&] { return clockText(programNow() / 3600 * 3600); };
    const auto sum = [](const json& counts) {
        long long n = 0;
        for (const json& c : counts) n += c.get<long long>();
        return n;
    };

    // Three devices first heard now and one at the program's midnight; the
    // gateway heard a moment ago.
    const json overview = getJson("/api/overview");
    // Three devices from the feed and ffff0002, stamped exactly at the program's midnight.
    // ffff0001, one second earlier, belongs to the day before and is not counted.
    EXPECT_EQ(overview.at("new_today"), 4);
    EXPECT_EQ(overview.at("gateways"), json({{"up", 1}, {"quiet", 0}}));

    // The windows end with the program's current hour, which holds every
    // uplink.
    for (const std::string by : {"network", "gateway"}) {
        // Taken before and after the request, so that an hour turning in between leaves two
        // acceptable answers.
        const std::string before = hourText();
        const json traffic = getJson("/api/traffic?hours=2&by=" + by);
        const std::string after = hourText();
        ASSERT_EQ(traffic.at("hours").size(), 2u);
        EXPECT_TRUE(traffic.at("hours").back() == before || traffic.at("hours").back() == after)
            << by << ": " << traffic.at("hours").dump() << ", the program's hour " << before;
        long long uplinks = 0;
        for (const json& series : traffic.at("series")) uplinks += sum(series.at("uplinks"));
        // The rows inserted as history lie about 30 days back, outside this two-hour window, so
        // the sum is the feed's 6 uplinks alone.
        EXPECT_EQ(uplinks, 6) << by;
    }
    EXPECT_EQ(sum(getJson(std::string("/api/gateways/") + kGatewayAText + "/hours?hours=2").at("uplinks")), 6);
    const json operators = getJson("/api/operators").at("operators");
    ASSERT_EQ(operators.size(), 1u);
    EXPECT_GT(operators[0].at("airtime_seconds_24h").get<double>(), 0);
    EXPECT_TRUE(recent(operators[0].at("last_heard_seconds_ago"))) << operators.dump();

    // Ages are a moment, the gateway up.
    const json gateways = getJson("/api/gateways").at("gateways");
    ASSERT_EQ(gateways.size(), 1u);
    EXPECT_EQ(gateways[0].at("status"), "up");
    EXPECT_TRUE(recent(gateways[0].at("last_seen_seconds_ago"))) << gateways.dump();
    EXPECT_TRUE(recent(getJson("/api/devices/26000a00").at("device").at("last_heard_seconds_ago")));
    for (const json& device : getJson("/api/devices").at("devices")) {
        EXPECT_TRUE(recent(device.at("last_heard_seconds_ago"))) << device.dump();
    }

    // The retention's first round, at start, takes what is past it only.
    const std::string past = pollUntil(
        [&] {
            // The two counts are added so that one poll waits for both deletions; the sum is 0
            // only when the hour row and the day row are gone.
            return db.scalar("SELECT (SELECT COUNT(*) FROM quellmere_traffic_hour WHERE name = 'clock-past') + "
                             "(SELECT COUNT(*) FROM quellmere_device_day WHERE device_addr = 'ffff0001')");
        },
        [](const std::string& n) { return n == "0"; });
    EXPECT_EQ(past, "0");
    // Checked after the expired rows have gone, since until then a surviving row would say nothing
    // about whether the retention had run.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_traffic_hour WHERE name = 'clock-within'"), "1");
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM quellmere_device_day WHERE device_addr = 'ffff0002'"), "1");

    // The journal's position is stamped by the same clock.
    const long long updated =
        clockSeconds(db.scalar("SELECT DATE_FORMAT(MAX(updated), '%Y-%m-%d %H:%i:%s') FROM quellmere_journal"));
    EXPECT_LE(std::llabs(updated - programNow()), 120);
}

// Every sort and order, paged 7 at a time, lists every device once in the
// order SQL gives; the filters narrow the list to what SQL counts.
TEST_F(DashboardE2e, DevicePagesCoverTheListOnceInOrderAndFiltersNarrowIt) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    feed(db);
    // Maps the API's sort names to the devicelog columns that the expected order is read from.
    const std::map<std::string, std::string> keys{
        {"last_heard", "datetime"}, {"packets", "packet_counter"}, {"rssi", "rssi"}};
    for (const auto& [sort, column] : keys) {
        for (const std::string order : {"asc", "desc"}) {
            std::vector<std::string> expected;
            // device_addr as second key, in the same direction as the first, settles ties. The
            // RSSI values of feed() repeat, so without it neither SQL nor the pages would have one
            // definite order.
            for (const auto& r : db.rows("SELECT device_addr FROM devicelog ORDER BY " + column + " " + order +
                                         ", device_addr " + order)) {
                expected.push_back(r[0]);
            }
            std::vector<std::string> listed;
            std::string cursor;
            // 40 devices at 7 a page need 6 pages. The bound of 20 ends the loop if the cursor
            // stops advancing, and the repeated devices then make the comparison below fail.
            for (int page = 0; page < 20; ++page) {
                const json answer = getJson("/api/devices?limit=7&sort=" + sort + "&order=" + order +
                                            (cursor.empty() ? "" : "&cursor=" + cursor));
                ASSERT_LE(answer.at("devices").size(), 7u);
                for (const json& d : answer.at("devices")) listed.push_back(d.at("device_addr"));
                if (answer.at("next").is_null()) break;
                cursor = answer.at("next");
            }
            // Comparing the whole sequence catches a device skipped at a page boundary, one listed
            // twice and one out of order.
            EXPECT_EQ(listed, expected) << sort << " " << order;
        }
    }
    // The callers pass limit=200, above the 40 devices stored, so a single page holds the full
    // result and its size is the count.
    const auto count = [&](const std::string& path) { return static_cast<long long>(getJson(path).at("devices").size()); };
    EXPECT_EQ(count("/api/devices?limit=200&prefix=26"),
              asInt(db.scalar("SELECT COUNT(*) FROM devicelog WHERE device_addr LIKE '26%'")));
    // The devices i = 1, 5, ..., 37 of feed(), ten in all. The prefix is given in upper case, the
    // addresses are stored in lower case.
    EXPECT_EQ(count("/api/devices?limit=200&prefix=1E0001"), 10);
    EXPECT_EQ(count("/api/devices?limit=200&prefix=2600010c"), 1);
    EXPECT_EQ(count("/api/devices?limit=200&network=Orange"),
              asInt(db.scalar("SELECT COUNT(*) FROM devicelog WHERE network = 'Orange'")));
    EXPECT_EQ(count(std::string("/api/devices?limit=200&gateway=") + kGatewayBText),
              asInt(db.scalar(std::string("SELECT COUNT(*) FROM devicelog WHERE gateway_eui = '") + kGatewayBText + "'")));
    // Filters combine with AND: devices under 26 exist and so do Orange's, but none is both.
    EXPECT_EQ(count("/api/devices?limit=200&prefix=26&network=Orange"), 0);
    EXPECT_EQ(count("/api/devices?limit=200&network=No%20Such%20Operator"), 0);
}

// The gateway list in pages: 30 gateways (the two of the feed and 28 that
// only pull, heard within the same few seconds, so that last_seen ties),
// paged 4 at a time in each sort and order, lists each once in the order SQL
// gives; the prefix narrows it to what SQL finds; one gateway by its EUI.
TEST_F(DashboardE2e, GatewayPagesCoverTheListOnceInOrderAndThePrefixNarrowsIt) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    feed(db);
    GatewaySocket socket;
    for (std::uint8_t i = 0; i < 28; ++i) {
        // The first 14 gateways get 51 in the sixth byte and the other 14 get 62, so that a prefix
        // can pick out one half; the last byte numbers them.
        const Eui eui{0xB8, 0x27, 0xEB, 0xFF, 0xFE, static_cast<std::uint8_t>(i < 14 ? 0x51 : 0x62), 0x00, i};
        ASSERT_TRUE(socket.exchange(pullData(eui, i), 2s).has_value()) << program->describe();
        // A pause after each seventh gateway moves last_seen on by at least a second. The list
        // then has groups that tie within themselves and differ from each other, and the sort has
        // to handle both.
        if (i % 7 == 6) std::this_thread::sleep_for(1100ms);
    }
    const auto known = pollUntil([&] { return db.scalar("SELECT COUNT(*) FROM quellmere_gateway"); },
                                 [](const std::string& n) { return n == "30"; });
    ASSERT_EQ(known, "30");

    const std::map<std::string, std::string> columns{{"last_seen", "last_seen"}, {"gateway_eui", "gateway_eui"}};
    for (const auto& [sort, column] : columns) {
        for (const std::string order : {"asc", "desc"}) {
            // The empty prefix stands for the unfiltered list, both in the request and in SQL,
            // where the pattern becomes '%'. The other is in upper case on purpose and matches 14
            // gateways.
            for (const std::string prefix : {"", "B827EBFFFE51"}) {
                std::vector<std::string> expected;
                for (const auto& r : db.rows("SELECT gateway_eui FROM quellmere_gateway WHERE gateway_eui LIKE '" +
                                             prefix + "%' ORDER BY " + column + " " + order + ", gateway_eui " +
                                             order)) {
                    expected.push_back(r[0]);
                }
                std::vector<std::string> listed;
                std::string cursor;
                // 30 gateways at 4 a page need 8 pages; the bound keeps a cursor that does not
                // advance from looping without end.
                for (int page = 0; page < 20; ++page) {
                    const json answer = getJson("/api/gateways?limit=4&sort=" + sort + "&order=" + order +
                                                "&prefix=" + prefix + (cursor.empty() ? "" : "&cursor=" + cursor));
                    ASSERT_LE(answer.at("gateways").size(), 4u);
                    EXPECT_EQ(answer.at("quiet_after_seconds"), 300);
                    for (const json& g : answer.at("gateways")) listed.push_back(g.at("gateway_eui"));
                    if (answer.at("next").is_null()) break;
                    cursor = answer.at("next");
                }
                EXPECT_EQ(listed, expected) << sort << " " << order << " " << prefix;
            }
        }
    }
    EXPECT_EQ(getJson("/api/gateways?prefix=b827ebfffe51").at("gateways").size(), 14u);
    // All 16 digits of an EUI are accepted as a prefix too; this is i = 13, the last gateway of
    // the first half.
    EXPECT_EQ(getJson("/api/gateways?prefix=b827ebfffe51000d").at("gateways").size(), 1u);
    EXPECT_EQ(getJson("/api/gateways?prefix=0123").at("gateways").size(), 0u);

    // One gateway, with the fields of the list.
    const json one = getJson(std::string("/api/gateways/") + kGatewayAText);
    const json& g = one.at("gateway");
    EXPECT_EQ(g.at("gateway_eui"), kGatewayAText);
    EXPECT_EQ(g.at("status"), "up");
    EXPECT_EQ(g.at("uplinks"), 60);
    const json inList = getJson(std::string("/api/gateways?limit=1&prefix=") + kGatewayAText).at("gateways").at(0);
    for (const auto& [key, value] : inList.items()) {
        // The age in seconds may grow between the two requests, so it is left out; the other
        // fields must be equal in both answers.
        if (key != "last_seen_seconds_ago") {
            EXPECT_EQ(g.at(key), value) << key;
        }
    }
    EXPECT_EQ(getJson("/api/gateways/B827EBFFFE00000A").at("gateway").at("gateway_eui"), kGatewayAText);
    // The answer itself is not needed: getJson checks the status and that the error is typed as
    // JSON.
    getJson("/api/gateways/0000000000000001", 404);
}

// Bad parameters get 400 and a message, SQL metacharacters match nothing and
// harm nothing, unknown things 404: never a 500.
TEST_F(DashboardE2e, BadParametersAnswer400AndMetacharactersMatchNothing) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    feed(db);
    // A genuine cursor, taken from a list sorted by packets. Used below without that sort, it must
    // be refused, since its position has no meaning in another order.
    const std::string otherSortCursor = getJson("/api/devices?limit=1&sort=packets").at("next");
    // Many cases sit one step outside a limit: limit=201, hours=721, a prefix of nine digits, a
    // cursor time of 13 digits instead of 14, or one with month 13. The network= cases expect 200,
    // because any text is a valid name there; it just belongs to no operator.
    const std::vector<std::pair<std::string, long>> cases{
        {"/api/devices?limit=0", 400},
        {"/api/devices?limit=201", 400},
        {"/api/devices?limit=99999999999999999999", 400},
        {"/api/devices?limit=-1", 400},
        {"/api/devices?limit=1.5", 400},
        {"/api/devices?limit=abc", 400},
        {"/api/devices?limit=", 400},
        {"/api/devices?prefix=26'--", 400},
        {"/api/devices?prefix=123456789", 400},
        {"/api/devices?prefix=%00", 400},
        {"/api/devices?gateway=b827ebfffe00000", 400},
        {"/api/devices?gateway=b827ebfffe00000a'", 400},
        {"/api/devices?sort=device_addr", 400},
        {"/api/devices?sort=rssi;DROP%20TABLE%20devicelog", 400},
        {"/api/devices?order=up", 400},
        {"/api/devices?cursor=x", 400},
        {"/api/devices?cursor=l_2026121710000_1", 400},
        {"/api/devices?cursor=l_20261217100000_1%20OR%201=1", 400},
        {"/api/devices?cursor=r_1e9_1", 400},
        {"/api/devices?cursor=" + otherSortCursor, 400},
        {"/api/traffic?hours=0", 400},
        {"/api/traffic?hours=721", 400},
        {"/api/traffic?hours=two", 400},
        {"/api/traffic?by=device", 400},
        {"/api/traffic?top=0", 400},
        {"/api/traffic?top=1001", 400},
        {"/api/traffic?top=eight", 400},
        {"/api/devices/2600010", 400},
        {"/api/devices/2600010g", 400},
        {"/api/devices/26000104'", 400},
        {"/api/devices/ffffffff", 404},
        {"/api/gateways?limit=0", 400},
        {"/api/gateways?limit=1001", 400},
        {"/api/gateways?sort=uplinks", 400},
        {"/api/gateways?order=up", 400},
        {"/api/gateways?prefix=b827ebfffe000000a", 400},
        {"/api/gateways?prefix=b8'", 400},
        {"/api/gateways?prefix=%25", 400},
        {"/api/gateways?cursor=x", 400},
        {"/api/gateways?cursor=e_b827ebfffe00000a", 400},
        {"/api/gateways?sort=gateway_eui&cursor=s_20261217100000_b827ebfffe00000a", 400},
        {"/api/gateways?cursor=s_20261317100000_b827ebfffe00000a", 400},
        {"/api/gateways?cursor=s_20261217100000_b827ebfffe00000a'", 400},
        {"/api/gateways?sort=gateway_eui&cursor=e_B827EBFFFE00000A", 400},
        {"/api/gateways/zz", 400},
        {"/api/gateways/zz/hours", 400},
        {"/api/gateways/b827ebfffe00000a/hours?hours=0", 400},
        {"/api/gateways/0000000000000000/hours", 404},
        {"/api/gateways/b827ebfffe00000a/days", 404},
        {"/api/live?gateway=nothex", 400},
        {"/api/nothing", 404},
        {"/api/devices?network=%27%20OR%20%271%27=%271", 200},
        {"/api/devices?network=%5C%27%3B%20DELETE%20FROM%20devicelog%3B%20--", 200},
        {"/api/devices?network=%22%25_%5C", 200},
        {"/api/devices?network=%F0%9F%93%A1%FF", 200},
        {"/api/devices?unknown=1&limit=3", 200},
    };
    for (const auto& [path, status] : cases) {
        const json answer = getJson(path, status);
        if (status != 200) {
            // at() and contains() below need an object, so another kind of answer ends the test
            // here with the path named.
            ASSERT_TRUE(answer.is_object()) << path;
            EXPECT_TRUE(answer.contains("error") && answer.at("error").is_string() &&
                        !answer.at("error").get<std::string>().empty())
                << path << ": " << answer.dump().substr(0, 300);
        } else if (path.find("network=") != std::string::npos) {
            // An empty list shows that quotes, percent signs and backslashes were compared as
            // plain characters. Taken as SQL, the OR condition would be true for each row and
            // would list devices.
            EXPECT_EQ(answer.at("devices").size(), 0u) << path;
        }
    }
    // All 40 rows of feed() are still there, so none of the statements hidden in the parameters
    // was carried out.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devicelog"), "40");
    EXPECT_EQ(getJson("/api/devices?limit=200").at("devices").size(), 40u);
    // The path exists but answers to reading; another method is told so with 405 and not with 404.
    EXPECT_EQ(testhttp::request("POST", url("/api/overview")).status, 405);
}

// A database that stops answering: the API answers 503 within its budget,
// gateways are still answered and their uplinks kept; the API recovers. The
// whole-table answers (overview, operators) are kept for a while and given
// again meanwhile.
TEST_F(DashboardE2e, AFrozenDatabaseAnswers503WithinTheBudget) {
    // A server of this test's own, because freezing one that is shared would stall others. db is
    // declared after it and is therefore destroyed first, while the server object still exists.
    PrivateMariaDb server;
    server.start();
    TestDatabase db(server.settings(), uniqueName("qm_dash_frozen"));
    start(server.settings(), db.name());
    getJson("/api/overview");  // a connection in the pool
    server.freeze();
    GatewaySocket gateway;
    for (const std::string path :
         {"/api/overview", "/api/operators", "/api/gateways", "/api/traffic", "/api/devices/26000001"}) {
        // The steady clock is used because a wall clock set during the wait would falsify the
        // duration.
        const auto begun = std::chrono::steady_clock::now();
        const json answer = getJson(path, 503);
        const auto took = std::chrono::steady_clock::now() - begun;
        EXPECT_LT(took, 5s) << path;
        EXPECT_TRUE(answer.contains("error")) << path;
        // The same uplink is sent in each round while the database hangs. The short limit of one
        // second shows that receiving datagrams does not wait for the API's blocked queries.
        const auto reply = gateway.exchange(pushData(kGatewayA, {dataEntry(0x26000001, 1, -70)}), 1s);
        EXPECT_TRUE(reply.has_value()) << "a gateway went unanswered while " << path << " waited";
    }
    server.resume();
    // Until the database is back the answers may be errors, so the body is parsed without
    // exceptions and the shape is tested before the size. One device is expected because the five
    // uplinks share one address; it can only come from what was kept during the freeze.
    const json back = pollUntil(
        [&] { return json::parse(testhttp::get(url("/api/devices")).body, nullptr, false); },
        [](const json& j) { return j.is_object() && j.contains("devices") && j.at("devices").size() == 1; }, 60s);
    ASSERT_TRUE(back.contains("devices")) << back.dump();
    EXPECT_EQ(back.at("devices").size(), 1u) << back.dump();
}

TEST_F(DashboardE2e, ServesThePageWithTypesAndCacheHeaders) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    const testhttp::Reply index = testhttp::get(url("/"));
    ASSERT_EQ(index.status, 200);
    EXPECT_EQ(index.headers.at("content-type"), "text/html; charset=utf-8");
    // The served page is compared with the file in the source tree, so the copy built into the
    // program must match it byte for byte.
    EXPECT_EQ(index.body, readFile(std::string(QUELLMERE_SOURCE_DIR) + "/web/index.html"));
    EXPECT_EQ(index.headers.at("cache-control"), "no-cache");
    const std::string etag = index.headers.at("etag");
    // "/" and "/index.html" are the same file with the same ETag. no-cache lets a browser store
    // the page but makes it ask again, and a matching tag is answered 304 without a body.
    const testhttp::Reply again = testhttp::request("GET", url("/index.html"), 10s, {"If-None-Match: " + etag});
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
    // A tag that does not match must bring the full page again; otherwise a browser would keep an
    // outdated one.
    EXPECT_EQ(testhttp::request("GET", url("/"), 10s, {"If-None-Match: \"0000\""}).status, 200);

    const testhttp::Reply script = testhttp::get(url("/js/main.js"));
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers.at("content-type"), "text/javascript; charset=utf-8");
    const testhttp::Reply leaflet = testhttp::get(url("/vendor/leaflet/leaflet.css"));
    EXPECT_EQ(leaflet.status, 200);
    EXPECT_EQ(leaflet.headers.at("content-type"), "text/css; charset=utf-8");
    // The vendored library may be reused for a day (86400 seconds) without asking, unlike the page
    // itself, which is checked on each load.
    EXPECT_EQ(leaflet.headers.at("cache-control"), "public, max-age=86400");
    // An unknown name, a directory, a path that climbs out of the web root and a project file that
    // is not part of the page get the same 404.
    for (const std::string path : {"/nothing.js", "/js/", "/../CMakeLists.txt", "/package.json"}) {
        EXPECT_EQ(testhttp::get(url(path)).status, 404) << path;
    }
    // The routes of before still win over the page's catch-all.
    EXPECT_EQ(testhttp::get(url("/health")).status, 200);
    EXPECT_EQ(testhttp::get(url("/metrics")).status, 200);
}

// /api/live: a stored uplink arrives within a second, on the streams whose
// filter it matches only.
TEST_F(DashboardE2e, LiveStreamsCarryStoredUplinksWithinASecondFiltered) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    const auto open = [&](const std::string& query) {
        auto connection = std::make_unique<testhttp::RawConnection>("127.0.0.1", httpPort);
        // HTTP/1.0: the events come as they are, not in chunks whose sizes
        // would stand between them.
        connection->send("GET /api/live" + query + " HTTP/1.0\r\nHost: x\r\n\r\n");
        // Reading the response head here also takes it out of the connection, so later reads begin
        // with the stream's events.
        const std::string head = connection->receiveAll(500ms);
        EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
        EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
        return connection;
    };
    // The three streams are opened before the first uplink is sent, so that each has the chance to
    // carry it and its absence means the filter held it back.
    auto all = open("");
    auto viaB = open(std::string("?gateway=") + kGatewayBText);
    auto orange = open("?network=Orange");

    GatewaySocket a;
    ASSERT_TRUE(a.exchange(pushData(kGatewayA, {dataEntry(0x26000777, 5, -71)}), 1s).has_value());
    const std::string first = all->receiveAll(1000ms);
    EXPECT_NE(first.find("event: uplink"), std::string::npos) << first;
    const auto dataAt = first.find("data: ");
    ASSERT_NE(dataAt, std::string::npos) << first;
    // The JSON runs from behind "data: ", which is 6 characters long, to the end of that line; the
    // length subtracts the same start.
    const json event = json::parse(first.substr(dataAt + 6, first.find('\n', dataAt) - dataAt - 6));
    EXPECT_EQ(event.at("device_addr"), "26000777");
    EXPECT_EQ(event.at("network"), "The Things Network");
    EXPECT_EQ(event.at("gateway_eui"), kGatewayAText);
    EXPECT_EQ(event.at("fcnt"), 5);
    EXPECT_EQ(event.at("rssi"), -71.0);
    EXPECT_TRUE(event.at("frequency_mhz").is_number());
    // Queried without polling: an event reports an uplink that is stored, so the row must already
    // be there when the event arrives.
    EXPECT_EQ(db.scalar("SELECT COUNT(*) FROM devicelog WHERE device_addr = '26000777'"), "1");

    GatewaySocket b;
    ASSERT_TRUE(b.exchange(pushData(kGatewayB, {dataEntry(0x1E000777, 9, -80)}), 1s).has_value());
    const std::string fromB = viaB->receiveAll(1000ms);
    // Exactly one: the uplink sent earlier came through gateway A and must not have reached this
    // stream. The Orange stream below is checked in the same way by network.
    EXPECT_EQ(countOccurrences(fromB, "event: uplink"), 1u) << fromB;
    EXPECT_NE(fromB.find("1e000777"), std::string::npos) << fromB;
    const std::string toOrange = orange->receiveAll(300ms);
    EXPECT_EQ(countOccurrences(toOrange, "event: uplink"), 1u) << toOrange;
    EXPECT_NE(toOrange.find("1e000777"), std::string::npos) << toOrange;
    // The unfiltered stream gets the second uplink as well; the first was consumed by the read
    // above.
    EXPECT_EQ(countOccurrences(all->receiveAll(300ms), "event: uplink"), 1u);

    // A stream without uplinks for longer than the server's idle timeout
    // (10 s) is kept open by its keep-alive comments.
    const std::string idle = all->receiveAll(12s);
    EXPECT_GE(countOccurrences(idle, ": keep-alive"), 2u) << idle;
    // The stream must still deliver after the long pause, not merely be open.
    ASSERT_TRUE(a.exchange(pushData(kGatewayA, {dataEntry(0x26000778, 1, -71)}), 1s).has_value());
    const std::string later = all->receiveAll(1000ms);
    EXPECT_NE(later.find("26000778"), std::string::npos) << later;

    // The program stops at once with streams open.
    program->stop();
    // Three streams are still connected at this point, and none of them may hold up the exit.
    EXPECT_FALSE(program->running());
}

// A live client that stops reading never holds up storing: every uplink is
// stored, and the client, once it reads again, gets every uplink either as
// an event or in the count of an `event: dropped`.
TEST_F(DashboardE2e, ALiveClientThatDoesNotReadLosesEventsNotUplinks) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    // After the response head this connection is left unread while the uplinks are sent, so its
    // events pile up between the program and the client.
    testhttp::RawConnection stalled("127.0.0.1", httpPort);
    stalled.send("GET /api/live HTTP/1.0\r\nHost: x\r\n\r\n");  // unchunked, as above
    const std::string head = stalled.receiveAll(500ms);
    ASSERT_NE(head.find("200 OK"), std::string::npos) << head;

    constexpr int kUplinks = 20000;
    GatewaySocket gateway;
    // n advances in the inner loop: 400 datagrams of 50 entries. n % 200 picks the device and n /
    // 200 + 1 its frame counter, so n = 0 to 199 is frame 1 of 200 devices and n = 19999 is frame
    // 100 of the last one. The token, n after filling, stays within 16 bits.
    for (int n = 0; n < kUplinks;) {
        std::vector<RxpkEntry> entries;
        for (; entries.size() < 50; ++n) {
            entries.push_back(dataEntry(0x26200000 + static_cast<std::uint32_t>(n % 200),
                                        static_cast<std::uint16_t>(n / 200 + 1), -70));
        }
        ASSERT_TRUE(gateway.exchange(pushData(kGatewayA, entries, static_cast<std::uint16_t>(n)), 2s).has_value());
    }
    // Storing has to complete while the client is still not reading, which is why this wait comes
    // before the first read below.
    const auto stored = pollUntil([&] { return db.scalar("SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog"); },
                                  [](const std::string& s) { return s == std::to_string(kUplinks); }, 60s);
    ASSERT_EQ(stored, std::to_string(kUplinks));

    std::string text;
    for (int i = 0; i < 20; ++i) {
        text += stalled.receiveAll(500ms);
        // A keep-alive at the very end of the text, after events have been seen, marks the backlog
        // as sent. Stopping earlier would leave events uncounted in the sum below.
        if (countOccurrences(text, "event: uplink") > 0 && text.ends_with(": keep-alive\n\n")) break;
    }
    std::size_t dropped = 0;
    // Drops can be reported more than once, so the counts are added up. The 8 skipped characters
    // are "count": with its quotes and colon, and std::stoul stops at the first character that is
    // not a digit.
    for (std::size_t at = text.find("event: dropped"); at != std::string::npos; at = text.find("event: dropped", at + 1)) {
        const std::size_t count = text.find("\"count\":", at);
        ASSERT_NE(count, std::string::npos);
        dropped += std::stoul(text.substr(count + 8));
    }
    const std::size_t delivered = countOccurrences(text, "event: uplink");
    // Guards the purpose of the test: with nothing dropped, the sum below would hold without the
    // overflow having been exercised.
    EXPECT_GT(dropped, 0u) << "the client's buffers held every event: send more";
    EXPECT_EQ(delivered + dropped, static_cast<std::size_t>(kUplinks)) << delivered << " delivered, " << dropped
                                                                       << " dropped";
}

// /api/live streams are capped per client address (16): one more from the
// same address is answered 503 with the reason, while another address opens
// its stream and the rest of the API answers.
TEST_F(DashboardE2e, LiveStreamsAreCappedPerClientAddress) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name());
    const auto open = [&](const std::string& source, std::string& head) {
        // The third argument is the address the client connects from. Several loopback addresses
        // let one machine appear as different clients.
        auto connection = std::make_unique<testhttp::RawConnection>("127.0.0.1", httpPort, source);
        connection->send("GET /api/live HTTP/1.1\r\nHost: x\r\n\r\n");
        head = connection->receiveAll(300ms);
        return connection;
    };
    // Holds the connections open: a stream counts towards the cap while it is connected, and a
    // destroyed connection would no longer occupy its place.
    std::vector<std::unique_ptr<testhttp::RawConnection>> streams;
    std::string head;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(open("127.0.0.2", head));
        ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << i << ": " << head;
    }
    const auto refused = open("127.0.0.2", head);
    // The refusal comes as a normal HTTP answer on the new connection, and its text states both
    // the number open and the limit.
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503")) << head;
    EXPECT_NE(head.find("16 streams from your address are open (at most 16 from one address)"), std::string::npos)
        << head;
    const auto other = open("127.0.0.3", head);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    // The cap concerns streams alone: an ordinary request from the address that has used up its 16
    // is still answered.
    EXPECT_EQ(testhttp::get(url("/api/overview"), 10s, "127.0.0.2").status, 200);
}

// Covers the page, the API, the live stream and the monitoring paths, so that a route added
// outside the common check would show. The hash is configured in upper-case hex digits and must
// match all the same.
TEST_F(DashboardE2e, BasicAuthenticationGuardsEveryPath) {
    TestDatabase db("qm_dash");
    start(db.settings(), db.name(),
          "user=admin\npassword_sha256=2BB80D537B1DA3E38BD30361AA855686BDE0EACD7162FEF6A25FE97BF527A25B\n");
    for (const std::string path : {"/", "/api/overview", "/api/live", "/metrics", "/health"}) {
        const testhttp::Reply none = testhttp::get(url(path));
        EXPECT_EQ(none.status, 401) << path;
        // A 401 has to carry this header, which is what makes a browser ask for a name and
        // password.
        EXPECT_EQ(none.headers.count("www-authenticate"), 1u) << path;
        EXPECT_EQ(testhttp::request("GET", url(path), 10s, {"Authorization: Basic YWRtaW46d3Jvbmc="}).status, 401)
            << path;
    }
    EXPECT_EQ(testhttp::request("GET", url("/api/overview"), 10s, {"Authorization: Basic YWRtaW46c2VjcmV0"}).status,
              200);
    EXPECT_EQ(testhttp::request("GET", url("/"), 10s, {"Authorization: Basic YWRtaW46c2VjcmV0"}).status, 200);
}

// Writes the configuration itself instead of calling start(), which would throw when the ready
// line does not appear; here the exit is the expected result.
TEST_F(DashboardE2e, AUserWithoutAPasswordHashIsRefusedAtStart) {
    TestDatabase db("qm_dash");
    dir.writeConfig(configText(ConfigSettings::forDatabase(db.settings(), db.name())) + "\n[HTTP]\nlisten=127.0.0.1:" +
                    std::to_string(httpPort) + "\nuser=admin\npassword_sha256=secret\n");
    ChildProcess child(dir.path());
    // Exit code 1, and below the name of the offending key in the output, so that an operator can
    // see which setting to correct.
    EXPECT_EQ(child.waitForExit(), 1) << child.describe();
    EXPECT_NE(child.describe().find("password_sha256"), std::string::npos) << child.describe();
}

}  // namespace
