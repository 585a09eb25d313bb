// quellmere-bench-db: the database's own ceiling for the per-uplink work of
// Quellmere (the existence query, then the update or the insert of the device
// log, with the statement texts the program sends), measured on a fresh
// devicelog table in three connection modes:
//   new    a new connection per uplink (what the program does)
//   kept   one connection kept open for every uplink
//   batch  one connection, many uplinks per transaction
// It also fills the table with synthetic devices, so that the program's runs
// and the ceilings see the same table sizes.
//
// Every run is bounded by an uplink count and by a time limit.

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database_handler.h"
#include "functions.h"

namespace {

struct Options {
    std::string host = "127.0.0.1";
    unsigned int port = 3306;
    std::string user;
    std::string password;
    std::string dbname;
    std::uint32_t devices = 100;
    std::uint64_t uplinks = 5000;
    double maxSeconds = 5.0;
    std::uint32_t batch = 100;
    std::uint32_t prefill = 0;
    // DevAddr of synthetic row i is prefillBase + i, of measured device j
    // deviceBase + j; the caller keeps both ranges apart from each other and
    // from the simulated gateways' devices.
    std::uint32_t prefillBase = 0xFE000000U;
    std::uint32_t deviceBase = 0xFD000000U;
    std::vector<std::string> modes = {"new", "kept", "batch"};
    bool prefillOnly = false;
};

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "quellmere-bench-db: " << problem << "\n";
    std::cerr << "usage: quellmere-bench-db --user U --password P --dbname D [--host H] [--port N]\n"
                 "         [--devices M] [--uplinks U] [--max-seconds S] [--batch B] [--modes new,kept,batch]\n"
                 "         [--prefill N] [--prefill-base HEX] [--device-base HEX] [--prefill-only]\n"
                 "Recreates devicelog, fills it with N synthetic devices, then for each mode\n"
                 "(table recreated and refilled before each) runs up to U uplinks over M devices,\n"
                 "each with a new FCnt, for at most S seconds, and prints one line per mode:\n"
                 "  ceiling prefill=N mode=MODE uplinks=K seconds=T per_s=R errors=E stored=S\n"
                 "(S: the uplinks the table holds afterwards, by its packet counters; K when all were stored).\n"
                 "--prefill-only recreates and fills the table and measures nothing.\n"
                 "Exit status 0 when every mode ran (failed statements are counted in errors=).\n";
    std::exit(2);
}

std::uint64_t parseUnsigned(const std::string& text, int base, std::uint64_t max) {
    std::size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, base);
    } catch (const std::exception&) {
        usage("not a number: " + text);
    }
    if (used != text.size() || value > max) usage("number out of range: " + text);
    return value;
}

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--prefill-only") {
            o.prefillOnly = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value for " + arg);
        const std::string value = argv[++i];
        if (arg == "--host") o.host = value;
        else if (arg == "--port") o.port = static_cast<unsigned int>(parseUnsigned(value, 10, 65535));
        else if (arg == "--user") o.user = value;
        else if (arg == "--password") o.password = value;
        else if (arg == "--dbname") o.dbname = value;
        else if (arg == "--devices") o.devices = static_cast<std::uint32_t>(parseUnsigned(value, 10, 1000000));
        else if (arg == "--uplinks") o.uplinks = parseUnsigned(value, 10, 100000000);
        else if (arg == "--max-seconds") {
            try {
                o.maxSeconds = std::stod(value);
            } catch (const std::exception&) {
                usage("not a number: " + value);
            }
            if (!(o.maxSeconds > 0.0 && o.maxSeconds <= 3600.0)) usage("--max-seconds must lie in (0, 3600]");
        } else if (arg == "--batch") o.batch = static_cast<std::uint32_t>(parseUnsigned(value, 10, 100000));
        else if (arg == "--prefill") o.prefill = static_cast<std::uint32_t>(parseUnsigned(value, 10, 10000000));
        else if (arg == "--prefill-base") o.prefillBase = static_cast<std::uint32_t>(parseUnsigned(value, 16, 0xFFFFFFFFU));
        else if (arg == "--device-base") o.deviceBase = static_cast<std::uint32_t>(parseUnsigned(value, 16, 0xFFFFFFFFU));
        else if (arg == "--modes") {
            o.modes.clear();
            std::stringstream list(value);
            std::string mode;
            while (std::getline(list, mode, ',')) {
                if (mode != "new" && mode != "kept" && mode != "batch") usage("unknown mode " + mode);
                o.modes.push_back(mode);
            }
        } else usage("unknown option " + arg);
    }
    if (o.user.empty() || o.dbname.empty()) usage("--user and --dbname are required");
    if (o.devices == 0 || o.batch == 0) usage("--devices and --batch must be at least 1");
    return o;
}

// The low 32 bits of `value` as 8 lower-case hex digits.
std::string hex8(std::uint64_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(value & 0xFFFFFFFFU));
    return text;
}

