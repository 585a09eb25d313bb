// quellmere-bench-history: fills devicelog and Quellmere's own tables with
// what a month of traffic leaves in them, for the history's query timings and
// its size on disk: N devices and G gateways, R uplinks per second, D days
// ending now. Rows are inserted in the order the writer first inserts them
// (later uplinks only update rows in place, their columns being of fixed
// size), so that the pages fill as the program's would:
//   devicelog        the N devices in device order (as the bench's pre-fill),
//                    each with its latest uplink within the last N / R seconds
//   quellmere_device in order of first appearance, 1,000 rows a statement
//   device days      each device on every day from its first, day by day in
//                    order of first uplink that day, 1,000 rows a statement
//                    sorted by key (the writer's order); or all in key order
//                    (--device-day-order sorted, much faster on big tables)
//   traffic, data rates, frequencies per hour and per day: uplinks drawn at
//                    random (gateway, operator, spreading factor, channel) in
//                    batches of 1,000 until every key of the hour has come
//                    up, each batch inserting its new keys sorted by key
//   quellmere_gateway the G gateways, a few of them silent for a while
// Devices are the simulator's (quellmere-gwsim device numbers 0..N-1: their
// DevAddrs and operators), gateways its gateways 0..G-1, so that a simulator
// run afterwards meets this state as the program would after a month.
// With --queries it times queries instead, on one kept connection. With
// --only it fills part of it, for the dashboard's figures at sizes the whole
// month would take hours to fill at:
//   devicelog        devicelog alone (the device table at ten million devices)
//   gateways         devicelog, quellmere_gateway and the traffic per hour and
//                    per day, every gateway and operator in every hour, without
//                    data rates, frequencies and device days (the gateways'
//                    pages and the traffic's chart at 100,000 gateways)

#include <mysql.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "devices.h"
#include "link/airtime.h"
#include "store/database_handler.h"
#include "store/schema.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    unsigned int port = 3306;
    std::string user;
    std::string password;
    std::string dbname;
    std::uint32_t devices = 1000000;
    std::uint32_t gateways = 1000;
    std::uint32_t days = 30;
    double rate = 1000.0;
    bool sortedDeviceDays = false;
    std::string deviceDayTable = "quellmere_device_day";
    bool deviceDaysOnly = false;
    std::uint64_t seed = 1;
    std::string queryFile;
    std::uint32_t runs = 5;
    std::string only;  // "", "devicelog" or "gateways"
};

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "quellmere-bench-history: " << problem << "\n";
    std::cerr << "usage: quellmere-bench-history --user U --password P --dbname D [--host H] [--port N]\n"
                 "         [--devices N] [--gateways G] [--days D] [--rate R] [--seed S]\n"
                 "         [--device-day-order writer|sorted] [--device-days-only TABLE]\n"
                 "Recreates devicelog and Quellmere's own tables and fills them with a month of\n"
                 "traffic (defaults: 1000000 devices, 1000 gateways, 30 days, 1000 uplinks/s).\n"
                 "--device-days-only TABLE: only the device days, into TABLE, made anew like\n"
                 "quellmere_device_day (for their size in the writer's order on fewer devices).\n"
                 "--only devicelog: devicelog alone. --only gateways: devicelog, quellmere_gateway\n"
                 "and the traffic by gateway and operator (every one in every hour), nothing else.\n"
                 "Prints one line per step: fill step=NAME rows=K seconds=T\n"
                 "--queries FILE [--runs K]: fills nothing; runs each query of FILE (one a line:\n"
                 "NAME, a tab, the SQL) once, then K times more (default 5), every result read in\n"
                 "full, and prints: query name=NAME first_ms=F median_ms=M max_ms=X rows=R\n";
    std::exit(2);
}

std::uint64_t number(const std::string& text, std::uint64_t max) {
    std::size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 10);
    } catch (const std::exception&) {
        usage("not a number: " + text);
    }
    if (used != text.size() || v > max) usage("number out of range: " + text);
    return v;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--host") o.host = value;
        else if (arg == "--port") o.port = static_cast<unsigned int>(number(value, 65535));
        else if (arg == "--user") o.user = value;
        else if (arg == "--password") o.password = value;
        else if (arg == "--dbname") o.dbname = value;
        else if (arg == "--devices") o.devices = static_cast<std::uint32_t>(number(value, 10000000));
        else if (arg == "--gateways") o.gateways = static_cast<std::uint32_t>(number(value, 100000));
        else if (arg == "--days") o.days = static_cast<std::uint32_t>(number(value, 800));
        else if (arg == "--rate") o.rate = static_cast<double>(number(value, 1000000));
        else if (arg == "--seed") o.seed = number(value, ~0ULL);
        else if (arg == "--device-day-order") {
            if (value != "writer" && value != "sorted") usage("--device-day-order takes writer or sorted");
            o.sortedDeviceDays = value == "sorted";
        } else if (arg == "--device-days-only") {
            o.deviceDaysOnly = true;
            o.deviceDayTable = value;
        } else if (arg == "--queries") o.queryFile = value;
        else if (arg == "--runs") o.runs = static_cast<std::uint32_t>(number(value, 1000));
        else if (arg == "--only") {
            if (value != "devicelog" && value != "gateways") usage("--only takes devicelog or gateways");
            o.only = value;
        }
        else usage("unknown option " + arg);
    }
    if (o.user.empty() || o.dbname.empty()) usage("--user and --dbname are required");
    if (o.devices == 0 || o.gateways == 0 || o.days == 0 || o.rate <= 0) {
        usage("--devices, --gateways, --days and --rate must be at least 1");
    }
    return o;
}

