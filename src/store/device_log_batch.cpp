// Batched storage of uplinks: one lookup for the batch, then a statement per
// table, in one transaction, with the result of writing one by one.
#include "store/device_log_batch.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "store/database_handler.h"
#include "store/effects.h"
#include "store/history.h"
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
    std::int64_t counter = 0;              // packet_counter of that row after the uplinks seen so far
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


// Two writers that create the same device meet on it through the gap locks
// of their lookups, which REPEATABLE READ takes: the isolation of every
// transaction is set, not left to the server's default (READ COMMITTED is a
// common one). It holds for the next transaction only.
constexpr const char* kIsolation = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";

// Runs `statements` in order, each in a round trip of its own; result sets
// go to `sets` when given. A statement of one of Quellmere's own tables that
// the server refuses, but for a conflict or the connection, is set aside
// (statement.h) into `setAside` and the run goes on; any other failure ends
// it: false. Never several statements in one text: a Galera node that aborts
// the transaction for a conflicting write set (a brute-force abort) in the
// middle of a multi-statement text reports no error and runs the rest of the
// text outside the transaction, each statement committing on its own; a
// statement of its own reports the abort.
bool runStatements(MYSQL* conn, const Statements& statements, std::vector<ResultPtr>* sets,
                   std::vector<SetAside>& setAside) {
    for (const Statement& statement : statements) {
        if (mysql_real_query(conn, statement.sql.data(), static_cast<unsigned long>(statement.sql.size())) != 0) {
            if (statement.ownTable.empty() || isConnectionError(conn) || isTransactionConflict(conn)) return false;
            setAside.push_back({std::string(statement.ownTable), mysql_errno(conn), mysql_error(conn)});
            continue;
        }
        if (mysql_field_count(conn) == 0) continue;
        ResultPtr result(mysql_store_result(conn));
        if (!result) return false;
        if (sets != nullptr) sets->push_back(std::move(result));
    }
    return true;
}

// The device table's rows of the devices the batch inserts: each with its
// devicelog row's id and the time of its first uplink. Two writers that
// create one device both write its key, so they meet on it: on one server
// (their devicelog lookups' locks already collide), and in a cluster, whose
// certification refuses the later commit. A row left from a devicelog row
// deleted since is taken over. Appends nothing when the batch inserts none.
void appendNewDevices(Statements& statements, MYSQL* conn, std::span<const Uplink> batch,
                      std::span<const RowEffect> effects) {
    std::string sql;
    bool first = true;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (effects[i] != RowEffect::Inserted) continue;
        sql += first ? "INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) VALUES " : ", ";
        first = false;
        sql += '(';
        appendSqlQuoted(sql, conn, batch[i].device_addr);
        sql += ", (SELECT MIN(id) FROM devicelog WHERE device_addr = ";
        appendSqlQuoted(sql, conn, batch[i].device_addr);
        sql += "), ";
        appendSqlQuoted(sql, conn, batch[i].datetime);
        sql += ')';
    }
    if (!first) {
        sql += " ON DUPLICATE KEY UPDATE devicelog_id = VALUES(devicelog_id), "
               "first_seen = COALESCE(first_seen, VALUES(first_seen))";
        statements.push_back({std::move(sql), "quellmere_device"});
    }
}

// Everything a batch writes besides its devicelog rows, in this order: the
// device table, the effects kept for the history, the history, the journal
// position. Hands the effects out.
void appendExtras(Statements& statements, MYSQL* conn, std::span<const Uplink> batch,
                  std::span<const RowEffect> effects, const BatchExtras& extras) {
    appendNewDevices(statements, conn, batch, effects);
    const JournalPosition* position = extras.position;
    if (extras.keepEffects && position != nullptr && !batch.empty()) {
        statements.push_back({effectsStatement(conn, position->instance, position->firstSeq, effects),
                              "quellmere_effects"});
    }
    if (extras.history != nullptr) extras.history->appendStatements(statements, conn, extras.historyWriter);
    if (position != nullptr) statements.push_back({positionStatement(conn, *position), "quellmere_journal"});
    if (extras.effects != nullptr) extras.effects->assign(effects.begin(), effects.end());
}

}  // namespace

