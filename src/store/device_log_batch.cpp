// Batched storage of uplinks: one lookup for the batch, then a statement per
// table, in one transaction, with the result of writing one by one.
#include "store/device_log_batch.h"

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "store/database_handler.h"
#include "store/effects.h"
#include "store/frame_counting.h"
#include "store/history.h"
#include "store/journal_position.h"
#include "store/mysql_handles.h"

namespace {

// What the uplinks do to one device address, worked out uplink by uplink as
// the one-by-one path would see the table.
struct DeviceState {
    bool existed = false;           // a row was there before the uplinks
    std::vector<std::string> ids;   // the ids of its rows (several only from other writers)
    bool exists = false;            // a row is there after the uplinks seen so far
    DeviceRow row;                  // that row, as counting sees it
    bool askedFrames = false;       // its frames counted before are asked for
    bool framesTaken = false;       // those not written yet are taken
    int increments = 0;             // packet_counter additions after the first row
    std::int64_t counter = 0;       // packet_counter of that row after the uplinks seen so far
    const Uplink* first = nullptr;  // the uplink that inserts the row, if they do
    const Uplink* latest = nullptr; // the uplink whose values the row shows at the end; none: unchanged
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

// Runs `statement` in a round trip of its own; its result set goes to
// `sets` when given. A statement of one of Quellmere's own tables that the
// server refuses, but for a conflict or the connection, is set aside
// (statement.h) into `setAside` and counts as run; any other failure: false.
// Never several statements in one text: a Galera node that aborts the
// transaction for a conflicting write set (a brute-force abort) in the middle
// of a multi-statement text reports no error and runs the rest of the text
// outside the transaction, each statement committing on its own; a statement
// of its own reports the abort.
bool runStatement(MYSQL* conn, const Statement& statement, std::vector<ResultPtr>* sets,
                  std::vector<SetAside>& setAside) {
    if (mysql_real_query(conn, statement.sql.data(), static_cast<unsigned long>(statement.sql.size())) != 0) {
        if (statement.ownTable.empty() || isConnectionError(conn) || isTransactionConflict(conn)) return false;
        setAside.push_back({std::string(statement.ownTable), mysql_errno(conn), mysql_error(conn)});
        return true;
    }
    if (mysql_field_count(conn) == 0) return true;
    ResultPtr result(mysql_store_result(conn));
    if (!result) return false;
    if (sets != nullptr) sets->push_back(std::move(result));
    return true;
}

// Runs `statements` in order, as runStatement; the first failure ends the run.
bool runStatements(MYSQL* conn, const Statements& statements, std::vector<ResultPtr>* sets,
                   std::vector<SetAside>& setAside) {
    for (const Statement& statement : statements) {
        if (!runStatement(conn, statement, sets, setAside)) return false;
    }
    return true;
}

// How writing a run of uplinks in an open transaction ended.
enum class Written {
    Done,
    Refused,  // the server refused a statement of devicelog's (`what` says which); the transaction goes on
    Failed,   // a conflict or the connection: the transaction is of no more use
};

// The uplinks' devices, in order of first appearance, with the stored rows
// they find and what each uplink does to them.
class DeviceWrites {
public:
    explicit DeviceWrites(std::span<const Uplink> uplinks) : uplinks_(uplinks) {
        ofUplink_.reserve(uplinks.size());
        for (const Uplink& uplink : uplinks) {
            std::string key = lookupKey(uplink.device_addr);
            const auto [it, added] = indexOf_.try_emplace(key, devices_.size());
            if (added) {
                devices_.emplace_back();
                keys_.push_back(std::move(key));
            }
            ofUplink_.push_back(it->second);
        }
    }

    bool empty() const { return devices_.empty(); }

