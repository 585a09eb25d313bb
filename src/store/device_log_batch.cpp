// Batched storage of uplinks: one lookup for the batch, then every write in
// one round trip and one transaction, with the result of writing one by one.
#include "store/device_log_batch.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/database_handler.h"
#include "store/journal_position.h"
#include "store/mysql_handles.h"
#include "base/log.h"

namespace {

// What the batch does to one device address, worked out uplink by uplink as
// the one-by-one path would see the table.
struct DeviceState {
    bool existed = false;                  // a row was there before the batch
    std::vector<std::string> ids;          // the ids of its rows (several only from other writers)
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
bool runStatements(MYSQL* conn, const std::string& text, std::vector<ResultPtr>* sets = nullptr) {
    if (mysql_real_query(conn, text.data(), static_cast<unsigned long>(text.size())) != 0) return false;
    for (;;) {
        if (mysql_field_count(conn) > 0) {
            ResultPtr result(mysql_store_result(conn));
            if (!result) return false;
            if (sets != nullptr) sets->push_back(std::move(result));
        }
        const int next = mysql_next_result(conn);
        if (next < 0) return true;  // no more results
        if (next > 0) return false;
    }
}

}  // namespace

BatchOutcome storeUplinksOneByOne(MYSQL* conn, std::span<const Uplink> batch, const JournalPosition* position,
                                  std::size_t& refused, std::string* conflict) {
    refused = 0;
    // A statement that failed for the connection or for a conflict ends the
    // transaction's use: nothing of it may be committed.
    const auto failed = [conn, conflict] {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (conflict != nullptr) *conflict = mysql_error(conn);
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Conflict;
    };
    if (mysql_query(conn, "START TRANSACTION;") != 0) return failed();
    for (const Uplink& u : batch) {
        if (db_write_packet(conn, u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi, u.snr,
                            u.gateway_eui, u.payload)) {
            continue;
        }
        if (isConnectionError(conn) || isTransactionConflict(conn)) return failed();
        logMessage(LogLevel::Error, "Failed to insert Packet!");
        ++refused;
    }
    if (position != nullptr) {
        const std::string sql = positionStatement(conn, *position);
        if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0) return failed();
    }
    if (mysql_query(conn, "COMMIT;") != 0) return failed();
    return BatchOutcome::Stored;
}

BatchOutcome storeUplinkBatch(MYSQL* conn, std::span<const Uplink> batch, JournalPosition* position,
                              std::string* conflict) {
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

    // One round trip opens the transaction, takes the journal position (its
    // row locked: a batch of an earlier connection that the server still
    // holds commits or rolls back before this one goes on) and the stored
    // counters of every device of the batch, their rows locked until the
    // commit. Of several rows of one address (only other writers make them)
    // the first the server returns decides, as in the one-by-one lookup.
    std::string lookup = "START TRANSACTION;";
    if (position != nullptr) {
        lookup += "SELECT position FROM quellmere_journal WHERE instance = ";
        appendSqlQuoted(lookup, conn, position->instance);
        lookup += " FOR UPDATE;";
    }
    lookup += "SELECT id, device_addr, fcnt FROM devicelog WHERE device_addr IN (";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if (i > 0) lookup += ", ";
        appendSqlQuoted(lookup, conn, keys[i]);
    }
    lookup += ") FOR UPDATE;";
    std::vector<ResultPtr> sets;
    if (!runStatements(conn, lookup, &sets) || sets.size() != (position != nullptr ? 2U : 1U)) {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (isTransactionConflict(conn)) {
            if (conflict != nullptr) *conflict = mysql_error(conn);
            if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
            return BatchOutcome::Conflict;
        }
        logMessage(LogLevel::Error, "Error checking for existing device_addr: " + std::string(mysql_error(conn)));
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Refused;
    }
    if (position != nullptr) {
        const MYSQL_ROW row = mysql_fetch_row(sets.front().get());
        position->committed = row != nullptr && row[0] != nullptr ? std::strtoull(row[0], nullptr, 10) : 0;
        if (position->committed >= position->firstSeq) {
            // Stored already, by a connection whose commit got through after
            // this writer had given up on it.
            if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
            return BatchOutcome::AlreadyStored;
        }
    }
    {
        MYSQL_RES* const result = sets.back().get();
        while (const MYSQL_ROW row = mysql_fetch_row(result)) {
            const unsigned long* lengths = mysql_fetch_lengths(result);
            if (row[0] == nullptr || row[1] == nullptr || lengths == nullptr) continue;
            const auto it = indexOf.find(lookupKey(std::string_view(row[1], lengths[1])));
            if (it == indexOf.end()) continue;
            DeviceState& device = devices[it->second];
            device.ids.emplace_back(row[0], lengths[0]);
            if (device.existed) continue;
            device.existed = true;
            device.exists = true;
            if (row[2] != nullptr) device.fcnt = std::string(row[2], lengths[2]);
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

    // Every write in the second round trip, as one statement: each row of a
    // known device is rewritten by its id (packet_counter raised by the
    // batch's count of new counters), each new device inserted (in order of
    // first appearance, packet_counter 1 and its further new counters).
    std::string writes =
        "INSERT INTO devicelog (id, datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
        "gateway_eui, payload) VALUES ";
    writes.reserve(writes.size() + batch.size() * 200);
    std::size_t rows = 0;
    const auto appendRow = [&](std::string_view id, std::string_view addr, const Uplink& u, int counter) {
        if (rows++ > 0) writes += ", ";
        writes += '(';
        writes += id;
        writes += ", ";
        appendSqlQuoted(writes, conn, u.datetime);
        writes += ", ";
        appendSqlQuoted(writes, conn, addr);
        writes += ", ";
        appendSqlQuoted(writes, conn, u.network);
        writes += ", ";
        appendSqlQuoted(writes, conn, u.fcnt);
        writes += ", ";
        writes += std::to_string(counter);
        writes += ", ";
        appendSqlQuoted(writes, conn, kUplinkDir);
        writes += ", ";
        writes += sqlFloatText(u.rssi);
        writes += ", ";
        writes += sqlFloatText(u.snr);
        writes += ", ";
        appendSqlQuoted(writes, conn, u.gateway_eui);
        writes += ", ";
        appendSqlQuoted(writes, conn, u.payload);
        writes += ')';
    };
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceState& device = devices[i];
        if (!device.existed) continue;
        for (const std::string& id : device.ids) appendRow(id, keys[i], *device.latest, device.increments);
    }
    for (const DeviceState& device : devices) {
        if (device.existed) continue;
        appendRow("NULL", device.first->device_addr, *device.latest, 1 + device.increments);
    }
    writes +=
        " ON DUPLICATE KEY UPDATE datetime = VALUES(datetime), network = VALUES(network), fcnt = VALUES(fcnt), "
        "packet_counter = packet_counter + VALUES(packet_counter), dir = VALUES(dir), rssi = VALUES(rssi), "
        "snr = VALUES(snr), gateway_eui = VALUES(gateway_eui), payload = VALUES(payload);";
    if (position != nullptr) writes += positionStatement(conn, *position);
    writes += "COMMIT;";

    if (!runStatements(conn, writes)) {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        const bool isConflict = isTransactionConflict(conn);
        const std::string reason = mysql_error(conn);
        // The failed statement ended the run: undo what went before it.
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (isConflict) {
            if (conflict != nullptr) *conflict = reason;
            return BatchOutcome::Conflict;
        }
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
    return BatchOutcome::Stored;
}