BatchOutcome storeUplinksOneByOne(MYSQL* conn, std::span<const Uplink> batch, const BatchExtras& extras,
                                  std::vector<std::size_t>& refused) {
    refused.clear();
    std::vector<SetAside> setAside;
    // A statement that failed for the connection or for a conflict ends the
    // transaction's use: nothing of it may be committed. Anything else the
    // server refuses here is a statement of devicelog's, which loses its
    // uplink, or was set aside.
    const auto failed = [conn, &extras] {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (extras.conflict != nullptr) *extras.conflict = mysql_error(conn);
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Conflict;
    };
    if (mysql_query(conn, kIsolation) != 0 || mysql_query(conn, "START TRANSACTION;") != 0) return failed();
    std::vector<RowEffect> effects(batch.size(), RowEffect::Refused);
    std::vector<std::int64_t> packets(extras.packets != nullptr ? batch.size() : 0, 0);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        const Uplink& u = batch[i];
        if (db_write_packet(conn, u.datetime, u.device_addr, u.network, u.fcnt, kUplinkDir, u.rssi, u.snr,
                            u.gateway_eui, u.payload, &effects[i])) {
            if (extras.packets == nullptr) continue;
            // The counter the row holds now, as the batch's lookup reads it.
            std::string sql = "SELECT packet_counter FROM devicelog WHERE device_addr = ";
            appendSqlQuoted(sql, conn, u.device_addr);
            std::vector<ResultPtr> sets;
            if (!runStatements(conn, {{sql, {}}}, &sets, setAside)) return failed();
            if (const MYSQL_ROW row = mysql_fetch_row(sets.front().get()); row != nullptr && row[0] != nullptr) {
                packets[i] = std::strtoll(row[0], nullptr, 10);
            }
            continue;
        }
        if (isConnectionError(conn) || isTransactionConflict(conn)) return failed();
        logMessage(LogLevel::Error, "Failed to insert Packet!");
        refused.push_back(i);
    }
    Statements statements;
    appendExtras(statements, conn, batch, effects, extras);
    if (!runStatements(conn, statements, nullptr, setAside)) return failed();
    if (mysql_query(conn, "COMMIT;") != 0) return failed();
    if (extras.packets != nullptr) *extras.packets = std::move(packets);
    if (extras.setAside != nullptr) *extras.setAside = std::move(setAside);
    return BatchOutcome::Stored;
}

