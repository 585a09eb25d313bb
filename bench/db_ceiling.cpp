// quellmere-bench-db: the database's own ceiling for the work Quellmere asks
// of it per uplink, with the statements the program sends, in three modes:
//   pipeline  one kept connection (CLIENT_MULTI_STATEMENTS) storing batches of
//             uplinks with storeUplinkBatch, as the program's writer thread does
//   kept      one kept connection, the per-uplink statements (existence
//             query, then update or insert), each committing on its own
//   new       a new connection per uplink with those statements: the way of
//             the program before the writer thread (slow on big tables
//             without the index; meant for small ones)
//   parts     where the history's time goes: each batch stored as in
//             pipeline without the history, then the batch's history in a
//             transaction of its own, statement by statement, each timed,
//             and the time to build its statements
// It also recreates and fills the device log with synthetic devices, so that
// the program's runs and the ceilings see the same table sizes, and times
// that fill; Quellmere's own tables are made anew with it, the device table
// holding the same devices (as the program's own fill would leave it) and the
// history empty. With --history the pipeline writes each batch's history
// with it: what the writer's history would cost if it were not summed over
// batches.
//
// Every run is bounded by an uplink count and by a time limit.

#include <mysql.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/database_handler.h"
#include "store/device_log_batch.h"
#include "store/history.h"
#include "store/schema.h"
#include "devices.h"
#include "base/functions.h"
#include "base/log.h"
#include "link/netid.h"
#include "link/uplink.h"

namespace {

enum class IndexWhen { None, Before, After };

struct Options {
    std::string host = "127.0.0.1";
    unsigned int port = 3306;
    std::string user;
    std::string password;
    std::string dbname;
    std::uint32_t devices = 5000;
    std::uint64_t uplinks = 100000;
    double maxSeconds = 10.0;
    std::uint32_t batch = 1000;
    std::uint32_t prefill = 0;
    std::uint32_t rowsPerInsert = 5000;
    IndexWhen index = IndexWhen::After;
    std::vector<std::string> modes = {"pipeline"};
    bool prefillOnly = false;
    long serverPid = 0;  // mariadbd, for its CPU time per uplink; 0: not measured
    bool history = false;
    std::uint32_t gateways = 10;
    std::vector<std::string> alterSql;  // run on the filled tables, before the measurement
};

[[noreturn]] void usage(const std::string& problem) {
    if (!problem.empty()) std::cerr << "quellmere-bench-db: " << problem << "\n";
    std::cerr << "usage: quellmere-bench-db --user U --password P --dbname D [--host H] [--port N]\n"
                 "         [--devices M] [--uplinks U] [--max-seconds S] [--batch B] [--modes pipeline,kept,new,parts]\n"
                 "         [--prefill N] [--rows-per-insert R] [--index none|before|after]\n"
                 "         [--server-pid PID] [--prefill-only] [--history] [--gateways G] [--alter SQL]...\n"
                 "Recreates devicelog, fills it with N synthetic devices (R rows per INSERT, the device\n"
                 "index created before or after the fill, or not at all), then for each mode (table\n"
                 "recreated and refilled before each) runs up to U uplinks over M devices, each with a\n"
                 "new FCnt, for at most S seconds, B uplinks per batch in mode pipeline, and prints:\n"
                 "  prefill rows=N index=WHEN seconds=T index_seconds=X\n"
                 "  ceiling prefill=N mode=MODE uplinks=K seconds=T per_s=R errors=E stored=S rows=W\n"
                 "          client_cpu_us=C server_cpu_us=D\n"
                 "  part prefill=N gateways=G statements=S rows=A us_per_uplink=T what=WHAT (mode parts;\n"
                 "       WHAT, to the end of the line: the statements timed, wall time per uplink)\n"
                 "(S: the uplinks the table holds afterwards by its packet counters, K when all were\n"
                 "stored; W: rows of the measured devices, M or K whichever is smaller; C and D: CPU\n"
                 "microseconds per uplink of this program and of the server process PID, -1 unknown).\n"
                 "--prefill-only recreates and fills the table and measures nothing. Quellmere's own\n"
                 "tables are recreated with devicelog: the device table holds the pre-filled devices,\n"
                 "the history is empty. --history: the pipeline writes each batch's history with it (the\n"
                 "writer sums it over batches), as one writer; the uplinks come\n"
                 "from G gateways (default 10) at spreading factors 7 to 12 on 8 channels.\n"
                 "--alter SQL: a statement run on the tables once they are filled (an index or a\n"
                 "key to try); the option may be given several times.\n";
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
        if (arg == "--history") {
            o.history = true;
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
        else if (arg == "--rows-per-insert") o.rowsPerInsert = static_cast<std::uint32_t>(parseUnsigned(value, 10, 50000));
        else if (arg == "--index") {
            if (value == "none") o.index = IndexWhen::None;
            else if (value == "before") o.index = IndexWhen::Before;
            else if (value == "after") o.index = IndexWhen::After;
            else usage("--index takes none, before or after");
        } else if (arg == "--alter") o.alterSql.push_back(value);
        else if (arg == "--gateways") o.gateways = static_cast<std::uint32_t>(parseUnsigned(value, 10, 100000));
        else if (arg == "--server-pid") o.serverPid = static_cast<long>(parseUnsigned(value, 10, 1U << 30));
        else if (arg == "--modes") {
            o.modes.clear();
            std::stringstream list(value);
            std::string mode;
            while (std::getline(list, mode, ',')) {
                if (mode != "pipeline" && mode != "kept" && mode != "new" && mode != "parts") usage("unknown mode " + mode);
                o.modes.push_back(mode);
            }
        } else usage("unknown option " + arg);
    }
    if (o.user.empty() || o.dbname.empty()) usage("--user and --dbname are required");
    if (o.devices == 0 || o.batch == 0 || o.rowsPerInsert == 0 || o.gateways == 0) {
        usage("--devices, --batch, --rows-per-insert and --gateways must be at least 1");
    }
    return o;
}

const char* indexName(IndexWhen when) {
    switch (when) {
    case IndexWhen::None: return "none";
    case IndexWhen::Before: return "before";
    case IndexWhen::After: return "after";
    }
    return "?";
}

// The low 32 bits of `value` as 8 lower-case hex digits.
std::string hex8(std::uint64_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(value & 0xFFFFFFFFU));
    return text;
}