void run(MYSQL* conn, std::string_view sql) {
    if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw std::runtime_error(std::string("statement failed: ") + mysql_error(conn) + " in " +
                                 std::string(sql.substr(0, 200)));
    }
    // A multi-statement text: every result read.
    while (mysql_next_result(conn) == 0) {
    }
    if (mysql_errno(conn) != 0) throw std::runtime_error(std::string("statement failed: ") + mysql_error(conn));
}

// Local time as the program writes it, of a Unix time.
std::string localText(std::time_t t, const char* format = "%Y-%m-%d %H:%M:%S") {
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::string hex8(std::uint32_t v) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", v);
    return text;
}

std::string eui(std::uint32_t gateway) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(gwsim::gatewayEui(gateway)));
    return text;
}

std::string num(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Batches a multi-row INSERT: rows are appended, a statement is sent every
// `perStatement` rows, statements gathered into one round trip.
class Inserter {
public:
    Inserter(MYSQL* conn, std::string head, std::size_t perStatement)
        : conn_(conn), head_(std::move(head)), perStatement_(perStatement) {}
    std::string& row() {
        text_ += rows_ == 0 ? head_ : std::string(", ");
        ++rows_;
        ++total_;
        return text_;
    }
    void endRow() {
        if (rows_ >= perStatement_) endStatement();
    }
    void endStatement() {
        if (rows_ == 0) return;
        text_ += ';';
        rows_ = 0;
        if (text_.size() > (4U << 20)) flush();
    }
    void flush() {
        endStatement();
        if (text_.empty()) return;
        run(conn_, text_);
        text_.clear();
    }
    std::uint64_t total() const { return total_; }

private:
    MYSQL* conn_;
    std::string head_;
    std::size_t perStatement_;
    std::string text_;
    std::size_t rows_ = 0;
    std::uint64_t total_ = 0;
};

struct Step {
    std::string name;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void done(std::uint64_t rows) const {
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("fill step=%s rows=%llu seconds=%.1f\n", name.c_str(), static_cast<unsigned long long>(rows), s);
        std::fflush(stdout);
    }
};

constexpr std::array<const char*, 8> kFrequencies = {"868100000", "868300000", "868500000", "867100000",
                                                     "867300000", "867500000", "867700000", "867900000"};
constexpr int kSpreadingFactors = 6;  // SF7..SF12 at 125 kHz

// Seconds on air of a 25-byte uplink at SF7 + sf.
double airtimeOf(int sf) {
    return airtime::airtimeSeconds(25, "SF" + std::to_string(7 + sf) + "BW125", "4/5").value_or(0.0);
}

struct Month {
    std::time_t now = 0;
    std::time_t firstHour = 0;  // the month's first hour; its last is the current hour
    std::uint32_t hours = 0;
    std::vector<std::string> operators;   // names of the simulator's operators
    std::vector<std::uint32_t> firstSeenAt;  // per device: seconds after firstHour
};

// The devices: their first uplink (most within the first N / R seconds, one
// in ten joining later in the month), in the order they first appear.
Month makeMonth(const Options& o, std::mt19937_64& rng) {
    Month m;
    m.now = std::time(nullptr);
    const std::time_t hourNow = m.now - m.now % 3600;
    m.hours = o.days * 24;
    m.firstHour = hourNow - static_cast<std::time_t>(m.hours - 1) * 3600;
    const auto span = static_cast<std::uint32_t>(m.now - m.firstHour);
    const auto period = static_cast<std::uint32_t>(std::max(1.0, o.devices / o.rate));
    m.firstSeenAt.resize(o.devices);
    for (std::uint32_t d = 0; d < o.devices; ++d) {
        m.firstSeenAt[d] = rng() % 10 == 0 ? static_cast<std::uint32_t>(rng() % span)
                                           : static_cast<std::uint32_t>(rng() % std::min(period, span));
    }
    for (std::uint32_t d = 0; d < std::min<std::uint32_t>(o.devices, 6); ++d) {
        m.operators.emplace_back(gwsim::deviceIdentity(d).network);
    }
    return m;
}

void recreateTables(MYSQL* conn) {
    std::string drop = "DROP TABLE IF EXISTS devicelog, quellmere_device";
    for (std::size_t t = 0; t < kHistoryTableCount; ++t) {
        const std::string_view create = createHistoryTablesQueries[t];
        const std::string_view head = "CREATE TABLE IF NOT EXISTS ";
        drop += ", " + std::string(create.substr(head.size(), create.find(' ', head.size()) - head.size()));
    }
    run(conn, drop);
    run(conn, createTableQuery);
    if (!ensureOwnTables(conn)) throw std::runtime_error("cannot create Quellmere's own tables");
}

void fillDevicelog(MYSQL* conn, const Options& o, const Month& m, std::mt19937_64& rng) {
    Step step{"devicelog"};
    Inserter ins(conn,
                 "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
                 "gateway_eui, payload) VALUES ",
                 5000);
    const auto period = static_cast<std::uint32_t>(std::max(1.0, o.devices / o.rate));
    run(conn, "START TRANSACTION");
    for (std::uint32_t d = 0; d < o.devices; ++d) {
        const gwsim::DeviceIdentity id = gwsim::deviceIdentity(d);
        const std::time_t first = m.firstHour + m.firstSeenAt[d];
        const std::time_t last = std::max(first, m.now - static_cast<std::time_t>(rng() % period));
        const std::uint64_t frames = static_cast<std::uint64_t>(last - first) / period + 1;
        std::string& r = ins.row();
        r += "('" + localText(last) + "', '" + hex8(id.devAddr) + "', '" + std::string(id.network) + "', '" +
             std::to_string(frames % 65536) + "', " + std::to_string(frames) + ", 'up', " +
             std::to_string(-40 - static_cast<int>(rng() % 80)) + ", " + num(static_cast<double>(rng() % 300) / 10 - 20) +
             ", '" + eui(static_cast<std::uint32_t>(rng() % o.gateways)) + "', '" + hex8(static_cast<std::uint32_t>(rng())) +
             hex8(static_cast<std::uint32_t>(rng())) + "')";
        ins.endRow();
        if (d % 100000 == 99999) {
            ins.flush();
            run(conn, "COMMIT");
            run(conn, "START TRANSACTION");
        }
    }
    ins.flush();
    run(conn, "COMMIT");
    step.done(ins.total());
    Step index{"devicelog index"};
    run(conn, createIndexQuery);
    index.done(o.devices);
}

// quellmere_device in order of first appearance, the writer's 1,000 a statement.
void fillDevices(MYSQL* conn, const Options& o, const Month& m) {
    Step step{"quellmere_device"};
    std::vector<std::uint32_t> order(o.devices);
    std::iota(order.begin(), order.end(), 0U);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return m.firstSeenAt[a] < m.firstSeenAt[b]; });
    Inserter ins(conn, "INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) VALUES ", 1000);
    run(conn, "START TRANSACTION");
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::uint32_t d = order[i];
        ins.row() += "('" + hex8(gwsim::deviceIdentity(d).devAddr) + "', " + std::to_string(d + 1) + ", '" +
                     localText(m.firstHour + m.firstSeenAt[d]) + "')";
        ins.endRow();
        if (i % 100000 == 99999) {
            ins.flush();
            run(conn, "COMMIT");
            run(conn, "START TRANSACTION");
        }
    }
    ins.flush();
    run(conn, "COMMIT");
    step.done(ins.total());
}

