// quellmere-bench-metrics: nanoseconds that counting the metrics adds, per
// datagram and per uplink, on the receive thread and on the writer, and what
// one /metrics answer costs to write: the figures behind "the metrics add at
// most 1 µs of CPU per uplink".

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/uplink_decoder.h"
#include "store/device_log_writer.h"
#include "store/journal.h"
#include "web/monitoring.h"
#include "wire.h"

namespace {

constexpr std::size_t kGateways = 10;
constexpr std::array<const char*, 8> kDevAddrs = {"260b1234", "26011a2b", "00abcdef", "48000123",
                                                  "e0040001", "fc00ab01", "5a001122", "7e123456"};

// PUSH_DATA datagrams of one uplink each, from kGateways gateways.
std::vector<std::string> datagrams() {
    std::vector<std::string> out;
    for (std::size_t g = 0; g < kGateways; ++g) {
        const std::vector<wire::RxpkEntry> entries{wire::rxpk(wire::dataFrame({}))};
        const wire::Bytes d = wire::pushData(0x1234, 0x00800000A0000000 + g, entries);
        out.emplace_back(d.begin(), d.end());
    }
    return out;
}

// What the receive loop counts for a PUSH_DATA of one uplink: the datagram,
// its answer, its uplink's operator, its entries, the kernel's drop count
// and the gateway table's tick.
void BM_ReceiveThreadPerUplink(benchmark::State& state) {
    LinkMetrics metrics;
    const std::vector<std::string> sent = datagrams();
    DatagramCounts counts;
    counts.uplinks = 1;
    std::size_t i = 0;
    const std::int64_t now = std::time(nullptr);
    for (auto _ : state) {
        const std::string& d = sent[i % kGateways];
        metrics.datagramReceived(d, now);
        metrics.ackSent(proto::kPushAck);
        metrics.uplinkDecoded(kDevAddrs[i % kDevAddrs.size()]);
        metrics.decoded(counts);
        metrics.kernelDropsSeen(0);
        metrics.tick(now);
        ++i;
    }
    benchmark::DoNotOptimize(metrics.uplinksDecoded.value());
}
BENCHMARK(BM_ReceiveThreadPerUplink);

// What the writer counts per uplink of a batch of 1,000: its share of the
// batch time and its store delay.
void BM_WriterPerUplink(benchmark::State& state) {
    StoreMetrics metrics;
    std::size_t i = 0;
    for (auto _ : state) {
        if (i % 1000 == 0) {
            metrics.reachable();
            metrics.batchSeconds.observe(0.012);
        }
        metrics.storeDelaySeconds.observe(0.05 + static_cast<double>(i % 100) / 1000);
        ++i;
    }
    benchmark::DoNotOptimize(metrics.storeDelaySeconds.snapshot().sum);
}
BENCHMARK(BM_WriterPerUplink);

// One /metrics answer: every family, 10 gateways, 8 operators heard, the
// process metrics from /proc.
void BM_MetricsText(benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("quellmere-bench-metrics-" + std::to_string(getpid()));
    {
        Journal::Options options;
        options.folder = folder;
        Journal journal(options, 0);
        DeviceLogWriter writer(DbTarget{"127.0.0.1", 1, "u", "p", "d"}, journal);
        Monitoring monitoring(Monitoring::Sources{1ULL << 30, std::chrono::seconds(60)});
        monitoring.attach(journal, writer);
        const std::int64_t now = std::time(nullptr);
        for (const std::string& d : datagrams()) monitoring.link.datagramReceived(d, now);
        for (const char* devAddr : kDevAddrs) monitoring.link.uplinkDecoded(devAddr);
        monitoring.link.tick(now);
        std::size_t bytes = 0;
        for (auto _ : state) bytes = monitoring.metricsText().size();
        // A label, not a counter: the CSV report wants every counter in every benchmark.
        state.SetLabel(std::to_string(bytes));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_MetricsText);

}  // namespace

BENCHMARK_MAIN();