// Addresses a synthetic row never takes: the ranges quellmere-gwsim gives its
// devices (The Things Network, Actility, Orange and KPN /7 ranges, Digita's
// type-3 /15, Netmore's type-6 /22 inside 0xFC000000/8), which are also the
// measured devices' here. So the devices of a run are never among the
// pre-filled ones, and their rows can be told apart by id (they come after).
bool isReserved(std::uint32_t addr) {
    const std::uint32_t top7 = addr >> 25;
    if (top7 == (0x04000000U >> 25) || top7 == (0x14000000U >> 25) || top7 == (0x1E000000U >> 25) ||
        top7 == (0x26000000U >> 25)) {
        return true;
    }
    if ((addr >> 17) == (0xE0020000U >> 17)) return true;
    return (addr >> 24) == 0xFCU;
}

// A bijection of the 32-bit numbers that spreads consecutive ones over the
// whole range, so that the synthetic devices sit all over the index as real
// ones do.
std::uint32_t scramble(std::uint32_t x) {
    x *= 0x9E3779B1U;
    x ^= x >> 16;
    x *= 0x85EBCA6BU;
    x ^= x >> 13;
    return x;
}

// Opens a connection with the program's own connect function (TCP, the same
// timeouts). Throws when it fails.
MYSQL* connectOrThrow(const Options& o, unsigned long clientFlags = 0) {
    MYSQL* conn = nullptr;
    if (!check_db_connection(o.host, o.user, o.password, o.dbname, o.port, conn, clientFlags)) {
        throw std::runtime_error("cannot connect to the database");
    }
    return conn;
}

