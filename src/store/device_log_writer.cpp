// The writer thread of the device log: one kept connection, batches read from
// the journal, each committed with the journal position it reaches.
#include "store/device_log_writer.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "store/database_handler.h"
#include "store/device_log_batch.h"
#include "store/effects.h"
#include "store/history.h"
#include "store/journal_position.h"
#include "store/mysql_handles.h"
#include "store/schema.h"
#include "base/log.h"

namespace {

// Seconds a statement of the writer waits for a row lock at most.
constexpr unsigned int kLockWaitSeconds = kDbTimeoutSeconds - 2;
static_assert(kDbTimeoutSeconds > 2);

std::int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A row another writer holds is waited for less long than a read may take
// (kDbTimeoutSeconds): the batch then ends as a conflict and is stored again,
// instead of the connection timing out while the server goes on with the
// transaction.
void limitLockWait(MYSQL* conn) {
    const std::string lockWait = "SET SESSION innodb_lock_wait_timeout = " + std::to_string(kLockWaitSeconds) + ";";
    mysql_query(conn, lockWait.c_str());
}

// What a write set aside costs, by its table.
std::string setAsideConsequence(const std::string& table) {
    if (table == "quellmere_journal") {
        return ": the journal's position is not recorded, so the uplinks since the position last recorded are "
               "stored again after a restart";
    }
    if (table == "quellmere_effects") {
        return ": after a crash, the history of those batches counts their uplinks for their gateways only";
    }
    if (table == "quellmere_device") return ": the device table lacks those devices";
    if (table == "quellmere_frames") return ": a copy of those frames that comes late counts again";
    return ": that part of the history is left out";
}

// A committed batch in the metrics: its time, and each uplink's time from
// reception to the commit (for those whose reception time is known).
void observeCommitted(StoreMetrics& metrics, std::chrono::steady_clock::time_point began,
                      const std::vector<Uplink>& batch) {
    const auto end = std::chrono::steady_clock::now();
    metrics.reachable();
    metrics.batchSeconds.observe(std::chrono::duration<double>(end - began).count());
    const std::int64_t commitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    for (const Uplink& uplink : batch) {
        if (uplink.receivedAtUs > 0) {
            metrics.storeDelaySeconds.observe(static_cast<double>(commitUs - uplink.receivedAtUs) / 1e6);
        }
    }
}

}  // namespace

DeviceLogWriter::DeviceLogWriter(DbTarget target, Journal& journal, Options options)
    : target_(std::move(target)), journal_(journal), options_(options) {}

DeviceLogWriter::~DeviceLogWriter() {
    if (thread_.joinable()) stop(std::chrono::milliseconds(0));
}

void DeviceLogWriter::start() {
    thread_ = std::thread([this] { run(); });
}

