// The writer's metrics: the database's reachability over time.
#include "store/store_metrics.h"

namespace {

std::int64_t steadyNs(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

void StoreMetrics::reachable() {
    up_.store(true, std::memory_order_relaxed);
    downSinceNs_.store(0, std::memory_order_relaxed);
}

void StoreMetrics::unreachable() {
    errors.add();
    if (downSinceNs_.load(std::memory_order_relaxed) == 0) {
        downSinceNs_.store(steadyNs(std::chrono::steady_clock::now()), std::memory_order_relaxed);
    }
    up_.store(false, std::memory_order_relaxed);
}

std::chrono::steady_clock::duration StoreMetrics::downFor(std::chrono::steady_clock::time_point now) const {
    const std::int64_t since = downSinceNs_.load(std::memory_order_relaxed);
    if (since == 0 || up()) return {};
    return std::chrono::nanoseconds(steadyNs(now) - since);
}

void StoreMetrics::setAside(const SetAside& what) {
    for (std::size_t i = 0; i < kOwnTableCount; ++i) {
        if (kOwnTables[i] == what.table) setAsideByTable[i].add();
    }
    const std::lock_guard<std::mutex> lock(lastMutex_);
    last_ = LastSetAside{std::chrono::steady_clock::now(), what.table, what.message};
}

std::optional<StoreMetrics::LastSetAside> StoreMetrics::lastSetAside() const {
    const std::lock_guard<std::mutex> lock(lastMutex_);
    return last_;
}

std::uint64_t StoreMetrics::setAsideTotal() const {
    std::uint64_t total = 0;
    for (const Counter& c : setAsideByTable) total += c.value();
    return total;
}
