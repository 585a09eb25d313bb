// Histograms: the bucket of an observation and the cumulative snapshot.
#include "metrics/metric.h"

#include <algorithm>
#include <stdexcept>

Histogram::Histogram(std::initializer_list<double> bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {
    // is_sorted accepts equal neighbours, so adjacent_find refuses them: with {1, 1} the second
    // bucket would never be counted.
    if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
        std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
        throw std::logic_error("histogram bounds must rise");
    }
}

void Histogram::observe(double value) {
    // The first bound at or above the value: "le" is inclusive.
    const auto index = static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), value) -
                                                bounds_.begin());
    // With bounds {1, 5}, the value 1 goes to index 0, 3 to index 1 and 9 to index 2, the added
    // last bucket.
    buckets_[index].fetch_add(1, std::memory_order_relaxed);
    sum_.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
    Snapshot s;
    s.bounds = bounds_;
    s.cumulative.resize(bounds_.size() + 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i <= bounds_.size(); ++i) {
        // Each bucket is loaded once, so the running total cannot fall even while observe() adds.
        total += buckets_[i].load(std::memory_order_relaxed);
        s.cumulative[i] = total;
    }
    s.sum = sum_.load(std::memory_order_relaxed);
    return s;
}