// A connection for the fill and the counts afterwards: on a million rows their
// statements (the index, the device table filled from devicelog, a sum over
// the table) can take longer on a busy machine than the program's read
// timeout, which only the timed work keeps.
MYSQL* connectForSetUp(const Options& o) {
    MYSQL* conn = mysql_init(nullptr);
    if (conn == nullptr) throw std::runtime_error("cannot initialize a connection");
    const int protocol = MYSQL_PROTOCOL_TCP;
    const unsigned int connectTimeout = kDbTimeoutSeconds;
    const unsigned int timeout = 600;
    if (mysql_options(conn, MYSQL_OPT_PROTOCOL, &protocol) != 0 ||
        mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout) != 0 ||
        mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &timeout) != 0 ||
        mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &timeout) != 0 ||
        mysql_real_connect(conn, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.dbname.c_str(), o.port, nullptr,
                           0) == nullptr) {
        const std::string problem = mysql_error(conn);
        mysql_close(conn);
        throw std::runtime_error("cannot connect to the database: " + problem);
    }
    return conn;
}

void queryOrThrow(MYSQL* conn, std::string_view sql) {
    if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        throw std::runtime_error(std::string("statement failed: ") + mysql_error(conn));
    }
}

long long queryNumber(MYSQL* conn, const std::string& sql) {
    queryOrThrow(conn, sql);
    MYSQL_RES* result = mysql_store_result(conn);
    if (result == nullptr) throw std::runtime_error(std::string("no result: ") + mysql_error(conn));
    const MYSQL_ROW row = mysql_fetch_row(result);
    const long long value = (row != nullptr && row[0] != nullptr) ? std::atoll(row[0]) : 0;
    mysql_free_result(result);
    return value;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct PrefillTimes {
    double total = 0.0;  // create, fill and index
    double index = 0.0;  // the index statement alone
};

// Drops devicelog, creates it with the program's create statement and inserts
// `count` synthetic devices (packet_counter 1) in multi-row statements of
// o.rowsPerInsert rows, committing every 100,000 rows; the program's index
// statement runs before or after the fill, or not at all. Quellmere's own
// tables are dropped and made again; the device table gets the pre-filled
// devices after the timed part, so that a program started on the table finds
// nothing to fill and the history starts empty.
PrefillTimes recreateAndPrefill(const Options& o, std::uint32_t count) {
    const auto start = std::chrono::steady_clock::now();
    PrefillTimes times;
    MYSQL* conn = connectForSetUp(o);
    const auto addIndex = [&] {
        const auto indexStart = std::chrono::steady_clock::now();
        queryOrThrow(conn, createIndexQuery);
        times.index = secondsSince(indexStart);
    };
    try {
        queryOrThrow(conn, "DROP TABLE IF EXISTS devicelog;");
        std::string dropOwn = "DROP TABLE IF EXISTS quellmere_device";
        for (std::size_t t = 0; t < kHistoryTableCount; ++t) {
            const std::string_view create = createHistoryTablesQueries[t];
            const std::string_view head = "CREATE TABLE IF NOT EXISTS ";
            dropOwn += ", " + std::string(create.substr(head.size(), create.find(' ', head.size()) - head.size()));
        }
        queryOrThrow(conn, dropOwn + ";");
        queryOrThrow(conn, createTableQuery);
        if (!ensureOwnTables(conn)) throw std::runtime_error("cannot create Quellmere's own tables");
        if (o.index == IndexWhen::Before) addIndex();
        if (count > 0) {
            const std::string datetime = getLocalTimestamp();
            std::mt19937 rng(12345);
            std::uint32_t next = 0;  // next number to scramble
            std::uint32_t uncommitted = 0;
            std::string sql;
            queryOrThrow(conn, "START TRANSACTION;");
            for (std::uint32_t first = 0; first < count; first += o.rowsPerInsert) {
                sql = "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
                      "gateway_eui, payload) VALUES ";
                for (std::uint32_t i = first; i < count && i < first + o.rowsPerInsert; ++i) {
                    std::uint32_t addrValue = scramble(next++);
                    while (isReserved(addrValue)) addrValue = scramble(next++);
                    const std::string addr = hex8(addrValue);
                    if (i != first) sql += ", ";
                    sql += "('" + datetime + "', '" + addr + "', '" + escapeSqlText(conn, getNetId(addr)) + "', '" +
                           std::to_string(rng() % 65536U) + "', 1, 'up', " +
                           sqlFloatText(-40.0F - static_cast<float>(rng() % 80U)) + ", " +
                           sqlFloatText(static_cast<float>(rng() % 200U) / 10.0F - 10.0F) + ", '00800000a0" +
                           hex8(rng()).substr(0, 6) + "', '" + hex8(rng()) + hex8(rng()) + hex8(rng()) + "')";
                }
                sql += ";";
                queryOrThrow(conn, sql);
                uncommitted += std::min(o.rowsPerInsert, count - first);
                if (uncommitted >= 100000U) {
                    queryOrThrow(conn, "COMMIT;");
                    queryOrThrow(conn, "START TRANSACTION;");
                    uncommitted = 0;
                }
            }
            queryOrThrow(conn, "COMMIT;");
        }
        if (o.index == IndexWhen::After) addIndex();
        times.total = secondsSince(start);
        queryOrThrow(conn,
                     "INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) "
                     "SELECT device_addr, id, datetime FROM devicelog;");
        for (const std::string& sql : o.alterSql) queryOrThrow(conn, sql);
    } catch (...) {
        mysql_close(conn);
        throw;
    }
    mysql_close(conn);
    return times;
}

// The per-uplink statements of the program (before its writer thread) on an
// open connection that stays open. False when a statement failed.
bool upsertUplink(MYSQL* conn, const Uplink& u) {
    const std::string addr = escapeSqlText(conn, u.device_addr);
    const std::string checkQuery = "SELECT fcnt FROM devicelog WHERE device_addr = '" + addr + "';";
    if (mysql_query(conn, checkQuery.c_str()) != 0) return false;
    MYSQL_RES* result = mysql_store_result(conn);
    if (result == nullptr) return false;
    const MYSQL_ROW row = mysql_fetch_row(result);
    const bool exists = row != nullptr;
    bool fcntMatches = false;
    if (exists && row[0] != nullptr) {
        const unsigned long* lengths = mysql_fetch_lengths(result);
        fcntMatches = lengths != nullptr && std::string_view(row[0], lengths[0]) == u.fcnt;
    }
    mysql_free_result(result);

    const std::string sqlDatetime = escapeSqlText(conn, u.datetime);
    const std::string sqlNetwork = escapeSqlText(conn, u.network);
    const std::string sqlFcnt = escapeSqlText(conn, u.fcnt);
    const std::string sqlDir = escapeSqlText(conn, kUplinkDir);
    const std::string sqlGatewayEui = escapeSqlText(conn, u.gateway_eui);
    const std::string sqlPayload = escapeSqlText(conn, u.payload);
    std::string sql;
    if (exists) {
        sql = "UPDATE devicelog SET datetime = '" + sqlDatetime + "', network = '" + sqlNetwork + "', fcnt = '" +
              sqlFcnt + (fcntMatches ? "', dir = '" : "', packet_counter = packet_counter + 1, dir = '") + sqlDir +
              "', rssi = " + sqlFloatText(u.rssi) + ", snr = " + sqlFloatText(u.snr) + ", gateway_eui = '" +
              sqlGatewayEui + "', payload = '" + sqlPayload + "' WHERE device_addr = '" + addr + "';";
    } else {
        sql = "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
              "gateway_eui, payload) VALUES ('" +
              sqlDatetime + "', '" + addr + "', '" + sqlNetwork + "', '" + sqlFcnt + "', 1, '" + sqlDir + "', " +
              sqlFloatText(u.rssi) + ", " + sqlFloatText(u.snr) + ", '" + sqlGatewayEui + "', '" + sqlPayload + "');";
    }
    return mysql_query(conn, sql.c_str()) == 0;
}

// Uplink k goes to device k mod M with FCnt k div M, so every uplink of a
// device carries a new FCnt (while fewer than 65536 rounds are made) and any
// M consecutive uplinks come from M distinct devices, as the simulator sends
// them. Device j is the simulator's device j, with its DevAddr: the devices
// of a batch lie all over the index, as in the program's runs, not side by
// side. The time stamp is set when the uplink is stored; the reception
// times rise with k, 1 µs apart, and each frame has a MIC of its own, as
// the simulator's frames reach the program (the device table keeps them).
std::vector<Uplink> makeUplinks(const Options& o) {
    std::vector<Uplink> uplinks;
    uplinks.reserve(static_cast<std::size_t>(o.uplinks));
    std::mt19937 rng(777);
    std::vector<std::string> networks(o.devices);
    std::vector<std::string> addrs(o.devices);
    const std::int64_t receivedUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (std::uint32_t d = 0; d < o.devices; ++d) {
        addrs[d] = hex8(gwsim::deviceIdentity(d).devAddr);
        networks[d] = getNetId(addrs[d]);
    }
    for (std::uint64_t k = 0; k < o.uplinks; ++k) {
        const auto device = static_cast<std::uint32_t>(k % o.devices);
        Uplink u;
        u.device_addr = addrs[device];
        u.network = networks[device];
        u.fcnt = std::to_string((k / o.devices) % 65536U);
        u.rssi = -30.0F - static_cast<float>(rng() % 90U);
        u.snr = static_cast<float>(rng() % 300U) / 10.0F - 20.0F;
        char eui[17];
        std::snprintf(eui, sizeof eui, "%016llx", static_cast<unsigned long long>(gwsim::gatewayEui(
                                                      static_cast<std::uint32_t>(k % o.gateways))));
        u.gateway_eui = eui;
        u.payload = hex8(rng()) + hex8(rng()) + hex8(rng());
        // The reception details the history keeps, as the simulator varies them.
        static constexpr const char* kFreqs[8] = {"868.1", "868.3", "868.5", "867.1",
                                                  "867.3", "867.5", "867.7", "867.9"};
        u.datr = "SF" + std::to_string(7 + rng() % 6U) + "BW125";
        u.codr = "4/5";
        u.size = 25;
        u.freq = std::stof(kFreqs[rng() % 8U]);
        u.mic = hex8(rng());
        u.receivedAtUs = receivedUs + static_cast<std::int64_t>(k);
        uplinks.push_back(std::move(u));
    }
    return uplinks;
}

// User + system CPU time of process `pid` in microseconds; -1 unknown.
long long processCpuUs(long pid) {
    if (pid <= 0) return -1;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // Fields after the command name (which may hold blanks) start after ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    return ticks > 0 ? static_cast<long long>((utime + stime) * 1000000ULL / static_cast<unsigned long long>(ticks)) : -1;
}

long long ownCpuUs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<long long>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
           usage.ru_stime.tv_usec;
}