// Opens a connection with the program's own connect function (TCP, the same
// timeouts). Throws when it fails.
MYSQL* connectOrThrow(const Options& o) {
    MYSQL* conn = nullptr;
    if (!check_db_connection(o.host, o.user, o.password, o.dbname, o.port, conn)) {
        throw std::runtime_error("cannot connect to the database");
    }
    return conn;
}

void queryOrThrow(MYSQL* conn, std::string_view sql) {
    if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw std::runtime_error(std::string("statement failed: ") + mysql_error(conn));
    }
}

// Drops devicelog, creates it with the program's create statement and inserts
// `count` synthetic devices (packet_counter 1) in multi-row statements inside
// one transaction.
void recreateAndPrefill(const Options& o, std::uint32_t count) {
    MYSQL* conn = connectOrThrow(o);
    try {
        queryOrThrow(conn, "DROP TABLE IF EXISTS devicelog;");
        queryOrThrow(conn, createTableQuery);
        if (count > 0) {
            queryOrThrow(conn, "START TRANSACTION;");
            const std::string datetime = getLocalTimestamp();
            std::mt19937 rng(12345);
            constexpr std::uint32_t kRowsPerStatement = 1000;
            for (std::uint32_t first = 0; first < count; first += kRowsPerStatement) {
                std::string sql =
                    "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
                    "gateway_eui, payload) VALUES ";
                for (std::uint32_t i = first; i < count && i < first + kRowsPerStatement; ++i) {
                    const std::string addr = hex8(o.prefillBase + i);
                    if (i != first) sql += ", ";
                    sql += "('" + datetime + "', '" + addr + "', '" + escapeSqlText(conn, getNetId(addr)) + "', '" +
                           std::to_string(rng() % 65536U) + "', 1, 'up', " +
                           sqlFloatText(-40.0F - static_cast<float>(rng() % 80U)) + ", " +
                           sqlFloatText(static_cast<float>(rng() % 200U) / 10.0F - 10.0F) + ", '00800000a0" +
                           hex8(rng()).substr(0, 6) + "', '" + hex8(rng()) + hex8(rng()) + hex8(rng()) + "')";
                }
                sql += ";";
                queryOrThrow(conn, sql);
            }
            queryOrThrow(conn, "COMMIT;");
        }
    } catch (...) {
        mysql_close(conn);
        throw;
    }
    mysql_close(conn);
}

// The per-uplink work of the program on an open connection, with the same
// statement texts: the existence query, then the update (packet_counter + 1
// when the FCnt differs from the stored one) or the insert. The connection
// stays open. False when a statement failed.
bool upsertUplink(MYSQL* conn, const std::string& datetime, const std::string& deviceAddr, const std::string& network,
                  const std::string& fcnt, float rssi, float snr, const std::string& gatewayEui,
                  const std::string& payload) {
    const std::string addr = escapeSqlText(conn, deviceAddr);
    const std::string checkQuery = "SELECT fcnt FROM devicelog WHERE device_addr = '" + addr + "';";
    if (mysql_query(conn, checkQuery.c_str()) != 0) return false;
    MYSQL_RES* result = mysql_store_result(conn);
    if (result == nullptr) return false;
    const MYSQL_ROW row = mysql_fetch_row(result);
    const bool exists = row != nullptr;
    bool fcntMatches = false;
    if (exists && row[0] != nullptr) {
        const unsigned long* lengths = mysql_fetch_lengths(result);
        fcntMatches = lengths != nullptr && std::string_view(row[0], lengths[0]) == fcnt;
    }
    mysql_free_result(result);

    const std::string sqlDatetime = escapeSqlText(conn, datetime);
    const std::string sqlNetwork = escapeSqlText(conn, network);
    const std::string sqlFcnt = escapeSqlText(conn, fcnt);
    const std::string sqlDir = escapeSqlText(conn, "up");
    const std::string sqlGatewayEui = escapeSqlText(conn, gatewayEui);
    const std::string sqlPayload = escapeSqlText(conn, payload);
    std::string sql;
    if (exists) {
        sql = "UPDATE devicelog SET datetime = '" + sqlDatetime + "', network = '" + sqlNetwork + "', fcnt = '" +
              sqlFcnt + (fcntMatches ? "', dir = '" : "', packet_counter = packet_counter + 1, dir = '") + sqlDir +
              "', rssi = " + sqlFloatText(rssi) + ", snr = " + sqlFloatText(snr) + ", gateway_eui = '" +
              sqlGatewayEui + "', payload = '" + sqlPayload + "' WHERE device_addr = '" + addr + "';";
    } else {
        sql = "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
              "gateway_eui, payload) VALUES ('" +
              sqlDatetime + "', '" + addr + "', '" + sqlNetwork + "', '" + sqlFcnt + "', 1, '" + sqlDir + "', " +
              sqlFloatText(rssi) + ", " + sqlFloatText(snr) + ", '" + sqlGatewayEui + "', '" + sqlPayload + "');";
    }
    return mysql_query(conn, sql.c_str()) == 0;
}

