#include "store/database_handler.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "store/mysql_handles.h"

const std::string_view createTableQuery = R"(
            CREATE TABLE devicelog (
                id INT(11) AUTO_INCREMENT PRIMARY KEY,
                datetime DATETIME NOT NULL,
                device_addr TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
                network TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
                fcnt TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
                packet_counter INT NOT NULL,
                dir TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
                rssi FLOAT NOT NULL,
                snr FLOAT NOT NULL,
                gateway_eui TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL,
                payload TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL
            );
        )";

const std::string_view createIndexQuery = "CREATE INDEX devicelog_device_addr ON devicelog (device_addr(8));";

namespace {

// A MariaDB Galera node answers every statement that touches a table with
// this error (ER_UNKNOWN_COM_ERROR) while it is not part of the primary
// component: "WSREP has not yet prepared node for application use".
constexpr unsigned int kNodeNotReady = 1047;

std::string errorText(MYSQL* conn) {
    return mysql_error(conn);
}

// The rows of a SHOW statement as (name, value), or nullopt when the
// statement failed.
std::optional<std::vector<std::pair<std::string, std::string>>> showRows(MYSQL* conn, const char* statement) {
    const ResultPtr result = setUpSelect(conn, statement);
    if (!result) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> rows;
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (row[0] != nullptr) rows.emplace_back(row[0], row[1] != nullptr ? row[1] : "");
    }
    return rows;
}

// Empty when the server takes statements; else why it does not. A server
// without Galera replication (wsrep_on OFF, or no such variable: MySQL)
// always does; a Galera node only while wsrep_ready is ON.
std::string notReadyReason(MYSQL* conn) {
    const auto on = showRows(conn, "SHOW GLOBAL VARIABLES LIKE 'wsrep_on'");
    if (!on) return errorText(conn);
    if (on->empty() || on->front().second != "ON") return {};
    const auto status = showRows(conn,
                                 "SHOW GLOBAL STATUS WHERE Variable_name IN "
                                 "('wsrep_ready', 'wsrep_cluster_status', 'wsrep_local_state_comment')");
    if (!status) return errorText(conn);
    std::string ready;
    std::string details;
    for (const auto& [name, value] : *status) {
        if (name == "wsrep_ready") ready = value;
        else details += ", " + name + " " + value;
    }
    if (ready == "ON") return {};
    return "wsrep_ready " + (ready.empty() ? std::string("missing") : ready) + details;
}

// The host of the process's latest connection, for the line that names a
// change of host.
std::mutex hostInUseMutex;
std::string hostInUse;

// Sends the index statement; `doneLevel` is the level of the line that tells
// it was added.
void addDeviceAddrIndex(MYSQL* conn, LogLevel doneLevel) {
    if (setUpQuery(conn, createIndexQuery) == 0) {
        logMessage(doneLevel, "Added the index devicelog_device_addr on devicelog (device_addr(8)) for the device lookup.");
        return;
    }
    const unsigned int code = mysql_errno(conn);
    // Another instance, starting at the same time, has just added it.
    if (code == ER_DUP_KEYNAME) return;
    if (code == ER_TABLEACCESS_DENIED_ERROR || code == ER_DBACCESS_DENIED_ERROR) {
        logMessage(LogLevel::Error,
                   "Error: the account may not create the index for the device lookup (missing privilege: INDEX on "
                   "devicelog); every uplink scans the whole table until it exists. As an administrator, run: " +
                       std::string(createIndexQuery));
        return;
    }
    logMessage(LogLevel::Error, "Error adding the index for the device lookup: " + errorText(conn) +
                                    "; every uplink scans the whole table until it exists.");
}

}  // namespace

namespace {

// Start-up steps are tried this often, 50 ms apart at first and doubling up
// to 500 ms (about 3 s in all), while they lose to another instance's.
constexpr int kSetUpAttempts = 8;

// Calls `step` until it succeeds or fails for another reason than a
// conflict, or the attempts are used up; returns its last result.
template <class Step>
auto retriedOnConflict(MYSQL* conn, Step step) {
    int waitMs = 50;
    for (int attempt = 1;; ++attempt) {
        auto result = step();
        if (result || attempt == kSetUpAttempts || !isTransactionConflict(conn)) return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
        waitMs = std::min(waitMs * 2, 500);
    }
}

}  // namespace

int setUpQuery(MYSQL* conn, std::string_view statement) {
    const bool done = retriedOnConflict(conn, [&] {
        return mysql_real_query(conn, statement.data(), static_cast<unsigned long>(statement.size())) == 0;
    });
    return done ? 0 : 1;
}

ResultPtr setUpSelect(MYSQL* conn, std::string_view query, bool* readFailed) {
    return retriedOnConflict(conn, [&] {
        if (readFailed != nullptr) *readFailed = false;
        if (mysql_real_query(conn, query.data(), static_cast<unsigned long>(query.size())) != 0) return ResultPtr();
        ResultPtr result(mysql_store_result(conn));
        if (!result && readFailed != nullptr) *readFailed = true;
        return result;
    });
}