    // The lookup of the stored rows, their rows locked until the commit. Of
    // several rows of one address (only other writers make them) the first
    // the server returns decides, as in the one-by-one lookup.
    std::string lookupStatement(MYSQL* conn) const {
        std::string sql =
            "SELECT id, device_addr, fcnt, packet_counter, datetime FROM devicelog WHERE device_addr IN (";
        appendKeys(sql, conn, keys_);
        return sql + ") FOR UPDATE";
    }
    void takeLookup(MYSQL_RES* result) {
        while (const MYSQL_ROW row = mysql_fetch_row(result)) {
            const unsigned long* lengths = mysql_fetch_lengths(result);
            if (row[0] == nullptr || row[1] == nullptr || lengths == nullptr) continue;
            const auto it = indexOf_.find(lookupKey(std::string_view(row[1], lengths[1])));
            if (it == indexOf_.end()) continue;
            DeviceState& device = devices_[it->second];
            device.ids.emplace_back(row[0], lengths[0]);
            if (device.existed) continue;
            device.existed = true;
            device.exists = true;
            if (row[2] != nullptr) device.row.fcnt = std::string(row[2], lengths[2]);
            if (row[3] != nullptr) device.counter = std::strtoll(row[3], nullptr, 10);
            if (row[4] != nullptr) device.row.datetime = std::string(row[4], lengths[4]);
        }
    }

    // The devices with an uplink that goes back against its row and the
    // uplinks before it (frame_counting.h): the frames they counted before
    // are asked for. Their keys; empty when there are none.
    std::vector<std::string> goingBack() {
        std::vector<DeviceReach> reach(devices_.size());
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            if (devices_[i].existed) reach[i].takeRow(devices_[i].row);
        }
        std::vector<std::string> keys;
        for (std::size_t u = 0; u < uplinks_.size(); ++u) {
            const std::size_t i = ofUplink_[u];
            if (reach[i].goesBack(uplinks_[u]) && devices_[i].existed && !devices_[i].askedFrames) {
                devices_[i].askedFrames = true;
                keys.push_back(keys_[i]);
            }
        }
        return keys;
    }
    std::string framesStatement(MYSQL* conn, const std::vector<std::string>& keys) const {
        std::string sql = "SELECT device_addr, counted_frames FROM quellmere_frames WHERE device_addr IN (";
        appendKeys(sql, conn, keys);
        return sql + ")";
    }
    // The frames counted before of the devices asked for: those of the table
    // (`result`, none when it could not be read), then those not written yet
    // (`unwritten`, oldest first).
    void takeFrames(MYSQL_RES* result, std::initializer_list<const PendingHistory*> unwritten) {
        while (result != nullptr) {
            const MYSQL_ROW row = mysql_fetch_row(result);
            if (row == nullptr) break;
            const unsigned long* lengths = mysql_fetch_lengths(result);
            if (row[0] == nullptr || row[1] == nullptr || lengths == nullptr) continue;
            const auto it = indexOf_.find(lookupKey(std::string_view(row[0], lengths[0])));
            if (it == indexOf_.end() || !devices_[it->second].askedFrames) continue;
            devices_[it->second].row.counted = CountedFrames::fromBytes(std::string_view(row[1], lengths[1]));
        }
        for (std::size_t u = 0; u < uplinks_.size(); ++u) {
            DeviceState& device = devices_[ofUplink_[u]];
            if (!device.askedFrames || device.framesTaken) continue;
            device.framesTaken = true;
            for (const PendingHistory* history : unwritten) {
                if (history != nullptr) history->addCountedFrames(uplinks_[u].device_addr, device.row.counted);
            }
        }
    }

    // The rule, uplink by uplink in arrival order: what each did to its row,
    // and the packet_counter the row held right after it.
    void apply(std::vector<RowEffect>& effects, std::vector<std::int64_t>& packets) {
        effects.clear();
        packets.clear();
        effects.reserve(uplinks_.size());
        packets.reserve(uplinks_.size());
        for (std::size_t u = 0; u < uplinks_.size(); ++u) {
            const Uplink& uplink = uplinks_[u];
            DeviceState& device = devices_[ofUplink_[u]];
            RowEffect effect = RowEffect::Inserted;
            if (!device.exists) {
                device.exists = true;
                device.counter = 1;
                device.row = newDeviceRow(uplink);
                device.first = &uplink;
            } else {
                effect = takeUplink(device.row, uplink);
                if (countedFrame(effect)) {
                    ++device.increments;
                    ++device.counter;
                }
            }
            if (rewritesRow(effect)) device.latest = &uplink;
            effects.push_back(effect);
            packets.push_back(device.counter);
        }
    }

