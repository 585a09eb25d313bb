#pragma once
// The writer thread: reads uplinks and gateway reports from the journal in
// arrival order and stores them in the device log and the history over one
// kept connection, in batches, each batch committed together with the
// journal position it reaches; reconnects with bounded back-off when the
// database fails, and stores a batch again that lost to another writer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "base/settings.h"
#include "store/database_handler.h"
#include "store/journal.h"
#include "store/mysql_handles.h"
#include "store/store_metrics.h"

// Where the device log lives: the [Database] settings.
using DbTarget = Settings::Database;

// What one commit stored, handed on by the writer: the uplinks in journal
// order (never one the server refused), what each did to devicelog and the
// packet_counter its device's row held right after it.
struct StoredUplinks {
    std::span<const Uplink> uplinks;
    std::span<const RowEffect> effects;
    std::span<const std::int64_t> packets;
};

class DeviceLogWriter {
public:
    struct Options {
        // Uplinks per transaction at most; a batch is whatever waits, so at
        // low load it is a single uplink.
        std::size_t maxBatch = 1000;
        // Wait before the first reconnect; doubled after every failed attempt
        // up to backoffMax.
        std::chrono::milliseconds backoffMin{100};
        std::chrono::milliseconds backoffMax{5000};
        // Transactions begin at least this far apart while uplinks keep
        // coming; what arrives meanwhile joins the next batch.
        std::chrono::milliseconds minTransactionGap{50};
        // A batch that lost to another transaction (another writer of the
        // same rows) is stored again after this wait, doubled after every
        // further loss up to conflictBackoffMax.
        std::chrono::milliseconds conflictBackoffMin{50};
        std::chrono::milliseconds conflictBackoffMax{2000};
        // Keeps the history (gateways, device days, traffic). It is summed
        // over batches, with each batch's effects on devicelog kept in its
        // transaction, and written with a batch (or on its own while none
        // comes) once historyFlushInterval has passed and the writer has
        // caught up with the journal, so that the history is that late at
        // most while storing keeps up; behind a backlog it is summed on (a
        // row then costs one write per backlog, not one per batch) until the
        // journal is read to its end, or it holds historyFlushRows rows or
        // historyFlushRecords records. The journal keeps every record until
        // its history is written.
        bool history = true;
        std::chrono::milliseconds historyFlushInterval{2000};
        std::size_t historyFlushRows = 100000;
        std::size_t historyFlushRecords = 200000;
        // When set, the writer keeps these figures and, while no uplink
        // waits, checks its connection every idleCheck, so that they tell
        // whether the database is reachable between uplinks too.
        StoreMetrics* metrics = nullptr;
        std::chrono::milliseconds idleCheck{5000};
        // Called on the writer thread after each commit with what it stored
        // (the live feed, the dashboard's device index); it must return at
        // once, never wait.
        std::function<void(const StoredUplinks&)> onStored;
    };

    // The writer is the journal's only reader.
    DeviceLogWriter(DbTarget target, Journal& journal, Options options);
    DeviceLogWriter(DbTarget target, Journal& journal) : DeviceLogWriter(std::move(target), journal, Options{}) {}
    ~DeviceLogWriter();
    DeviceLogWriter(const DeviceLogWriter&) = delete;
    DeviceLogWriter& operator=(const DeviceLogWriter&) = delete;

    void start();

    // Call after Journal::stopWriting: stores what the journal holds for up
    // to `grace`, then ends the thread. What is not stored stays in the
    // journal for the next start.
    void stop(std::chrono::milliseconds grace);

    std::uint64_t stored() const { return stored_.load(std::memory_order_relaxed); }
    std::uint64_t failed() const { return failed_.load(std::memory_order_relaxed); }
    std::uint64_t batches() const { return batches_.load(std::memory_order_relaxed); }
    std::uint64_t connects() const { return connects_.load(std::memory_order_relaxed); }
    // Batches stored again after losing to another transaction.
    std::uint64_t retries() const { return retries_.load(std::memory_order_relaxed); }

private:
    void run();
    // Sleeps for `duration` unless a stop's deadline comes first; false then.
    bool pause(std::chrono::milliseconds duration);
    bool pastDeadline() const;
    // With metrics, while nothing waits: pings the kept connection, or opens
    // one, at most every idleCheck.
    void checkIdle(ConnectionPtr& conn);

    const DbTarget target_;
    Journal& journal_;
    const Options options_;
    std::thread thread_;

    std::atomic<bool> stopping_{false};
    std::atomic<std::int64_t> deadlineNs_{0};  // steady clock, valid when stopping_
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> failed_{0};
    std::atomic<std::uint64_t> batches_{0};
    std::atomic<std::uint64_t> connects_{0};
    std::atomic<std::uint64_t> retries_{0};
    std::chrono::steady_clock::time_point nextIdleCheck_{};  // the writer thread's
};