bool isConnectionError(MYSQL* conn) {
    // Client-side error numbers describe the connection: lost, refused, timed
    // out, out of sync. Server-side numbers are refusals of a statement on a
    // connection that still works, but for a cluster node that can no longer
    // take any.
    const unsigned int code = mysql_errno(conn);
    return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || code == kNodeNotReady;
}

bool isTransactionConflict(MYSQL* conn) {
    const unsigned int code = mysql_errno(conn);
    return code == ER_LOCK_DEADLOCK || code == ER_LOCK_WAIT_TIMEOUT;
}

std::string escapeSqlText(MYSQL* conn, std::string_view text) {
    std::string escaped;
    appendSqlText(escaped, conn, text);
    return escaped;
}

void appendSqlText(std::string& out, MYSQL* conn, std::string_view text) {
    // Printable ASCII other than quotes and backslash is one character in
    // every character set the server offers and is never escaped: such text
    // (hex digits, time stamps, operator names) is taken as it is.
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return c >= ' ' && c <= '~' && c != '\'' && c != '"' && c != '\\';
    });
    if (plain) {
        out.append(text);
        return;
    }
    const std::size_t start = out.size();
    out.resize(start + text.size() * 2 + 1);
    const unsigned long n =
        mysql_real_escape_string(conn, out.data() + start, text.data(), static_cast<unsigned long>(text.size()));
    out.resize(start + n);
}

void appendSqlQuoted(std::string& out, MYSQL* conn, std::string_view text) {
    out += '\'';
    appendSqlText(out, conn, text);
    out += '\'';
}

std::string sqlFloatText(float value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, static_cast<double>(value), std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return "nan";
    return std::string(text, result.ptr);
}

bool check_db_connection(const std::string& server, const std::string& user, const std::string& password,
                         const std::string& dbname, unsigned int port, MYSQL*& conn, unsigned long clientFlags) {
    conn = mysql_init(nullptr);
    if (conn == nullptr) {
        logMessage(LogLevel::Error, "Error: Failed to initialize MySQL handler");
        return false;
    }
    const int protocol = MYSQL_PROTOCOL_TCP;
    if (mysql_options(conn, MYSQL_OPT_PROTOCOL, &protocol) != 0) {
        logMessage(LogLevel::Error, "Error: Failed to set protocol option");
        mysql_close(conn);
        conn = nullptr;
        return false;
    }
    const unsigned int timeout = kDbTimeoutSeconds;
    if (mysql_options(conn, MYSQL_OPT_CONNECT_TIMEOUT, &timeout) != 0 ||
        mysql_options(conn, MYSQL_OPT_READ_TIMEOUT, &timeout) != 0 ||
        mysql_options(conn, MYSQL_OPT_WRITE_TIMEOUT, &timeout) != 0) {
        logMessage(LogLevel::Error, "Error: Failed to set timeout options");
        mysql_close(conn);
        conn = nullptr;
        return false;
    }
    if (mysql_real_connect(conn, server.c_str(), user.c_str(), password.c_str(), dbname.c_str(), port, nullptr, clientFlags) ==
        nullptr) {
        logMessage(LogLevel::Error, "DB Connection Error: " + errorText(conn));
        mysql_close(conn);
        conn = nullptr;
        return false;
    }
    logMessage(LogLevel::Verbose, "Connected successfully to the database!");
    return true;
}

bool connect_database(const Settings::Database& db, MYSQL*& conn, unsigned long clientFlags) {
    conn = nullptr;
    const std::vector<std::string> hosts = hostList(db.host);
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        MYSQL* handle = nullptr;
        if (!check_db_connection(hosts[i], db.user, db.password, db.dbname, db.port, handle, clientFlags)) continue;
        if (const std::string reason = notReadyReason(handle); !reason.empty()) {
            logMessage(LogLevel::Error, "DB Connection Error: host " + hosts[i] + " is not ready for statements (" +
                                            reason + ").");
            mysql_close(handle);
            continue;
        }
        conn = handle;
        bool changed = false;
        {
            const std::lock_guard<std::mutex> lock(hostInUseMutex);
            changed = hostInUse != hosts[i];
            hostInUse = hosts[i];
        }
        if (changed && hosts.size() > 1) {
            logMessage(LogLevel::Normal, "Database host: " + hosts[i] + " (" + std::to_string(i + 1) + " of " +
                                             std::to_string(hosts.size()) + ").");
        }
        return true;
    }
    return false;
}