    // The writes of devicelog: one statement rewrites each row of a known
    // device by its id (packet_counter raised by the uplinks' count of new
    // frames) and inserts each new device (in order of first appearance,
    // packet_counter 1 and its further new frames); a device whose row no
    // uplink rewrites but whose counter rises (frames stored late) gets an
    // update of the counter alone.
    void appendDeviceLogWrites(Statements& statements, MYSQL* conn) const {
        std::string writes =
            "INSERT INTO devicelog (id, datetime, device_addr, network, fcnt, packet_counter, dir, rssi, snr, "
            "gateway_eui, payload) VALUES ";
        writes.reserve(writes.size() + uplinks_.size() * 300);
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
        std::string counters;
        std::string counterIds;
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            const DeviceState& device = devices_[i];
            if (!device.existed) continue;
            if (device.latest != nullptr) {
                for (const std::string& id : device.ids) appendRow(id, keys_[i], *device.latest, device.increments);
            } else if (device.increments > 0) {
                for (const std::string& id : device.ids) {
                    counters += " WHEN " + id + " THEN " + std::to_string(device.increments);
                    counterIds += (counterIds.empty() ? "" : ", ") + id;
                }
            }
        }
        for (const DeviceState& device : devices_) {
            if (device.existed) continue;
            appendRow("NULL", device.first->device_addr, *device.latest, 1 + device.increments);
        }
        if (rows > 0) {
            writes +=
                " ON DUPLICATE KEY UPDATE datetime = VALUES(datetime), network = VALUES(network), fcnt = VALUES(fcnt), "
                "packet_counter = packet_counter + VALUES(packet_counter), dir = VALUES(dir), rssi = VALUES(rssi), "
                "snr = VALUES(snr), gateway_eui = VALUES(gateway_eui), payload = VALUES(payload)";
            statements.push_back({std::move(writes), {}});
        }
        if (!counterIds.empty()) {
            statements.push_back({"UPDATE devicelog SET packet_counter = packet_counter + CASE id" + counters +
                                      " END WHERE id IN (" + counterIds + ")",
                                  {}});
        }
    }

    // The device table's rows of the new devices: each with its devicelog
    // row's id and the time of its first uplink. Two writers that create one
    // device both write its key, so they meet on it: on one server (their
    // devicelog lookups' locks already collide), and in a cluster, whose
    // certification refuses the later commit. A row left from a devicelog row
    // deleted since is taken over.
    void appendDeviceTableWrites(Statements& statements, MYSQL* conn) const {
        std::string sql;
        bool first = true;
        for (const DeviceState& device : devices_) {
            if (device.existed) continue;
            sql += first ? "INSERT INTO quellmere_device (device_addr, devicelog_id, first_seen) VALUES " : ", ";
            first = false;
            sql += '(';
            appendSqlQuoted(sql, conn, device.first->device_addr);
            sql += ", (SELECT MIN(id) FROM devicelog WHERE device_addr = ";
            appendSqlQuoted(sql, conn, device.first->device_addr);
            sql += "), ";
            appendSqlQuoted(sql, conn, device.first->datetime);
            sql += ')';
        }
        if (first) return;
        sql += " ON DUPLICATE KEY UPDATE devicelog_id = VALUES(devicelog_id), "
               "first_seen = COALESCE(first_seen, VALUES(first_seen))";
        statements.push_back({std::move(sql), "quellmere_device"});
    }

    // Whether the first uplink's device had a row before: which of the
    // one-by-one path's messages tells a refusal.
    bool firstExisted() const { return !devices_.empty() && devices_.front().existed; }

private:
    static void appendKeys(std::string& sql, MYSQL* conn, const std::vector<std::string>& keys) {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i > 0) sql += ", ";
            appendSqlQuoted(sql, conn, keys[i]);
        }
    }

    std::span<const Uplink> uplinks_;
    std::unordered_map<std::string, std::size_t> indexOf_;
    std::vector<DeviceState> devices_;
    std::vector<std::string> keys_;
    std::vector<std::size_t> ofUplink_;
};