// Time and work of one kind of statement in mode parts.
struct Part {
    std::uint64_t statements = 0;
    std::uint64_t rows = 0;  // affected rows as the server counts them (an upsert that updates: 2)
    double seconds = 0.0;
};

struct Outcome {
    std::uint64_t uplinks = 0;
    std::uint64_t errors = 0;
    double seconds = 0.0;
    long long clientCpuUs = 0;
    long long serverCpuUs = -1;
    std::map<std::string, Part> parts;
};

// The table an INSERT statement writes.
std::string tableOf(std::string_view statement) {
    constexpr std::string_view kHead = "INSERT INTO ";
    if (statement.substr(0, kHead.size()) != kHead) return "other";
    statement.remove_prefix(kHead.size());
    return std::string(statement.substr(0, statement.find(' ')));
}

// Mode parts: the batch without the history as the writer stores it, then
// its history in a transaction of its own, statement by statement.
void runParts(MYSQL* conn, std::span<Uplink> batch, std::unordered_set<std::string>& known,
              Outcome& out) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [&](const std::string& what, std::string_view sql) {
        const auto t0 = Clock::now();
        const bool ok = mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) == 0;
        Part& p = out.parts[what];
        p.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
        ++p.statements;
        if (ok) p.rows += mysql_affected_rows(conn);
        if (!ok) ++out.errors;
        return ok;
    };
    auto t0 = Clock::now();
    if (storeUplinkBatch(conn, batch) != BatchOutcome::Stored) ++out.errors;
    Part& stored = out.parts["devicelog and device table (storeUplinkBatch without history)"];
    stored.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++stored.statements;
    // Every uplink of the bench carries a new frame counter: a device's first
    // uplink inserts its row, the others count.
    std::vector<RowEffect> effects;
    effects.reserve(batch.size());
    for (const Uplink& u : batch) {
        effects.push_back(known.insert(u.device_addr).second ? RowEffect::Inserted : RowEffect::Counted);
    }
    t0 = Clock::now();
    // The batch's history, as if written with every batch (the writer sums
    // it over batches and writes it every few seconds).
    Statements statements;
    appendHistoryStatements(statements, conn, batch, effects, {}, writerKey("quellmere-bench-db"));
    Part& build = out.parts["history: building the statements (client)"];
    build.seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    ++build.statements;
    if (!timed("history transaction: START TRANSACTION", "START TRANSACTION")) return;
    for (const Statement& statement : statements) {
        if (!timed("history: " + tableOf(statement.sql), statement.sql)) {
            mysql_query(conn, "ROLLBACK");
            return;
        }
    }
    timed("history transaction: COMMIT", "COMMIT");
}