// Each device's uplinks on every day from its first: about R * 86400 / N.
void fillDeviceDays(MYSQL* conn, const Options& o, const Month& m, std::mt19937_64& rng) {
    Step step{o.deviceDayTable + (o.sortedDeviceDays ? " (key order)" : " (writer's order)")};
    const double perDay = o.rate * 86400.0 / o.devices;
    const std::time_t firstDay = m.firstHour;  // its date is the month's first day
    const std::uint32_t days = o.days;
    // The day index (0 = the month's first date) of each device's first uplink.
    std::vector<std::uint16_t> firstDayOf(o.devices);
    const std::string firstDate = localText(firstDay, "%Y-%m-%d");
    for (std::uint32_t d = 0; d < o.devices; ++d) {
        const std::time_t t = m.firstHour + m.firstSeenAt[d];
        // Days between the dates, by calendar (local midnight to midnight).
        std::tm a{};
        std::tm b{};
        localtime_r(&firstDay, &a);
        localtime_r(&t, &b);
        a.tm_hour = b.tm_hour = 12;
        a.tm_min = b.tm_min = a.tm_sec = b.tm_sec = 0;
        a.tm_isdst = b.tm_isdst = -1;
        firstDayOf[d] = static_cast<std::uint16_t>(std::lround(std::difftime(std::mktime(&b), std::mktime(&a)) / 86400));
    }
    std::vector<std::string> dates;
    {
        std::tm a{};
        localtime_r(&firstDay, &a);
        a.tm_hour = 12;
        a.tm_isdst = -1;
        for (std::uint32_t day = 0; day <= days; ++day) {
            std::tm t = a;
            t.tm_mday += static_cast<int>(day);
            const std::time_t noon = std::mktime(&t);
            dates.push_back(localText(noon, "%Y-%m-%d"));
        }
        // The month ends today: a first hour late in the day puts 31 dates in it.
        while (!dates.empty() && dates.back() > localText(m.now, "%Y-%m-%d")) dates.pop_back();
    }
    std::vector<std::string> addrs(o.devices);
    for (std::uint32_t d = 0; d < o.devices; ++d) addrs[d] = hex8(gwsim::deviceIdentity(d).devAddr);
    const auto uplinks = [&] { return std::max<long>(1, std::lround(perDay * (0.8 + 0.4 * static_cast<double>(rng() % 1000) / 1000))); };
    Inserter ins(conn, "INSERT INTO " + o.deviceDayTable + " (device_addr, day, uplinks) VALUES ", 1000);
    if (o.sortedDeviceDays) {
        std::vector<std::uint32_t> byAddr(o.devices);
        std::iota(byAddr.begin(), byAddr.end(), 0U);
        std::sort(byAddr.begin(), byAddr.end(), [&](std::uint32_t a, std::uint32_t b) { return addrs[a] < addrs[b]; });
        run(conn, "START TRANSACTION");
        std::uint64_t n = 0;
        for (const std::uint32_t d : byAddr) {
            for (std::size_t day = firstDayOf[d]; day < dates.size(); ++day) {
                ins.row() += "('" + addrs[d] + "', '" + dates[day] + "', " + std::to_string(uplinks()) + ")";
                ins.endRow();
                if (++n % 200000 == 0) {
                    ins.flush();
                    run(conn, "COMMIT");
                    run(conn, "START TRANSACTION");
                }
            }
        }
        ins.flush();
        run(conn, "COMMIT");
    } else {
        std::vector<std::uint32_t> order(o.devices);
        std::iota(order.begin(), order.end(), 0U);
        std::vector<std::uint32_t> batch;
        for (std::size_t day = 0; day < dates.size(); ++day) {
            std::shuffle(order.begin(), order.end(), rng);
            run(conn, "START TRANSACTION");
            for (std::size_t i = 0; i < order.size(); i += 1000) {
                batch.clear();
                for (std::size_t k = i; k < std::min(order.size(), i + 1000); ++k) {
                    if (firstDayOf[order[k]] <= day) batch.push_back(order[k]);
                }
                std::sort(batch.begin(), batch.end(), [&](std::uint32_t a, std::uint32_t b) { return addrs[a] < addrs[b]; });
                for (const std::uint32_t d : batch) {
                    ins.row() += "('" + addrs[d] + "', '" + dates[day] + "', " + std::to_string(uplinks()) + ")";
                }
                ins.endStatement();
                if (i % 100000 == 99000) {
                    ins.flush();
                    run(conn, "COMMIT");
                    run(conn, "START TRANSACTION");
                }
            }
            ins.flush();
            run(conn, "COMMIT");
        }
    }
    step.done(ins.total());
}