// Writes `uplinks` in the open transaction: the lookup, the rule, devicelog's
// rows and the device table's. `effects` and `packets` are filled when Done;
// `what` names the step that a Refused or Failed stopped at.
Written writeUplinks(MYSQL* conn, std::span<const Uplink> uplinks,
                     std::initializer_list<const PendingHistory*> unwritten, std::vector<RowEffect>& effects,
                     std::vector<std::int64_t>& packets, std::vector<SetAside>& setAside, std::string& what) {
    DeviceWrites devices(uplinks);
    effects.clear();
    packets.clear();
    if (devices.empty()) return Written::Done;
    const auto ended = [conn] { return isConnectionError(conn) || isTransactionConflict(conn); };
    std::vector<ResultPtr> sets;
    if (!runStatement(conn, Statement{devices.lookupStatement(conn), {}}, &sets, setAside) || sets.size() != 1) {
        what = "Error checking for existing device_addr: ";
        return ended() ? Written::Failed : Written::Refused;
    }
    devices.takeLookup(sets.front().get());
    sets.clear();
    if (const std::vector<std::string> back = devices.goingBack(); !back.empty()) {
        // A refusal is set aside: the uplinks are then counted by the plain
        // rule.
        const std::string frames = devices.framesStatement(conn, back);
        ResultPtr result;
        if (mysql_real_query(conn, frames.data(), static_cast<unsigned long>(frames.size())) == 0) {
            result.reset(mysql_store_result(conn));
        }
        if (!result) {
            if (ended()) {
                what = "Error reading the frames counted: ";
                return Written::Failed;
            }
            setAside.push_back({"quellmere_frames", mysql_errno(conn), mysql_error(conn)});
        }
        devices.takeFrames(result.get(), unwritten);
    }
    devices.apply(effects, packets);

    Statements writes;
    devices.appendDeviceLogWrites(writes, conn);
    const std::size_t deviceLogWrites = writes.size();
    devices.appendDeviceTableWrites(writes, conn);
    for (std::size_t i = 0; i < writes.size(); ++i) {
        if (runStatement(conn, writes[i], nullptr, setAside)) continue;
        what = i < deviceLogWrites ? (devices.firstExisted() ? "Error updating Device Log: " : "Error inserting Device Log: ")
                                   : "Error writing the device table: ";
        return ended() || i >= deviceLogWrites ? Written::Failed : Written::Refused;
    }
    return Written::Done;
}

// Everything a batch writes besides its devices' rows, in this order: the
// effects kept for the history, the history, the journal position. Hands the
// effects out.
void appendExtras(Statements& statements, MYSQL* conn, std::span<const Uplink> batch,
                  std::span<const RowEffect> effects, const BatchExtras& extras) {
    const JournalPosition* position = extras.position;
    if (extras.keepEffects && position != nullptr && !batch.empty()) {
        statements.push_back({effectsStatement(conn, position->instance, position->firstSeq, effects),
                              "quellmere_effects"});
    }
    if (extras.history != nullptr) extras.history->appendStatements(statements, conn, extras.historyWriter);
    if (position != nullptr) statements.push_back({positionStatement(conn, *position), "quellmere_journal"});
    if (extras.effects != nullptr) extras.effects->assign(effects.begin(), effects.end());
}

void logEffects(std::span<const RowEffect> effects) {
    if (!logEnabled(LogLevel::Verbose)) return;
    for (const RowEffect effect : effects) {
        switch (effect) {
        case RowEffect::Inserted: logMessage(LogLevel::Verbose, "Insert Device Log in Database."); break;
        case RowEffect::Same:
            logMessage(LogLevel::Verbose, "Update Device Log without incrementing packet counter.");
            break;
        case RowEffect::Counted:
            logMessage(LogLevel::Verbose, "Update Device Log with incremented packet counter.");
            break;
        case RowEffect::Late:
            logMessage(LogLevel::Verbose, "Keep Device Log: a copy of a frame counted before, or received earlier.");
            break;
        case RowEffect::LateCounted:
            logMessage(LogLevel::Verbose,
                       "Keep Device Log with incremented packet counter: a new frame, received before the stored one.");
            break;
        case RowEffect::Refused: break;
        }
    }
}

}  // namespace