void DeviceLogWriter::stop(std::chrono::milliseconds grace) {
    deadlineNs_.store(steadyNowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count());
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool DeviceLogWriter::pastDeadline() const {
    return stopping_.load() && steadyNowNs() >= deadlineNs_.load();
}

bool DeviceLogWriter::pause(std::chrono::milliseconds duration) {
    // Short steps, so that a stop ends the wait within 10 ms of its deadline.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
        if (pastDeadline()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !pastDeadline();
}

void DeviceLogWriter::run() {
    ConnectionPtr conn;
    std::vector<JournalRecord> records;
    // The records of the batch at hand, split by kind, each with its
    // position in the journal; empty when a new batch is to be read.
    std::vector<Uplink> batch;
    std::vector<std::uint64_t> batchSeqs;
    std::vector<GatewayReport> reports;
    std::vector<std::uint64_t> reportSeqs;
    std::uint64_t firstSeq = 0;
    std::uint64_t lastSeq = 0;
    auto backoff = options_.backoffMin;
    auto conflictBackoff = options_.conflictBackoffMin;
    auto lastTransaction = std::chrono::steady_clock::now() - options_.minTransactionGap;
    std::vector<JournalRecord> more;

    // The history of the stored records past the history's position
    // (historyDone; read from the table once, then moved by this writer's own
    // transactions), summed up to record pendingUpTo.
    const unsigned int writer = writerKey(journal_.instance());
    PendingHistory pending;
    std::uint64_t pendingUpTo = 0;
    std::size_t pendingRecords = 0;  // records summed since the last write
    bool caughtUp = true;            // no full batch waited behind the last one read
    bool idle = false;               // the last read found nothing
    std::optional<std::uint64_t> historyDone;
    std::uint64_t storedUpTo = 0;  // the devicelog position this writer last saw
    auto lastFlush = std::chrono::steady_clock::now();
    // A transaction that only writes the history is under way.
    bool flushOnly = false;
    std::vector<RowEffect> effects;
    std::vector<std::int64_t> packets;
    // Where the walk through the kept effects stands: the batch (by its
    // first record) and the index of the next uplink in it. A stored batch
    // may come back from the journal in several reads.
    std::uint64_t effectRow = 0;
    std::size_t effectIndex = 0;
    // The walk has summed part of a stored batch and not the rest: the
    // history may not be written now, as its position would fall inside
    // the batch and the batch's effects, needed for the rest, would be
    // removed with it.
    bool midBatch = false;
    bool clearFailed = false;  // said once
    std::vector<SetAside> setAside;
    // The tables and server errors of the statements set aside so far: each
    // is said once, and counted every time.
    std::set<std::pair<std::string, unsigned int>> setAsideSaid;
    const auto written = [&](std::uint64_t upTo) {
        pending.clear();
        pendingRecords = 0;
        historyDone = upTo;
        pendingUpTo = std::max(pendingUpTo, upTo);
        lastFlush = std::chrono::steady_clock::now();
    };
    // Sums the stored records `items` (with `seqs`) up to count that the
    // history does not hold yet, with the effects kept for their batches.
    const auto sumStored = [&](const auto& items, const std::vector<std::uint64_t>& seqs, std::size_t count,
                               const std::map<std::uint64_t, std::string>& kept) {
        std::size_t missing = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const bool summed = seqs[i] <= std::max(pendingUpTo, historyDone.value_or(0));
            if constexpr (std::is_same_v<std::decay_t<decltype(items[i])>, Uplink>) {
                // The batch a record belongs to is the last one that begins
                // at or before it.
                auto row = kept.upper_bound(seqs[i]);
                std::optional<RowEffect> effect;
                if (row != kept.begin()) {
                    --row;
                    if (row->first != effectRow) {
                        effectRow = row->first;
                        effectIndex = 0;
                    }
                    if (effectIndex < row->second.size()) effect = effectOfLetter(row->second[effectIndex]);
                    ++effectIndex;
                    midBatch = effectIndex < row->second.size();
                }
                if (summed) continue;
                if (!effect) ++missing;
                pending.add(items[i], effect.value_or(RowEffect::Refused));
            } else {
                if (summed) continue;
                pending.add(items[i]);
            }
            ++pendingRecords;
        }
        if (missing > 0) {
            logMessage(LogLevel::Error, "History: what " + std::to_string(missing) +
                                            " stored uplinks did to devicelog is not known; they count for their "
                                            "gateways only.");
        }
    };
    // The journal keeps every record that is not stored whole.
    const auto release = [&] {
        journal_.markStored(storedUpTo, options_.history ? historyDone.value_or(0) : storedUpTo);
    };
    const auto flushDue = [&] {
        return options_.history && historyDone && !pending.empty() && !midBatch &&
               ((caughtUp && std::chrono::steady_clock::now() - lastFlush >= options_.historyFlushInterval) ||
                (idle && pendingRecords >= options_.maxBatch) || pending.rows() >= options_.historyFlushRows ||
                pendingRecords >= options_.historyFlushRecords);
    };

    for (;;) {
        if (batch.empty() && reports.empty() && !flushOnly) {
            if (pastDeadline()) break;
            const bool ending = stopping_.load() && journal_.drained();
            if (flushDue() || (ending && options_.history && !pending.empty() && historyDone && !midBatch)) {
                flushOnly = true;
            } else if (ending) {
                break;
            } else {
                journal_.readBatch(records, options_.maxBatch, std::chrono::milliseconds(200));
                idle = records.empty();
                if (idle) {
                    caughtUp = true;
                    if (options_.metrics != nullptr && !stopping_.load()) checkIdle(conn);
                    continue;
                }
                // Under load, uplinks are gathered for a few milliseconds: a
                // transaction costs the server far more than an uplink in it. At
                // low load the gap has passed and an uplink is stored at once.
                const auto since = std::chrono::steady_clock::now() - lastTransaction;
                if (since < options_.minTransactionGap && records.size() < options_.maxBatch && !stopping_.load()) {
                    std::this_thread::sleep_for(options_.minTransactionGap - since);
                    while (records.size() < options_.maxBatch) {
                        journal_.readBatch(more, options_.maxBatch - records.size(), std::chrono::milliseconds(0));
                        if (more.empty()) break;
                        for (JournalRecord& r : more) records.push_back(std::move(r));
                    }
                }
                // Behind a backlog while the journal holds a full batch more
                // than this one; what comes in meanwhile at live rates is less.
                caughtUp = journal_.durablePosition() - records.back().seq < options_.maxBatch;
                firstSeq = records.front().seq;
                lastSeq = records.back().seq;
                for (JournalRecord& r : records) {
                    if (Uplink* u = std::get_if<Uplink>(&r.item)) {
                        batch.push_back(std::move(*u));
                        batchSeqs.push_back(r.seq);
                    } else {
                        reports.push_back(std::move(std::get<GatewayReport>(r.item)));
                        reportSeqs.push_back(r.seq);
                    }
                }
                records.clear();
            }
        }
        if (pastDeadline()) break;

        if (!conn) {
            MYSQL* handle = nullptr;
            // Logs its failure, a line for each host tried.
            if (!connect_database(target_, handle)) {
                if (options_.metrics != nullptr) options_.metrics->unreachable();
                if (!pause(backoff)) break;
                backoff = std::min(backoff * 2, options_.backoffMax);
                continue;
            }
            conn.reset(handle);
            limitLockWait(conn.get());
            connects_.fetch_add(1, std::memory_order_relaxed);
            if (options_.metrics != nullptr) options_.metrics->reachable();
            backoff = options_.backoffMin;
        }
        if (options_.history && !historyDone) {
            // Once, before anything is summed: later the writer's own
            // transactions move it.
            historyDone = readHistoryPosition(conn.get(), journal_.instance());
            if (!historyDone) {
                conn.reset();
                if (!pause(backoff)) break;
                continue;
            }
        }

        lastTransaction = std::chrono::steady_clock::now();
        nextIdleCheck_ = lastTransaction + options_.idleCheck;
        JournalPosition position;
        position.instance = journal_.instance();
        position.firstSeq = firstSeq;
        position.seq = lastSeq;
        BatchExtras extras;
        if (flushOnly) {
            // The devicelog position stays where it is.
            position.firstSeq = storedUpTo + 1;
            position.seq = storedUpTo;
        }
        if (!options_.history) {
            position.historySeq = lastSeq;
        } else {
            // The history summed so far is written with the batch when due;
            // the batch's own part is summed once it is stored.
            if (flushOnly || flushDue()) {
                position.historySeq = pendingUpTo;
                extras.history = &pending;
            }
            position.historyFrom = historyDone;
            extras.historyWriter = writer;
            extras.keepEffects = true;
            extras.unwritten = &pending;
        }
        if (options_.history || options_.onStored) extras.effects = &effects;
        if (options_.onStored) extras.packets = &packets;
        std::string conflict;
        extras.position = &position;
        extras.conflict = &conflict;
        extras.setAside = &setAside;
        setAside.clear();
        effects.clear();
        packets.clear();
        BatchOutcome outcome = storeUplinkBatch(conn.get(), batch, extras);
        if (outcome == BatchOutcome::AlreadyStored) {
            // A transaction whose commit got through after the writer had
            // given up on its connection: what the positions cover is
            // stored.
            flushOnly = false;
            std::optional<std::map<std::uint64_t, std::string>> kept;
            if (options_.history) {
                // It wrote the history summed so far.
                if (position.historyCommitted > *historyDone) written(position.historyCommitted);
                kept = readEffects(conn.get(), journal_.instance(), *historyDone, position.committed);
                if (!kept) {
                    conn.reset();
                    if (!pause(backoff)) break;
                    continue;
                }
            }
            // Records are in journal order: what is stored is a prefix. It is
            // summed for the history unless written.
            const auto storedPrefix = [&](auto& items, std::vector<std::uint64_t>& seqs) {
                const auto end = std::upper_bound(seqs.begin(), seqs.end(), position.committed);
                const auto count = end - seqs.begin();
                if (kept) sumStored(items, seqs, static_cast<std::size_t>(count), *kept);
                items.erase(items.begin(), items.begin() + count);
                seqs.erase(seqs.begin(), end);
                return static_cast<std::uint64_t>(count);
            };
            stored_.fetch_add(storedPrefix(batch, batchSeqs), std::memory_order_relaxed);
            storedPrefix(reports, reportSeqs);
            storedUpTo = std::max(storedUpTo, position.committed);
            if (options_.history) pendingUpTo = std::max(pendingUpTo, std::min(lastSeq, position.committed));
            firstSeq = std::max(firstSeq, position.committed + 1);
            release();
            continue;
        }
        std::vector<std::size_t> refused;
        if (outcome == BatchOutcome::Refused) {
            // Stored one uplink at a time, so that only the uplinks the
            // server refuses are lost, each with the one-by-one messages.
            if (options_.metrics != nullptr) options_.metrics->refused();
            outcome = storeUplinksOneByOne(conn.get(), batch, extras, refused);
        }
        if (outcome == BatchOutcome::Stored) {
            for (const SetAside& left : setAside) {
                if (setAsideSaid.emplace(left.table, left.code).second) {
                    logMessage(LogLevel::Error,
                               "The database refused a write to " + left.table + " (" + left.message +
                                   "); storing goes on without it" + setAsideConsequence(left.table) +
                                   " (said once for this table and error; quellmere_database_writes_set_aside_total counts "
                                   "each).");
                }
                if (options_.metrics != nullptr) options_.metrics->setAside(left);
            }
            storedUpTo = position.seq;
            if (extras.history != nullptr) {
                written(*position.historySeq);
                // Outside the transaction: a failure here costs only room.
                const std::string clear = clearEffectsStatement(conn.get(), journal_.instance(), *historyDone);
                if (mysql_real_query(conn.get(), clear.data(), static_cast<unsigned long>(clear.size())) != 0 &&
                    !clearFailed) {
                    clearFailed = true;
                    logMessage(LogLevel::Error, "Error removing the effects of batches whose history is written "
                                                "(quellmere_effects keeps them until it can): " +
                                                    std::string(mysql_error(conn.get())));
                }
            }
            if (options_.history && !flushOnly) {
                for (std::size_t i = 0; i < batch.size() && i < effects.size(); ++i) pending.add(batch[i], effects[i]);
                for (const GatewayReport& r : reports) pending.add(r);
                pendingRecords += batch.size() + reports.size();
                pendingUpTo = std::max(pendingUpTo, position.seq);
            }
            release();
            if (flushOnly) {
                flushOnly = false;
                continue;  // nothing else was written
            }
            // The refused uplinks are not in the table: the metrics and the
            // live feed see only those that are.
            for (auto at = refused.rbegin(); at != refused.rend(); ++at) {
                const auto offset = static_cast<std::ptrdiff_t>(*at);
                batch.erase(batch.begin() + offset);
                if (static_cast<std::size_t>(offset) < effects.size()) effects.erase(effects.begin() + offset);
                if (static_cast<std::size_t>(offset) < packets.size()) packets.erase(packets.begin() + offset);
            }
            if (options_.metrics != nullptr) observeCommitted(*options_.metrics, lastTransaction, batch);
            if (options_.onStored) options_.onStored(StoredUplinks{batch, effects, packets});
            stored_.fetch_add(batch.size(), std::memory_order_relaxed);
            failed_.fetch_add(refused.size(), std::memory_order_relaxed);
            batches_.fetch_add(1, std::memory_order_relaxed);
            batch.clear();
            batchSeqs.clear();
            reports.clear();
            reportSeqs.clear();
            conflictBackoff = options_.conflictBackoffMin;
            continue;
        }
        if (outcome == BatchOutcome::Conflict) {
            // Rolled back whole: the batch is stored again from the journal,
            // and no position passes an uplink that is not in the table.
            retries_.fetch_add(1, std::memory_order_relaxed);
            logMessage(LogLevel::Normal, "Batch of " + std::to_string(batch.size()) +
                                             " uplinks lost to another transaction (" + conflict +
                                             "); storing it again in " + std::to_string(conflictBackoff.count()) +
                                             " ms.");
            if (!pause(conflictBackoff)) break;
            conflictBackoff = std::min(conflictBackoff * 2, options_.conflictBackoffMax);
            continue;
        }
        // The connection failed: the batch stays and is sent again on the
        // next connection (unless its commit got through; see above).
        logMessage(LogLevel::Error, "DB Connection Error: " + std::string(mysql_error(conn.get())));
        conn.reset();
        if (options_.metrics != nullptr) options_.metrics->unreachable();
    }
}

void DeviceLogWriter::checkIdle(ConnectionPtr& conn) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextIdleCheck_) return;
    nextIdleCheck_ = now + options_.idleCheck;
    if (conn) {
        if (mysql_ping(conn.get()) == 0) {
            options_.metrics->reachable();
            return;
        }
        logMessage(LogLevel::Error, "DB Connection Error: " + std::string(mysql_error(conn.get())));
        conn.reset();
        options_.metrics->unreachable();
        return;
    }
    MYSQL* handle = nullptr;
    if (!connect_database(target_, handle)) {
        options_.metrics->unreachable();
        return;
    }
    conn.reset(handle);
    limitLockWait(conn.get());
    connects_.fetch_add(1, std::memory_order_relaxed);
    options_.metrics->reachable();
}