struct Uplink {
    std::string deviceAddr;
    std::string network;
    std::string fcnt;
    float rssi;
    float snr;
    std::string gatewayEui;
    std::string payload;
};

// Uplink k goes to device k mod M with FCnt k div M, so every uplink of a
// device carries a new FCnt (while fewer than 65536 rounds are made).
std::vector<Uplink> makeUplinks(const Options& o) {
    std::vector<Uplink> uplinks;
    uplinks.reserve(static_cast<std::size_t>(o.uplinks));
    std::mt19937 rng(777);
    std::vector<std::string> networks(o.devices);
    for (std::uint32_t d = 0; d < o.devices; ++d) networks[d] = getNetId(hex8(o.deviceBase + d));
    for (std::uint64_t k = 0; k < o.uplinks; ++k) {
        const auto device = static_cast<std::uint32_t>(k % o.devices);
        Uplink u;
        u.deviceAddr = hex8(o.deviceBase + device);
        u.network = networks[device];
        u.fcnt = std::to_string((k / o.devices) % 65536U);
        u.rssi = -30.0F - static_cast<float>(rng() % 90U);
        u.snr = static_cast<float>(rng() % 300U) / 10.0F - 20.0F;
        u.gatewayEui = "00800000a0" + hex8(static_cast<std::uint32_t>(k % 10U)).substr(2);
        u.payload = hex8(rng()) + hex8(rng()) + hex8(rng());
        uplinks.push_back(std::move(u));
    }
    return uplinks;
}

struct Outcome {
    std::uint64_t uplinks = 0;
    std::uint64_t errors = 0;
    double seconds = 0.0;
};

Outcome runMode(const Options& o, const std::string& mode, const std::vector<Uplink>& uplinks) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.maxSeconds));
    Outcome out;
    MYSQL* conn = nullptr;
    const bool perUplink = mode == "new";
    const bool batched = mode == "batch";
    std::uint32_t inTransaction = 0;
    if (!perUplink) {
        conn = connectOrThrow(o);
        if (batched) mysql_autocommit(conn, 0);
    }
    // The time stamp is taken per uplink, as the program does.
    for (const Uplink& u : uplinks) {
        if (Clock::now() >= deadline) break;
        if (out.errors > 100) break;
        if (perUplink) {
            conn = nullptr;
            if (!check_db_connection(o.host, o.user, o.password, o.dbname, o.port, conn)) {
                ++out.errors;
                continue;
            }
        }
        const bool ok = upsertUplink(conn, getLocalTimestamp(), u.deviceAddr, u.network, u.fcnt, u.rssi, u.snr,
                                     u.gatewayEui, u.payload);
        if (!ok) ++out.errors;
        ++out.uplinks;
        if (perUplink) {
            mysql_close(conn);
            conn = nullptr;
        } else if (batched && ++inTransaction == o.batch) {
            if (mysql_commit(conn) != 0) ++out.errors;
            inTransaction = 0;
        }
    }
    if (conn != nullptr) {
        if (batched && inTransaction > 0 && mysql_commit(conn) != 0) ++out.errors;
        mysql_close(conn);
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// Sum of packet_counter over the table less the pre-filled rows' (1 each):
// the uplinks of the measured devices that the table holds.
long long storedUplinks(const Options& o) {
    MYSQL* conn = connectOrThrow(o);
    long long stored = -1;
    if (mysql_query(conn, "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;") == 0) {
        MYSQL_RES* result = mysql_store_result(conn);
        if (result != nullptr) {
            const MYSQL_ROW row = mysql_fetch_row(result);
            if (row != nullptr && row[0] != nullptr) stored = std::atoll(row[0]) - static_cast<long long>(o.prefill);
            mysql_free_result(result);
        }
    }
    mysql_close(conn);
    return stored;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    setLogLevel(1);
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        std::cerr << "quellmere-bench-db: cannot initialise the client library\n";
        return 1;
    }
    int status = 0;
    try {
        if (o.prefillOnly) {
            recreateAndPrefill(o, o.prefill);
            std::cout << "prefilled devicelog with " << o.prefill << " devices\n";
        } else {
            const std::vector<Uplink> uplinks = makeUplinks(o);
            for (const std::string& mode : o.modes) {
                recreateAndPrefill(o, o.prefill);
                const Outcome r = runMode(o, mode, uplinks);
                const double perSecond = r.seconds > 0.0 ? static_cast<double>(r.uplinks) / r.seconds : 0.0;
                char line[256];
                std::snprintf(line, sizeof line,
                              "ceiling prefill=%u mode=%s uplinks=%llu seconds=%.3f per_s=%.1f errors=%llu stored=%lld",
                              o.prefill, mode.c_str(), static_cast<unsigned long long>(r.uplinks), r.seconds,
                              perSecond, static_cast<unsigned long long>(r.errors), storedUplinks(o));
                std::cout << line << std::endl;
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "quellmere-bench-db: " << e.what() << "\n";
        status = 1;
    }
    mysql_library_end();
    return status;
}