bool check_table_exists(MYSQL* conn, const std::string& dbname) {
    const std::string checkTableQuery = "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = '" +
                                        escapeSqlText(conn, dbname) + "' AND table_name = 'devicelog';";
    bool tableExists = false;
    {
        bool readFailed = false;
        const ResultPtr result = setUpSelect(conn, checkTableQuery, &readFailed);
        if (!result) {
            logMessage(LogLevel::Error,
                       (readFailed ? "Error retrieving check table result: " : "Error checking table existence: ") +
                           errorText(conn));
            return false;
        }
        const MYSQL_ROW row = mysql_fetch_row(result.get());
        tableExists = row != nullptr && row[0] != nullptr && std::strtol(row[0], nullptr, 10) > 0;
    }
    if (tableExists) {
        logMessage(LogLevel::Verbose, "Table 'devicelog' already exists.");
        return true;
    }
    logMessage(LogLevel::Verbose, "Table 'devicelog' does not exist. Creating the table...");
    if (setUpQuery(conn, createTableQuery) != 0) {
        // Another instance, starting at the same time, has just made it:
        // the table is there, as asked.
        if (mysql_errno(conn) == ER_TABLE_EXISTS_ERROR) {
            logMessage(LogLevel::Verbose, "Table 'devicelog' already exists.");
            return true;
        }
        logMessage(LogLevel::Error, "Error creating table 'devicelog':" + errorText(conn));
        return false;
    }
    logMessage(LogLevel::Normal, "Table 'devicelog' created successfully!");
    addDeviceAddrIndex(conn, LogLevel::Verbose);
    return true;
}

void ensure_device_addr_index(MYSQL* conn, const std::string& dbname) {
    const std::string query =
        "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = '" + escapeSqlText(conn, dbname) +
        "' AND table_name = 'devicelog' AND seq_in_index = 1 AND column_name = 'device_addr';";
    const ResultPtr result = setUpSelect(conn, query);
    if (!result) {
        logMessage(LogLevel::Error, "Error looking for the device_addr index: " + errorText(conn));
        return;
    }
    const MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row != nullptr && row[0] != nullptr && std::strtol(row[0], nullptr, 10) > 0) return;
    addDeviceAddrIndex(conn, LogLevel::Normal);
}

bool db_write_packet(MYSQL* conn, const std::string& datetime, const std::string& device_addr,
                     const std::string& network, const std::string& fcnt, const std::string& dir, float rssi,
                     float snr, const std::string& gateway_eui, const std::string& payload, RowEffect* effect) {
    if (effect != nullptr) *effect = RowEffect::Refused;

    const std::string addr = escapeSqlText(conn, device_addr);
    const std::string checkQuery = "SELECT fcnt FROM devicelog WHERE device_addr = '" + addr + "';";
    if (mysql_query(conn, checkQuery.c_str()) != 0) {
        logMessage(LogLevel::Error, "Error checking for existing device_addr: " + errorText(conn));
        return false;
    }
    bool exists = false;
    bool fcntMatches = false;
    {
        const ResultPtr result(mysql_store_result(conn));
        if (!result) {
            logMessage(LogLevel::Error, "Error storing result: " + errorText(conn));
            return false;
        }
        const MYSQL_ROW row = mysql_fetch_row(result.get());
        exists = row != nullptr;
        if (exists && row[0] != nullptr) {
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            fcntMatches = lengths != nullptr && std::string_view(row[0], lengths[0]) == fcnt;
        }
    }

    const std::string sqlDatetime = escapeSqlText(conn, datetime);
    const std::string sqlNetwork = escapeSqlText(conn, network);
    const std::string sqlFcnt = escapeSqlText(conn, fcnt);
    const std::string sqlDir = escapeSqlText(conn, dir);
    const std::string sqlGatewayEui = escapeSqlText(conn, gateway_eui);
    const std::string sqlPayload = escapeSqlText(conn, payload);

    if (exists) {
        const std::string updateQuery =
            "UPDATE devicelog SET datetime = '" + sqlDatetime + "', network = '" + sqlNetwork + "', fcnt = '" +
            sqlFcnt + (fcntMatches ? "', dir = '" : "', packet_counter = packet_counter + 1, dir = '") + sqlDir +
            "', rssi = " + sqlFloatText(rssi) + ", snr = " + sqlFloatText(snr) + ", gateway_eui = '" +
            sqlGatewayEui + "', payload = '" + sqlPayload + "' WHERE device_addr = '" + addr + "';";
        if (mysql_query(conn, updateQuery.c_str()) != 0) {
            logMessage(LogLevel::Error, "Error updating Device Log: " + errorText(conn));
            return false;
        }
        logMessage(LogLevel::Verbose, fcntMatches ? "Update Device Log without incrementing packet counter."
                                                  : "Update Device Log with incremented packet counter.");
        if (effect != nullptr) *effect = fcntMatches ? RowEffect::Same : RowEffect::Counted;
        return true;
    }

    const std::string insertQuery =
        "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, gateway_eui, "
        "payload) VALUES ('" +
        sqlDatetime + "', '" + addr + "', '" + sqlNetwork + "', '" + sqlFcnt + "', 1, '" + sqlDir + "', " +
        sqlFloatText(rssi) + ", " + sqlFloatText(snr) + ", '" + sqlGatewayEui + "', '" + sqlPayload + "');";
    if (mysql_query(conn, insertQuery.c_str()) != 0) {
        logMessage(LogLevel::Error, "Error inserting Device Log: " + errorText(conn));
        return false;
    }
    logMessage(LogLevel::Verbose, "Insert Device Log in Database.");
    if (effect != nullptr) *effect = RowEffect::Inserted;
    return true;
}