BatchOutcome storeUplinkBatch(MYSQL* conn, std::span<const Uplink> batch, const BatchExtras& extras) {
    JournalPosition* const position = extras.position;
    if (batch.empty() && position == nullptr && (extras.history == nullptr || extras.history->empty())) {
        return BatchOutcome::Stored;
    }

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

    // A transaction that lost to another writer is rolled back whole and
    // reported, with the server's reason, for the batch to be stored again.
    const auto conflicted = [conn, &extras] {
        if (extras.conflict != nullptr) *extras.conflict = mysql_error(conn);
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Conflict;
    };

    // The transaction opens, takes the journal position (its
    // row locked: a batch of an earlier connection that the server still
    // holds commits or rolls back before this one goes on) and the stored
    // counters of every device of the batch, their rows locked until the
    // commit. Of several rows of one address (only other writers make them)
    // the first the server returns decides, as in the one-by-one lookup.
    Statements lookup{{kIsolation, {}}, {"START TRANSACTION", {}}};
    if (position != nullptr) {
        std::string& sql = lookup.emplace_back(Statement{
            "SELECT position, COALESCE(history_position, position) FROM quellmere_journal WHERE instance = ", {}}).sql;
        appendSqlQuoted(sql, conn, position->instance);
        sql += " FOR UPDATE";
    }
    if (!devices.empty()) {
        std::string& sql =
            lookup.emplace_back(Statement{"SELECT id, device_addr, fcnt, packet_counter FROM devicelog WHERE device_addr IN (", {}})
                .sql;
        for (std::size_t i = 0; i < devices.size(); ++i) {
            if (i > 0) sql += ", ";
            appendSqlQuoted(sql, conn, keys[i]);
        }
        sql += ") FOR UPDATE";
    }
    std::vector<ResultPtr> sets;
    std::vector<SetAside> setAside;
    const std::size_t expectedSets = (position != nullptr ? 1U : 0U) + (devices.empty() ? 0U : 1U);
    if (!runStatements(conn, lookup, &sets, setAside) || sets.size() != expectedSets) {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (isTransactionConflict(conn)) return conflicted();
        logMessage(LogLevel::Error, "Error checking for existing device_addr: " + std::string(mysql_error(conn)));
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Refused;
    }
    if (position != nullptr) {
        const MYSQL_ROW row = mysql_fetch_row(sets.front().get());
        position->committed = row != nullptr && row[0] != nullptr ? std::strtoull(row[0], nullptr, 10) : 0;
        position->historyCommitted = row != nullptr && row[1] != nullptr ? std::strtoull(row[1], nullptr, 10) : 0;
        if (position->committed >= position->firstSeq ||
            (position->historyFrom && position->historyCommitted > *position->historyFrom)) {
            // Stored already, by a connection whose commit got through after
            // this writer had given up on it.
            if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
            return BatchOutcome::AlreadyStored;
        }
    }
    if (!devices.empty()) {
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
            if (row[3] != nullptr) device.counter = std::strtoll(row[3], nullptr, 10);
        }
    }

    // The rule of the one-by-one path, uplink by uplink in arrival order.
    std::vector<RowEffect> effects;
    effects.reserve(batch.size());
    std::vector<std::int64_t> packets;
    for (std::size_t u = 0; u < batch.size(); ++u) {
        const Uplink& uplink = batch[u];
        DeviceState& device = devices[deviceOfUplink[u]];
        if (!device.exists) {
            device.exists = true;
            device.counter = 1;
            effects.push_back(RowEffect::Inserted);
        } else if (device.fcnt && *device.fcnt == uplink.fcnt) {
            effects.push_back(RowEffect::Same);
        } else {
            ++device.increments;
            ++device.counter;
            effects.push_back(RowEffect::Counted);
        }
        if (extras.packets != nullptr) packets.push_back(device.counter);
        device.fcnt = uplink.fcnt;
        if (device.first == nullptr) device.first = &uplink;
        device.latest = &uplink;
    }

    // Then the writes: one statement rewrites each row of a known device by
    // its id (packet_counter raised by the batch's count of new counters) and
    // inserts each new device (in order of first appearance, packet_counter 1
    // and its further new counters); then the device table, the history, the
    // position, and the commit.
    Statements statements;
    if (!devices.empty()) {
        std::string& writes = statements.emplace_back().sql;
        writes =
            "INSERT INTO devicelog (id, datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
            "gateway_eui, payload) VALUES ";
        writes.reserve(writes.size() + batch.size() * 300);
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
            "snr = VALUES(snr), gateway_eui = VALUES(gateway_eui), payload = VALUES(payload)";
    }
    appendExtras(statements, conn, batch, effects, extras);
    statements.push_back({"COMMIT", {}});

    if (!runStatements(conn, statements, nullptr, setAside)) {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (isTransactionConflict(conn)) return conflicted();
        const std::string reason = mysql_error(conn);
        // The failed statement ended the run: undo what went before it.
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        logMessage(LogLevel::Verbose, "Batch of " + std::to_string(batch.size()) + " uplinks refused: " + reason);
        return BatchOutcome::Refused;
    }

    if (extras.packets != nullptr) *extras.packets = std::move(packets);
    if (extras.setAside != nullptr) *extras.setAside = std::move(setAside);
    if (logEnabled(LogLevel::Verbose)) {
        for (const RowEffect effect : effects) {
            switch (effect) {
            case RowEffect::Inserted: logMessage(LogLevel::Verbose, "Insert Device Log in Database."); break;
            case RowEffect::Same:
                logMessage(LogLevel::Verbose, "Update Device Log without incrementing packet counter.");
                break;
            case RowEffect::Counted:
                logMessage(LogLevel::Verbose, "Update Device Log with incremented packet counter.");
                break;
            case RowEffect::Refused: break;
            }
        }
    }
    return BatchOutcome::Stored;
}