Outcome runMode(const Options& o, const std::string& mode, std::vector<Uplink>& uplinks) {
    using Clock = std::chrono::steady_clock;
    Outcome out;
    MYSQL* conn = nullptr;
    const bool perUplink = mode == "new";
    if (!perUplink) conn = connectOrThrow(o, mode == "kept" ? 0 : CLIENT_MULTI_STATEMENTS);
    const long long server0 = processCpuUs(o.serverPid);
    const long long client0 = ownCpuUs();
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.maxSeconds));
    if (mode == "pipeline") {
        // The writer's way: what waits (here: the next B uplinks) in one call.
        for (std::size_t first = 0; first < uplinks.size() && Clock::now() < deadline && out.errors <= 100;
             first += o.batch) {
            const std::size_t n = std::min<std::size_t>(o.batch, uplinks.size() - first);
            const std::string datetime = getLocalTimestamp();
            for (std::size_t i = first; i < first + n; ++i) uplinks[i].datetime = datetime;
            // With the history: the batch's history written with it, as if
            // nothing were summed over batches (the worst case), every
            // uplink counted (each carries a new frame counter).
            PendingHistory history;
            BatchExtras extras;
            if (o.history) {
                for (std::size_t i = first; i < first + n; ++i) history.add(uplinks[i], RowEffect::Counted);
                extras.history = &history;
                extras.historyWriter = writerKey("quellmere-bench-db");
            }
            if (storeUplinkBatch(conn, std::span<const Uplink>(uplinks.data() + first, n), extras) !=
                BatchOutcome::Stored) {
                ++out.errors;
            }
            out.uplinks += n;
        }
    } else if (mode == "parts") {
        std::unordered_set<std::string> known;
        for (std::size_t first = 0; first < uplinks.size() && Clock::now() < deadline && out.errors <= 100;
             first += o.batch) {
            const std::size_t n = std::min<std::size_t>(o.batch, uplinks.size() - first);
            const std::string datetime = getLocalTimestamp();
            for (std::size_t i = first; i < first + n; ++i) uplinks[i].datetime = datetime;
            runParts(conn, std::span<Uplink>(uplinks.data() + first, n), known, out);
            out.uplinks += n;
        }
    } else {
        for (Uplink& u : uplinks) {
            if (Clock::now() >= deadline || out.errors > 100) break;
            if (perUplink) {
                conn = nullptr;
                if (!check_db_connection(o.host, o.user, o.password, o.dbname, o.port, conn)) {
                    ++out.errors;
                    continue;
                }
            }
            u.datetime = getLocalTimestamp();
            if (!upsertUplink(conn, u)) ++out.errors;
            ++out.uplinks;
            if (perUplink) {
                mysql_close(conn);
                conn = nullptr;
            }
        }
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    out.clientCpuUs = ownCpuUs() - client0;
    const long long server1 = processCpuUs(o.serverPid);
    if (server0 >= 0 && server1 >= 0) out.serverCpuUs = server1 - server0;
    if (conn != nullptr) mysql_close(conn);
    return out;
}