// Traffic per hour and per day by gateway and by operator, with the data rate
// and frequency rows, each key inserted by the batch in which it first comes up.
void fillAggregates(MYSQL* conn, const Options& o, const Month& m, std::mt19937_64& rng) {
    Step step{"traffic, data rates, frequencies"};
    const unsigned int writer = writerKey("quellmere-bench-history");
    const std::uint32_t G = o.gateways;
    const auto O = static_cast<std::uint32_t>(m.operators.size());
    // A key: 0..G-1 a gateway, G..G+O-1 an operator.
    const auto nameOf = [&](std::uint32_t k) { return k < G ? eui(k) : m.operators[k - G]; };
    const auto kindOf = [&](std::uint32_t k) { return k < G ? "gateway" : "network"; };
    const auto keyLess = [&](std::uint32_t a, std::uint32_t b) {
        const bool ga = a < G;
        const bool gb = b < G;
        if (ga != gb) return ga;  // 'gateway' sorts before 'network'
        return nameOf(a) < nameOf(b);
    };
    // New devices per hour index, per gateway and per operator.
    std::vector<std::vector<std::uint32_t>> newInHour(m.hours);
    for (std::uint32_t d = 0; d < o.devices; ++d) {
        const std::uint32_t h = m.firstSeenAt[d] / 3600;
        if (h < m.hours) newInHour[h].push_back(d);
    }
    const double perHour = o.rate * 3600.0;
    std::vector<double> airtimes(kSpreadingFactors);
    for (int sf = 0; sf < kSpreadingFactors; ++sf) airtimes[static_cast<std::size_t>(sf)] = airtimeOf(sf);
    const double meanAirtime = std::accumulate(airtimes.begin(), airtimes.end(), 0.0) / kSpreadingFactors;

    Inserter traffic[2] = {
        {conn,
         "INSERT INTO quellmere_traffic_hour (hour, kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, rssi_min, "
         "rssi_max, snr_count, snr_sum, snr_min, snr_max, new_devices) VALUES ",
         100000},
        {conn,
         "INSERT INTO quellmere_traffic_day (day, kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, rssi_min, "
         "rssi_max, snr_count, snr_sum, snr_min, snr_max, new_devices) VALUES ",
         100000}};
    Inserter rates[2] = {
        {conn, "INSERT INTO quellmere_datarate_hour (hour, kind, name, datarate, writer, uplinks, airtime) VALUES ", 100000},
        {conn, "INSERT INTO quellmere_datarate_day (day, kind, name, datarate, writer, uplinks, airtime) VALUES ", 100000}};
    Inserter freqs[2] = {
        {conn, "INSERT INTO quellmere_frequency_hour (hour, kind, name, frequency_hz, writer, uplinks) VALUES ", 100000},
        {conn, "INSERT INTO quellmere_frequency_day (day, kind, name, frequency_hz, writer, uplinks) VALUES ", 100000}};

    const std::string w = std::to_string(writer);
    std::vector<char> seenTraffic[2];
    std::vector<char> seenRate[2];
    std::vector<char> seenFreq[2];
    for (int t = 0; t < 2; ++t) {
        seenTraffic[t].assign(G + O, 0);
        seenRate[t].assign((G + O) * kSpreadingFactors, 0);
        seenFreq[t].assign((G + O) * kFrequencies.size(), 0);
    }
    std::string currentDay;
    std::uint64_t rows = 0;
    // The share of an hour's (or a day's) uplinks a key gets, roughly, with noise.
    const auto jitter = [&] { return 0.8 + 0.4 * static_cast<double>(rng() % 1000) / 1000; };
    for (std::uint32_t h = 0; h < m.hours; ++h) {
        const std::time_t at = m.firstHour + static_cast<std::time_t>(h) * 3600;
        const std::string hour = localText(at);
        const std::string day = localText(at, "%Y-%m-%d");
        if (day != currentDay) {
            currentDay = day;
            std::fill(seenTraffic[1].begin(), seenTraffic[1].end(), 0);
            std::fill(seenRate[1].begin(), seenRate[1].end(), 0);
            std::fill(seenFreq[1].begin(), seenFreq[1].end(), 0);
        }
        std::fill(seenTraffic[0].begin(), seenTraffic[0].end(), 0);
        std::fill(seenRate[0].begin(), seenRate[0].end(), 0);
        std::fill(seenFreq[0].begin(), seenFreq[0].end(), 0);
        std::vector<std::uint32_t> newGateway(G + O, 0);
        for (const std::uint32_t d : newInHour[h]) {
            ++newGateway[static_cast<std::size_t>(rng() % G)];
            ++newGateway[G + d % O];
        }
        const std::string timeText[2] = {"'" + hour + "'", "'" + day + "'"};
        const double scale[2] = {1.0, 24.0};
        std::size_t unseenHourKeys = (G + O) * (1 + kSpreadingFactors + kFrequencies.size());
        double hourAll[2] = {0, 0};  // the hour's uplinks of all gateways, of all operators
        run(conn, "START TRANSACTION");
        // Batches of 1,000 uplinks until every key of the hour has come up
        // (at most an hour's worth).
        for (std::uint64_t drawn = 0; unseenHourKeys > 0 && drawn < static_cast<std::uint64_t>(perHour); drawn += 1000) {
            std::set<std::uint32_t> newTraffic[2];
            std::set<std::tuple<std::uint32_t, int>> newRate[2];
            std::set<std::tuple<std::uint32_t, std::size_t>> newFreq[2];
            for (int u = 0; u < 1000; ++u) {
                const auto g = static_cast<std::uint32_t>(rng() % G);
                const auto op = G + static_cast<std::uint32_t>(rng() % O);
                const auto sf = static_cast<int>(rng() % kSpreadingFactors);
                const std::size_t f = rng() % kFrequencies.size();
                for (const std::uint32_t k : {g, op}) {
                    for (int t = 0; t < 2; ++t) {
                        if (!seenTraffic[t][k]) {
                            seenTraffic[t][k] = 1;
                            newTraffic[t].insert(k);
                            if (t == 0) --unseenHourKeys;
                        }
                        const std::size_t r = k * kSpreadingFactors + static_cast<std::size_t>(sf);
                        if (!seenRate[t][r]) {
                            seenRate[t][r] = 1;
                            newRate[t].insert({k, sf});
                            if (t == 0) --unseenHourKeys;
                        }
                        const std::size_t q = k * kFrequencies.size() + f;
                        if (!seenFreq[t][q]) {
                            seenFreq[t][q] = 1;
                            newFreq[t].insert({k, f});
                            if (t == 0) --unseenHourKeys;
                        }
                    }
                }
            }
            // Rows in the writer's order: by table, each sorted by its key.
            for (int t = 0; t < 2; ++t) {
                std::vector<std::uint32_t> keys(newTraffic[t].begin(), newTraffic[t].end());
                std::sort(keys.begin(), keys.end(), keyLess);
                for (const std::uint32_t k : keys) {
                    const double share = k < G ? 1.0 / G : 1.0 / O;
                    const double n = std::round(perHour * scale[t] * share * jitter());
                    if (t == 0) hourAll[k < G ? 0 : 1] += n;
                    std::string& r = traffic[t].row();
                    r += "(" + timeText[t] + ", '" + kindOf(k) + "', '" + nameOf(k) + "', " + w + ", " + num(n) + ", " +
                         num(n * meanAirtime) + ", " + num(n) + ", " + num(n * -95.5) + ", -121, -38, " + num(n) +
                         ", " + num(n * -2.5) + ", -20, 12.5, " +
                         std::to_string(static_cast<double>(newGateway[k]) * (t == 0 ? 1 : 24)) + ")";
                }
                traffic[t].endStatement();
            }
            for (int t = 0; t < 2; ++t) {
                std::vector<std::tuple<std::uint32_t, int>> keys(newRate[t].begin(), newRate[t].end());
                // Data rate labels sort as text: "SF10BW125" < "SF7BW125".
                std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
                    if (std::get<0>(a) != std::get<0>(b)) return keyLess(std::get<0>(a), std::get<0>(b));
                    return "SF" + std::to_string(7 + std::get<1>(a)) < "SF" + std::to_string(7 + std::get<1>(b));
                });
                for (const auto& [k, sf] : keys) {
                    const double share = (k < G ? 1.0 / G : 1.0 / O) / kSpreadingFactors;
                    const double n = std::round(perHour * scale[t] * share * jitter());
                    rates[t].row() += "(" + timeText[t] + ", '" + kindOf(k) + "', '" + nameOf(k) + "', 'SF" +
                                      std::to_string(7 + sf) + "BW125', " + w + ", " + num(n) + ", " +
                                      num(n * airtimes[static_cast<std::size_t>(sf)]) + ")";
                }
                rates[t].endStatement();
            }
            for (int t = 0; t < 2; ++t) {
                std::vector<std::tuple<std::uint32_t, std::size_t>> keys(newFreq[t].begin(), newFreq[t].end());
                std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
                    if (std::get<0>(a) != std::get<0>(b)) return keyLess(std::get<0>(a), std::get<0>(b));
                    return std::string_view(kFrequencies[std::get<1>(a)]) < kFrequencies[std::get<1>(b)];
                });
                for (const auto& [k, f] : keys) {
                    const double share = (k < G ? 1.0 / G : 1.0 / O) / kFrequencies.size();
                    const double n = std::round(perHour * scale[t] * share * jitter());
                    freqs[t].row() += "(" + timeText[t] + ", '" + kindOf(k) + "', '" + nameOf(k) + "', " +
                                      kFrequencies[f] + ", " + w + ", " + num(n) + ")";
                }
                freqs[t].endStatement();
            }
        }
        for (int t = 0; t < 2; ++t) {
            traffic[t].flush();
            rates[t].flush();
            freqs[t].flush();
        }
        run(conn, "INSERT INTO quellmere_traffic_all_hour (hour, kind, writer, uplinks, airtime) VALUES (" + timeText[0] +
                      ", 'gateway', " + w + ", " + num(hourAll[0]) + ", " + num(hourAll[0] * meanAirtime) + "), (" +
                      timeText[0] + ", 'network', " + w + ", " + num(hourAll[1]) + ", " + num(hourAll[1] * meanAirtime) +
                      ")");
        rows += 2;
        run(conn, "COMMIT");
    }
    for (int t = 0; t < 2; ++t) rows += traffic[t].total() + rates[t].total() + freqs[t].total();
    step.done(rows);
}

