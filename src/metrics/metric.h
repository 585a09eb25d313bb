#pragma once
// The metric values Quellmere keeps: counters, gauges and histograms with
// fixed buckets, each updated with atomic operations and no lock, so that the
// threads that count (the receive thread, the relay, the writer) never wait
// for a reader, and a reader (a scrape) never waits for them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

// Rises by whole numbers and never falls while the process runs.
class Counter {
public:
    void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> value_{0};
};

// A value that is set.
class Gauge {
public:
    void set(std::int64_t value) { value_.store(value, std::memory_order_relaxed); }
    std::int64_t value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> value_{0};
};

// Observations counted into buckets of fixed upper bounds, with their sum.
class Histogram {
public:
    // `bounds`: the buckets' upper bounds (inclusive), ascending; the bucket
    // above the last (+Inf) is added.
    explicit Histogram(std::initializer_list<double> bounds);

    void observe(double value);

    struct Snapshot {
        std::vector<double> bounds;
        // Observations at or below each bound, then all of them (+Inf):
        // bounds.size() + 1 values, never falling from one to the next.
        std::vector<std::uint64_t> cumulative;
        double sum = 0;
        std::uint64_t count() const { return cumulative.empty() ? 0 : cumulative.back(); }
    };
    // The counts of a moment. Observations made while it is taken may be in
    // the buckets and not yet in the sum, or the other way round.
    Snapshot snapshot() const;

private:
    std::vector<double> bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // bounds_.size() + 1, not cumulative
    std::atomic<double> sum_{0};
};