struct Stored {
    long long uplinks = -1;  // sum of packet_counter less the pre-filled rows' (1 each)
    long long rows = -1;     // rows less the pre-filled ones
};

Stored storedUplinks(const Options& o) {
    MYSQL* conn = connectForSetUp(o);
    Stored s;
    try {
        s.uplinks = queryNumber(conn, "SELECT COALESCE(SUM(packet_counter), 0) FROM devicelog;") - o.prefill;
        s.rows = queryNumber(conn, "SELECT COUNT(*) FROM devicelog;") - o.prefill;
    } catch (...) {
        mysql_close(conn);
        throw;
    }
    mysql_close(conn);
    return s;
}

double perUplink(long long us, std::uint64_t uplinks) {
    return (us >= 0 && uplinks > 0) ? static_cast<double>(us) / static_cast<double>(uplinks) : -1.0;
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
        const auto report = [&](const PrefillTimes& t) {
            char line[160];
            std::snprintf(line, sizeof line, "prefill rows=%u index=%s seconds=%.3f index_seconds=%.3f", o.prefill,
                          indexName(o.index), t.total, t.index);
            std::cout << line << std::endl;
        };
        if (o.prefillOnly) {
            report(recreateAndPrefill(o, o.prefill));
        } else {
            std::vector<Uplink> uplinks = makeUplinks(o);
            for (const std::string& mode : o.modes) {
                report(recreateAndPrefill(o, o.prefill));
                const Outcome r = runMode(o, mode, uplinks);
                const Stored s = storedUplinks(o);
                const double perSecond = r.seconds > 0.0 ? static_cast<double>(r.uplinks) / r.seconds : 0.0;
                char line[320];
                std::snprintf(line, sizeof line,
                              "ceiling prefill=%u mode=%s history=%s uplinks=%llu seconds=%.3f per_s=%.1f errors=%llu stored=%lld "
                              "rows=%lld client_cpu_us=%.1f server_cpu_us=%.1f",
                              o.prefill, mode.c_str(), o.history ? "yes" : "no", static_cast<unsigned long long>(r.uplinks), r.seconds,
                              perSecond, static_cast<unsigned long long>(r.errors), s.uplinks, s.rows,
                              perUplink(r.clientCpuUs, r.uplinks), perUplink(r.serverCpuUs, r.uplinks));
                std::cout << line << std::endl;
                for (const auto& [what, p] : r.parts) {
                    std::cout << "part prefill=" << o.prefill << " gateways=" << o.gateways << " statements=" << p.statements
                              << " rows=" << p.rows << " us_per_uplink="
                              << perUplink(static_cast<long long>(p.seconds * 1e6), r.uplinks) << " what=" << what
                              << std::endl;
                }
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "quellmere-bench-db: " << e.what() << "\n";
        status = 1;
    }
    mysql_library_end();
    return status;
}
