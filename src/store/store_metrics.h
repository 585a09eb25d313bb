#pragma once
// The writer's metrics: whether its database connection works, its errors,
// the statements of its own tables set aside, the time each batch takes and
// the time from an uplink's reception to its commit. The writer thread sets
// them; a scrape or a health check reads them without a lock (but the last
// set-aside's text, behind a lock held for a copy).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/statement.h"
#include "metrics/metric.h"

class StoreMetrics {
public:
    // The writer's connection works (a connect, a batch or a check got
    // through).
    void reachable();
    // A connection attempt, a batch or a check failed on the connection:
    // one error, and the database counts as unreachable from then on.
    void unreachable();
    // A batch the server refused (rolled back; stored again one by one):
    // one error; the connection works.
    void refused() { errors.add(); }
    // A statement of one of Quellmere's own tables that the server refused
    // and the batch committed without (statement.h).
    void setAside(const SetAside& what);

    bool up() const { return up_.load(std::memory_order_relaxed); }
    // How long the database has been unreachable (zero while it is reachable).
    std::chrono::steady_clock::duration downFor(std::chrono::steady_clock::time_point now) const;

    // The latest statement set aside: when (steady clock), and its table and
    // the server's text.
    struct LastSetAside {
        std::chrono::steady_clock::time_point at;
        std::string table;
        std::string message;
    };
    std::optional<LastSetAside> lastSetAside() const;
    std::uint64_t setAsideTotal() const;

    Counter errors;
    // Statements set aside, by table (kOwnTables).
    Counter setAsideByTable[kOwnTableCount];
    // Seconds a committed batch took, from its first statement to its commit.
    Histogram batchSeconds{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    // Seconds from an uplink's reception to the commit that stored it: long
    // while a backlog is stored after an outage.
    Histogram storeDelaySeconds{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 300, 900, 3600, 14400};

private:
    std::atomic<bool> up_{false};
    std::atomic<std::int64_t> downSinceNs_{0};  // steady clock; 0 while up
    mutable std::mutex lastMutex_;
    std::optional<LastSetAside> last_;
};
