// Batched storage of uplinks: one lookup for the batch, then every write in
// one round trip and one transaction, with the result of writing one by one.
#include "device_log_batch.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "database_handler.h"
#include "functions.h"

const std::string_view createPositionTableQuery =
    "CREATE TABLE IF NOT EXISTS quellmere_journal ("
    "instance VARCHAR(64) CHARACTER SET ascii NOT NULL PRIMARY KEY, "
    "position BIGINT UNSIGNED NOT NULL, "
    "updated DATETIME NOT NULL)";

namespace {

struct ResultDeleter {
    void operator()(MYSQL_RES* result) const { mysql_free_result(result); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultDeleter>;

// What the batch does to one device address, worked out uplink by uplink as
// the one-by-one path would see the table.
struct DeviceState {
    bool existed = false;                  // a row was there before the batch
    bool exists = false;                   // a row is there after the uplinks seen so far
    std::optional<std::string> fcnt;       // fcnt of that row; nullopt for SQL NULL
    int increments = 0;                    // packet_counter additions after the first row
    const Uplink* first = nullptr;         // the uplink that inserts the row, if the batch does
    const Uplink* latest = nullptr;        // the values of the row at the end
};

// The key under which the server's comparison of device_addr (a case- and
// trailing-blank-insensitive collation) finds a row.
std::string lookupKey(std::string_view addr) {
    while (!addr.empty() && addr.back() == ' ') addr.remove_suffix(1);
    std::string key(addr);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

enum class Verbose { Insert, UpdateSame, UpdateCounted };

// Runs every statement of a multi-statement text and reads every result.
// False when one failed; the server runs none after it.
bool runStatements(MYSQL* conn, const std::string& text) {
    if (mysql_real_query(conn, text.data(), static_cast<unsigned long>(text.size())) != 0) return false;
    for (;;) {
        if (mysql_field_count(conn) > 0) {
            const ResultPtr discarded(mysql_store_result(conn));
        }
        const int next = mysql_next_result(conn);
        if (next < 0) return true;  // no more results
        if (next > 0) return false;
    }
}

void appendQuoted(std::string& out, MYSQL* conn, std::string_view text) {
    out += '\'';
    out += escapeSqlText(conn, text);
    out += '\'';
}

std::string positionStatement(MYSQL* conn, const JournalPosition& position) {
    std::string sql = "INSERT INTO quellmere_journal (instance, position, updated) VALUES (";
    appendQuoted(sql, conn, position.instance);
    sql += ", " + std::to_string(position.seq) +
           ", NOW()) ON DUPLICATE KEY UPDATE position = VALUES(position), updated = VALUES(updated);";
    return sql;
}

}  // namespace

std::optional<std::uint64_t> readJournalPosition(MYSQL* conn, const std::string& instance) {
    std::string query = "SELECT position FROM quellmere_journal WHERE instance = ";
    appendQuoted(query, conn, instance);
    query += ';';
    if (mysql_real_query(conn, query.data(), static_cast<unsigned long>(query.size())) != 0) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    const ResultPtr result(mysql_store_result(conn));
    if (!result) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    const MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr || row[0] == nullptr) return std::uint64_t{0};
    return std::strtoull(row[0], nullptr, 10);
}

std::optional<std::size_t> storeUplinksOneByOne(MYSQL* conn, std::span<const Uplink> batch,
                                                const JournalPosition* position) {
    if (mysql_query(conn, "START TRANSACTION;") != 0) return std::nullopt;
    std::size_t refused = 0;
    for (const Uplink& u : batch) {
        if (db_write_packet(conn, u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi, u.snr,
                            u.gateway_eui, u.payload)) {
            continue;
        }
        if (isConnectionError(conn)) return std::nullopt;
        logMessage(LogLevel::Error, "Failed to insert Packet!");
        ++refused;
    }
    if (position != nullptr) {
        const std::string sql = positionStatement(conn, *position);
        if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
            if (!isConnectionError(conn)) mysql_query(conn, "ROLLBACK;");
            return std::nullopt;
        }
    }
    if (mysql_query(conn, "COMMIT;") != 0) return std::nullopt;
    return refused;
}

BatchOutcome storeUplinkBatch(MYSQL* conn, std::span<const Uplink> batch, BatchEffect* effect,
                              const JournalPosition* position) {
    if (batch.empty()) return BatchOutcome::Stored;

    // Devices in order of first appearance: new rows are inserted in that
    // order, as one-by-one writing would insert them.
    std::unordered_map<std::string, std::size_t> indexOf;
    std::vector<DeviceState> devices;
    std::vector<std::string> keys;
    std::vector<std::size_t> deviceOfUplink;
    deviceOfUplink.reserve(batch.size());
    for (const Uplink& uplink : batch) {
        std::string key = lookupKey(uplink.device_addr);
        const auto [it, added] = indexOf.try_emplace(key, devices.size());
        if (added) {
            devices.emplace_back();
            keys.push_back(std::move(key));
        }
        deviceOfUplink.push_back(it->second);
    }

    // The stored counters of every device of the batch in one query. Of
    // several rows of one address (only other writers make them) the first
    // the server returns decides, as in the one-by-one lookup.
    std::string lookup = "SELECT device_addr, fcnt FROM devicelog WHERE device_addr IN (";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) lookup += ", ";
        appendQuoted(lookup, conn, keys[i]);
    }
    lookup += ");";
    if (mysql_real_query(conn, lookup.data(), static_cast<unsigned long>(lookup.size())) != 0) {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        logMessage(LogLevel::Error, "Error checking for existing device_addr: " + std::string(mysql_error(conn)));
        return BatchOutcome::Refused;
    }
    {
        const ResultPtr result(mysql_store_result(conn));
        if (!result) {
            if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
            logMessage(LogLevel::Error, "Error storing result: " + std::string(mysql_error(conn)));
            return BatchOutcome::Refused;
        }
        while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
            const unsigned long* lengths = mysql_fetch_lengths(result.get());
            if (row[0] == nullptr || lengths == nullptr) continue;
            const auto it = indexOf.find(lookupKey(std::string_view(row[0], lengths[0])));
            if (it == indexOf.end()) continue;
            DeviceState& device = devices[it->second];
            if (device.existed) continue;
            device.existed = true;
            device.exists = true;
            if (row[1] != nullptr) device.fcnt = std::string(row[1], lengths[1]);
        }
    }

    // The rule of the one-by-one path, uplink by uplink in arrival order.
    std::vector<Verbose> verbose;
    verbose.reserve(batch.size());
    for (std::size_t u = 0; u < batch.size(); ++u) {
        const Uplink& uplink = batch[u];
        DeviceState& device = devices[deviceOfUplink[u]];
        if (!device.exists) {
            device.exists = true;
            verbose.push_back(Verbose::Insert);
        } else if (device.fcnt && *device.fcnt == uplink.fcnt) {
            verbose.push_back(Verbose::UpdateSame);
        } else {
            ++device.increments;
            verbose.push_back(Verbose::UpdateCounted);
        }
        device.fcnt = uplink.fcnt;
        if (device.first == nullptr) device.first = &uplink;
        device.latest = &uplink;
    }

    // Every write in one transaction and one round trip: one UPDATE for all
    // known devices (joined to the batch's latest values; a statement per
    // device would cost a reply each), one multi-row INSERT for new ones.
    std::string writes = "START TRANSACTION;";
    std::string update;
    std::string insert;
    std::size_t inserted = 0;
    std::size_t updated = 0;
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceState& device = devices[i];
        const Uplink& u = *device.latest;
        if (device.existed) {
            update += updated == 0 ? "UPDATE devicelog AS d JOIN (SELECT " : " UNION ALL SELECT ";
            appendQuoted(update, conn, keys[i]);
            update += updated == 0 ? " AS a, " : ", ";
            appendQuoted(update, conn, u.datetime);
            update += updated == 0 ? " AS dt, " : ", ";
            appendQuoted(update, conn, u.network);
            update += updated == 0 ? " AS nw, " : ", ";
            appendQuoted(update, conn, u.fcnt);
            update += updated == 0 ? " AS fc, " : ", ";
            update += std::to_string(device.increments);
            update += updated == 0 ? " AS inc, " : ", ";
            update += sqlFloatText(u.rssi);
            update += updated == 0 ? " AS rs, " : ", ";
            update += sqlFloatText(u.snr);
            update += updated == 0 ? " AS sn, " : ", ";
            appendQuoted(update, conn, u.gateway_eui);
            update += updated == 0 ? " AS gw, " : ", ";
            appendQuoted(update, conn, u.payload);
            if (updated == 0) update += " AS pl";
            ++updated;
            continue;
        }
        insert += inserted == 0 ? "INSERT INTO devicelog (datetime, device_addr, network, fcnt, packet_counter, dir, "
                                  "rssi, snr, gateway_eui, payload) VALUES ("
                                : ", (";
        appendQuoted(insert, conn, u.datetime);
        insert += ", ";
        appendQuoted(insert, conn, device.first->device_addr);
        insert += ", ";
        appendQuoted(insert, conn, u.network);
        insert += ", ";
        appendQuoted(insert, conn, u.fcnt);
        insert += ", " + std::to_string(1 + device.increments) + ", ";
        appendQuoted(insert, conn, kUplinkDir);
        insert += ", " + sqlFloatText(u.rssi) + ", " + sqlFloatText(u.snr) + ", ";
        appendQuoted(insert, conn, u.gateway_eui);
        insert += ", ";
        appendQuoted(insert, conn, u.payload);
        insert += ')';
        ++inserted;
    }
    if (updated > 0) {
        writes += update;
        writes += ") AS v ON d.device_addr = v.a SET d.datetime = v.dt, d.network = v.nw, d.fcnt = v.fc, "
                  "d.packet_counter = d.packet_counter + v.inc, d.dir = ";
        appendQuoted(writes, conn, kUplinkDir);
        writes += ", d.rssi = v.rs, d.snr = v.sn, d.gateway_eui = v.gw, d.payload = v.pl;";
    }
    if (inserted > 0) {
        writes += insert;
        writes += ';';
    }
    if (position != nullptr) writes += positionStatement(conn, *position);
    writes += "COMMIT;";

    if (!runStatements(conn, writes)) {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        const std::string reason = mysql_error(conn);
        // The failed statement ended the run: undo what went before it.
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        logMessage(LogLevel::Verbose, "Batch of " + std::to_string(batch.size()) + " uplinks refused: " + reason);
        return BatchOutcome::Refused;
    }

    if (logEnabled(LogLevel::Verbose)) {
        for (const Verbose line : verbose) {
            switch (line) {
            case Verbose::Insert: logMessage(LogLevel::Verbose, "Insert Device Log in Database."); break;
            case Verbose::UpdateSame:
                logMessage(LogLevel::Verbose, "Update Device Log without incrementing packet counter.");
                break;
            case Verbose::UpdateCounted:
                logMessage(LogLevel::Verbose, "Update Device Log with incremented packet counter.");
                break;
            }
        }
    }
    if (effect != nullptr) {
        effect->inserted = inserted;
        effect->updated = updated;
    }
    return BatchOutcome::Stored;
}
