// The process_* metrics from /proc/self/stat, /proc/stat and /proc/self/fd.
#include "metrics/process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::optional<std::string> readText(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    // Copies to the end of the stream; files in /proc report a size of 0, so the length cannot be
    // asked for first.
    text << in.rdbuf();
    return text.str();
}

// Seconds since the Unix epoch at which the machine booted (btime of
// /proc/stat, which is slow to read on a machine with many interrupts).
std::optional<std::uint64_t> readBootTime() {
    std::ifstream in("/proc/stat");
    std::string key;
    while (in >> key) {
        if (key == "btime") {
            std::uint64_t seconds = 0;
            if (in >> seconds) return seconds;
            return std::nullopt;
        }
        // Only the first word of a line is compared as a key; the rest is dropped up to the line
        // feed.
        in.ignore(1 << 20, '\n');
    }
    return std::nullopt;
}

// Counts the entries of the directory, one per descriptor; 0 also stands for a directory that
// could not be opened.
std::uint64_t openDescriptors() {
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return 0;
    std::uint64_t count = 0;
    // The open directory has a descriptor of its own, which shows up in the listing and must not
    // be counted.
    const int own = dirfd(dir);
    const std::string ownName = std::to_string(own);
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name == ownName) continue;
        ++count;
    }
    closedir(dir);
    return count;
}

}  // namespace

std::optional<ProcessStats> readProcessStats() {
    const std::optional<std::string> stat = readText("/proc/self/stat");
    if (!stat) return std::nullopt;
    // The command name stands in parentheses and may hold blanks: the fields
    // are counted from the last ')'.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "7 (a b) S 1 ..." the split starts after the parenthesis, so f[0] is "S" and field n of
    // the line is f[n - 3].
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> f;
    for (std::string field; fields >> field;) f.push_back(field);
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22,
    // vsize 23, rss 24.
    if (f.size() < 22) return std::nullopt;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    ProcessStats s;
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second make 3
    // seconds. std::stoull throws on text that is no number, which collectProcessMetrics catches.
    s.cpuSeconds = static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / ticks;
    s.virtualBytes = std::stoull(f[20]);
    // This field counts pages, while the virtual size above is already in bytes.
    s.residentBytes = std::stoull(f[21]) * page;
    // Read at the first call and kept, a failed read included; startTimeSeconds then stays 0.
    static const std::optional<std::uint64_t> boot = readBootTime();
    // The start time is given in ticks after boot, so the boot time is added to place it on the
    // Unix clock.
    if (boot) s.startTimeSeconds = static_cast<double>(*boot) + static_cast<double>(std::stoull(f[19])) / ticks;
    s.openFds = openDescriptors();
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) s.maxFds = limit.rlim_cur;
    // Without a limit the field keeps its -1 instead of showing RLIM_INFINITY as a huge number.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        s.virtualMaxBytes = static_cast<double>(limit.rlim_cur);
    }
    return s;
}

void collectProcessMetrics(Exposition& e) {
    std::optional<ProcessStats> s;
    try {
        // All values are read before the first family is written, so a failure leaves out the
        // whole group and never half of it.
        s = readProcessStats();
    } catch (const std::exception&) {
        // A field that is no number: the kernel's format is not what it was.
    }
    if (!s) return;
    using Type = Exposition::Type;
    e.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", Type::Counter);
    // Each sample has to follow its own family() call, because checkSample compares it with the
    // latest family.
    e.sample("process_cpu_seconds_total", {}, s->cpuSeconds);
    e.family("process_open_fds", "Number of open file descriptors.", Type::Gauge);
    e.sample("process_open_fds", {}, s->openFds);
    e.family("process_max_fds", "Maximum number of open file descriptors.", Type::Gauge);
    e.sample("process_max_fds", {}, s->maxFds);
    e.family("process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::Gauge);
    e.sample("process_virtual_memory_bytes", {}, s->virtualBytes);
    e.family("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.", Type::Gauge);
    e.sample("process_virtual_memory_max_bytes", {}, s->virtualMaxBytes);
    e.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
    e.sample("process_resident_memory_bytes", {}, s->residentBytes);
    e.family("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", Type::Gauge);
    e.sample("process_start_time_seconds", {}, s->startTimeSeconds);
}
