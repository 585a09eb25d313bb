#pragma once
// The standard process metrics (process_cpu_seconds_total, resident and
// virtual memory, start time, open and maximum file descriptors), read from
// /proc/self at each scrape as Prometheus's client libraries read them.

#include <cstdint>
#include <optional>

#include "metrics/exposition.h"

struct ProcessStats {
    double cpuSeconds = 0;             // user and system
    std::uint64_t residentBytes = 0;
    std::uint64_t virtualBytes = 0;
    double startTimeSeconds = 0;       // since the Unix epoch
    std::uint64_t openFds = 0;
    std::uint64_t maxFds = 0;          // the soft limit
    double virtualMaxBytes = -1;       // the soft limit of the address space; -1 without one
};

// nullopt when /proc cannot be read.
std::optional<ProcessStats> readProcessStats();

// Writes the process_* families; nothing when /proc cannot be read.
void collectProcessMetrics(Exposition& exposition);