// The traffic per hour and per day of every gateway and operator in every
// hour (--only gateways): rows in key order, an hour (a day) a transaction.
void fillTrafficRows(MYSQL* conn, const Options& o, const Month& m, std::mt19937_64& rng) {
    Step step{"traffic by gateway and operator"};
    const std::string w = std::to_string(writerKey("quellmere-bench-history"));
    std::vector<std::pair<std::string, std::string>> keys;  // kind, name in key order
    for (std::uint32_t g = 0; g < o.gateways; ++g) keys.emplace_back("gateway", eui(g));
    for (const std::string& op : m.operators) keys.emplace_back("network", op);
    std::sort(keys.begin(), keys.end());
    const double meanAirtime = airtimeOf(kSpreadingFactors / 2);
    const auto jitter = [&] { return 0.8 + 0.4 * static_cast<double>(rng() % 1000) / 1000; };
    Inserter traffic[2] = {
        {conn,
         "INSERT INTO quellmere_traffic_hour (hour, kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, rssi_min, "
         "rssi_max, snr_count, snr_sum, snr_min, snr_max, new_devices) VALUES ",
         10000},
        {conn,
         "INSERT INTO quellmere_traffic_day (day, kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, rssi_min, "
         "rssi_max, snr_count, snr_sum, snr_min, snr_max, new_devices) VALUES ",
         10000}};
    const double perHour = o.rate * 3600.0;
    std::uint64_t allRows = 0;
    const auto fill = [&](Inserter& ins, const std::string& time, double scale) {
        std::map<std::string, double> all;  // kind -> the uplinks of every name together
        run(conn, "START TRANSACTION");
        for (const auto& [kind, name] : keys) {
            const double share = kind == "gateway" ? 1.0 / o.gateways : 1.0 / static_cast<double>(m.operators.size());
            const double n = std::max(1.0, std::round(perHour * scale * share * jitter()));
            all[kind] += n;
            ins.row() += "('" + time + "', '" + kind + "', '" + name + "', " + w + ", " + num(n) + ", " +
                         num(n * meanAirtime) + ", " + num(n) + ", " + num(n * -95.5) + ", -121, -38, " + num(n) + ", " +
                         num(n * -2.5) + ", -20, 12.5, 0)";
            ins.endRow();
        }
        ins.flush();
        if (scale == 1.0) {
            for (const auto& [kind, n] : all) {
                run(conn, "INSERT INTO quellmere_traffic_all_hour (hour, kind, writer, uplinks, airtime) VALUES ('" +
                              time + "', '" + kind + "', " + w + ", " + num(n) + ", " + num(n * meanAirtime) + ")");
                ++allRows;
            }
        }
        run(conn, "COMMIT");
    };
    std::string lastDay;
    for (std::uint32_t h = 0; h < m.hours; ++h) {
        const std::time_t at = m.firstHour + static_cast<std::time_t>(h) * 3600;
        fill(traffic[0], localText(at), 1.0);
        const std::string day = localText(at, "%Y-%m-%d");
        if (day != lastDay) fill(traffic[1], day, 24.0);
        lastDay = day;
    }
    step.done(traffic[0].total() + traffic[1].total() + allRows);
}