BatchOutcome storeUplinksOneByOne(MYSQL* conn, std::span<const Uplink> batch, const BatchExtras& extras,
                                  std::vector<std::size_t>& refused) {
    refused.clear();
    std::vector<SetAside> setAside;
    // A statement that failed for the connection or for a conflict ends the
    // transaction's use: nothing of it may be committed.
    const auto failed = [conn, &extras] {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (extras.conflict != nullptr) *extras.conflict = mysql_error(conn);
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Conflict;
    };
    if (mysql_query(conn, kIsolation) != 0 || mysql_query(conn, "START TRANSACTION;") != 0) return failed();
    std::vector<RowEffect> effects(batch.size(), RowEffect::Refused);
    std::vector<std::int64_t> packets(batch.size(), 0);
    std::vector<RowEffect> one;
    std::vector<std::int64_t> onePacket;
    // What the uplinks before counted, for the frames an uplink asks for.
    PendingHistory earlier;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        // Each uplink under a savepoint: a statement of devicelog's that the
        // server refuses undoes its uplink alone.
        if (mysql_query(conn, "SAVEPOINT uplink") != 0) return failed();
        std::string what;
        const Written written =
            writeUplinks(conn, batch.subspan(i, 1), {extras.unwritten, &earlier}, one, onePacket, setAside, what);
        if (written == Written::Failed) return failed();
        if (written == Written::Refused) {
            logMessage(LogLevel::Error, what + std::string(mysql_error(conn)));
            if (mysql_query(conn, "ROLLBACK TO SAVEPOINT uplink") != 0) return failed();
            logMessage(LogLevel::Error, "Failed to insert Packet!");
            refused.push_back(i);
            continue;
        }
        effects[i] = one.front();
        packets[i] = onePacket.front();
        earlier.add(batch[i], effects[i]);
        logEffects(one);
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

    // A transaction that lost to another writer is rolled back whole and
    // reported, with the server's reason, for the batch to be stored again.
    const auto conflicted = [conn, &extras] {
        if (extras.conflict != nullptr) *extras.conflict = mysql_error(conn);
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return BatchOutcome::Conflict;
    };
    const auto ended = [&] {
        if (isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        return conflicted();
    };

    // The transaction opens and takes the journal position (its row locked:
    // a batch of an earlier connection that the server still holds commits
    // or rolls back before this one goes on).
    Statements opening{{kIsolation, {}}, {"START TRANSACTION", {}}};
    if (position != nullptr) {
        std::string& sql = opening
                               .emplace_back(Statement{"SELECT position, COALESCE(history_position, position) "
                                                       "FROM quellmere_journal WHERE instance = ",
                                                       {}})
                               .sql;
        appendSqlQuoted(sql, conn, position->instance);
        sql += " FOR UPDATE";
    }
    std::vector<ResultPtr> sets;
    std::vector<SetAside> setAside;
    if (!runStatements(conn, opening, &sets, setAside) || sets.size() != (position != nullptr ? 1U : 0U)) {
        if (isConnectionError(conn) || isTransactionConflict(conn)) return ended();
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

    std::vector<RowEffect> effects;
    std::vector<std::int64_t> packets;
    std::string what;
    const Written written = writeUplinks(conn, batch, {extras.unwritten}, effects, packets, setAside, what);
    if (written == Written::Failed) return ended();
    if (written == Written::Refused) {
        const std::string reason = mysql_error(conn);
        // The failed statement ended the batch: undo what went before it.
        if (mysql_query(conn, "ROLLBACK;") != 0 && isConnectionError(conn)) return BatchOutcome::ConnectionLost;
        if (what.starts_with("Error checking")) logMessage(LogLevel::Error, what + reason);
        logMessage(LogLevel::Verbose, "Batch of " + std::to_string(batch.size()) + " uplinks refused: " + reason);
        return BatchOutcome::Refused;
    }

    Statements statements;
    appendExtras(statements, conn, batch, effects, extras);
    statements.push_back({"COMMIT", {}});
    if (!runStatements(conn, statements, nullptr, setAside)) return ended();

    if (extras.packets != nullptr) *extras.packets = std::move(packets);
    if (extras.setAside != nullptr) *extras.setAside = std::move(setAside);
    logEffects(effects);
    return BatchOutcome::Stored;
}
