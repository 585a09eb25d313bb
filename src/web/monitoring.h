#pragma once
// /metrics and /health of a running Quellmere: the collectors of every
// metric family, and the health verdict, over the metrics the threads keep
// (link_metrics.h, store_metrics.h) and the figures the journal and the
// writer give. A scrape takes no lock that the receive thread or the writer
// waits on, but the journal's, for the moment it takes to add up its figures.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "metrics/exposition.h"
#include "web/health.h"
#include "link/link_metrics.h"
#include "store/store_metrics.h"

class DeviceLogWriter;
class HttpServer;
class Journal;

class Monitoring {
public:
    struct Sources {
        std::uint64_t journalLimitBytes = 0;
        std::chrono::seconds databaseDownLimit{60};
    };

    explicit Monitoring(Sources sources);

    // The journal and the writer whose figures are shown; before addRoutes.
    void attach(const Journal& journal, const DeviceLogWriter& writer) {
        journal_ = &journal;
        writer_ = &writer;
    }

    // Counted by the receive loop, the relay and the writer.
    LinkMetrics link;
    StoreMetrics store;

    void setLoopState(LoopState state) { loop_.store(state, std::memory_order_relaxed); }

    // The whole exposition of /metrics.
    std::string metricsText() const { return registry_.render(); }
    HealthReport health() const;
    // Gateways heard in the last 5 minutes.
    std::uint64_t gatewaysSeen() const;

    // GET /metrics and GET /health.
    void addRoutes(HttpServer& server) const;

    // A gateway counts as seen this long after its last datagram.
    static constexpr std::int64_t kGatewaySeenSeconds = 300;

private:
    void collect(Exposition& e) const;

    Sources sources_;
    const Journal* journal_ = nullptr;
    const DeviceLogWriter* writer_ = nullptr;
    MetricsRegistry registry_;
    std::atomic<LoopState> loop_{LoopState::Starting};
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};