void fillGateways(MYSQL* conn, const Options& o, const Month& m, std::mt19937_64& rng) {
    Step step{"quellmere_gateway"};
    Inserter ins(conn,
                 "INSERT INTO quellmere_gateway (gateway_eui, first_seen, last_seen, last_address, protocol_version, "
                 "last_stat_at, latitude, longitude, altitude, rx_received, rx_ok, rx_forwarded, downlinks_received, "
                 "tx_emitted, ack_ratio, uplinks, crc_failed, join_requests, other_entries, extras) VALUES ",
                 1000);
    const double month = static_cast<double>(m.now - m.firstHour);
    for (std::uint32_t g = 0; g < o.gateways; ++g) {
        // One in 33 silent for 15 minutes to 3 days; the others heard within the second.
        const std::time_t last = g % 33 == 7 ? m.now - 900 - static_cast<std::time_t>(rng() % (3 * 86400)) : m.now;
        const double uplinks = std::round(o.rate * month / o.gateways * (0.8 + 0.4 * static_cast<double>(rng() % 1000) / 1000));
        const double crc = std::round(uplinks * static_cast<double>(rng() % 300) / 1000);
        std::string& r = ins.row();
        r += "('" + eui(g) + "', '" + localText(m.firstHour) + "', '" + localText(last) + "', '10." +
             std::to_string(g / 65536 % 256) + "." + std::to_string(g / 256 % 256) + "." + std::to_string(g % 256) +
             ":" + std::to_string(30000 + rng() % 30000) + "', 2, '" + localText(last - static_cast<std::time_t>(rng() % 30)) +
             "', " + num(52.0 + static_cast<double>(rng() % 100000) / 1e5) + ", " +
             num(5.0 + static_cast<double>(rng() % 100000) / 1e5) + ", " + std::to_string(rng() % 200) + ", " +
             num(uplinks + crc) + ", " + num(uplinks) + ", " + num(uplinks) + ", " + num(std::round(uplinks / 50)) + ", " +
             num(std::round(uplinks / 50)) + ", 100, " + num(uplinks) + ", " + num(crc) + ", " +
             num(std::round(uplinks / 200)) + ", 0, " + (g % 4 == 0 ? "'{\"temp\":31.5}'" : "NULL") + ")";
        ins.endRow();
    }
    ins.flush();
    step.done(ins.total());
}

// Each query of the file: one run, then o.runs runs timed from the send to
// the last row read.
void timeQueries(MYSQL* conn, const Options& o) {
    std::ifstream in(o.queryFile);
    if (!in) throw std::runtime_error("cannot read " + o.queryFile);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t tab = line.find('\t');
        if (line.empty() || tab == std::string::npos) continue;
        const std::string name = line.substr(0, tab);
        const std::string sql = line.substr(tab + 1);
        std::vector<double> ms;
        std::uint64_t rows = 0;
        for (std::uint32_t r = 0; r <= o.runs; ++r) {
            const auto t0 = std::chrono::steady_clock::now();
            if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
                throw std::runtime_error("query " + name + " failed: " + mysql_error(conn));
            }
            MYSQL_RES* result = mysql_use_result(conn);
            rows = 0;
            if (result != nullptr) {
                while (mysql_fetch_row(result) != nullptr) ++rows;
                mysql_free_result(result);
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        const double first = ms.front();
        std::vector<double> timed(ms.begin() + 1, ms.end());
        std::sort(timed.begin(), timed.end());
        const double median = timed.empty() ? first : timed[timed.size() / 2];
        const double max = timed.empty() ? first : timed.back();
        std::printf("query name=%s first_ms=%.1f median_ms=%.1f max_ms=%.1f rows=%llu\n", name.c_str(), first, median,
                    max, static_cast<unsigned long long>(rows));
        std::fflush(stdout);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        std::cerr << "quellmere-bench-history: cannot initialise the client library\n";
        return 1;
    }
    int status = 0;
    MYSQL* conn = nullptr;
    try {
        // A connection of its own rather than the program's: a step's
        // statements may take longer than the program's read timeout.
        conn = mysql_init(nullptr);
        if (conn == nullptr) throw std::runtime_error("out of memory");
        const unsigned int protocol = MYSQL_PROTOCOL_TCP;
        const unsigned int timeout = 3600;
        mysql_options(conn, MYSQL_OPT_PROTOCOL, &protocol);
        mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &timeout);
        mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
        if (mysql_real_connect(conn, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.dbname.c_str(), o.port,
                               nullptr, CLIENT_MULTI_STATEMENTS) == nullptr) {
            throw std::runtime_error(std::string("cannot connect to the database: ") + mysql_error(conn));
        }
        std::mt19937_64 rng(o.seed);
        const Month m = makeMonth(o, rng);
        if (!o.queryFile.empty()) {
            timeQueries(conn, o);
        } else if (o.only == "devicelog") {
            run(conn, "DROP TABLE IF EXISTS devicelog");
            run(conn, createTableQuery);
            fillDevicelog(conn, o, m, rng);
        } else if (o.only == "gateways") {
            Step all{"all"};
            recreateTables(conn);
            fillDevicelog(conn, o, m, rng);
            fillTrafficRows(conn, o, m, rng);
            fillGateways(conn, o, m, rng);
            all.done(0);
        } else if (o.deviceDaysOnly) {
            run(conn, "DROP TABLE IF EXISTS " + o.deviceDayTable);
            run(conn, "CREATE TABLE " + o.deviceDayTable + " LIKE quellmere_device_day");
            fillDeviceDays(conn, o, m, rng);
        } else {
            Step all{"all"};
            recreateTables(conn);
            fillDevicelog(conn, o, m, rng);
            fillDevices(conn, o, m);
            fillDeviceDays(conn, o, m, rng);
            fillAggregates(conn, o, m, rng);
            fillGateways(conn, o, m, rng);
            all.done(0);
        }
    } catch (const std::exception& e) {
        std::cerr << "quellmere-bench-history: " << e.what() << "\n";
        status = 1;
    }
    if (conn != nullptr) mysql_close(conn);
    mysql_library_end();
    return status;
}
