// quellmere-bench-devices: the memory of the dashboard's device table
// (web::DeviceIndex, as the program runs it) on a devicelog of any size:
// this process's resident set before the index starts, once devicelog has
// been read (steady), and at its peak while devicelog is read again, with
// the time of each read. Reads follow one another at once (reloadEvery 0).
// Prints:
//   devices rss_before_kib=B peak_first_kib=F devices=N first_read_s=T
//   reload n=K rss_steady_kib=S peak_kib=P rss_after_kib=A seconds=T
// S is taken between two reads, P during read K + 1 (the peaks are VmHWM,
// reset with clear_refs 5 before the read).

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "web/device_index.h"

namespace {

// A field of /proc/self/status in KiB (VmRSS, VmHWM).
long statusKib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

[[noreturn]] void usage() {
    std::cerr << "usage: quellmere-bench-devices --user U --password P --dbname D [--host H] [--port N] [--reloads K]\n"
                 "Reads devicelog into the dashboard's device table, then K times more (default 2), and prints\n"
                 "this process's resident memory before, after the first read, and at its peak during each read.\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Settings::Database target{"127.0.0.1", 3306, "", "", ""};
    int reloads = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--host") target.host = value;
        else if (arg == "--port") target.port = static_cast<unsigned int>(std::stoul(value));
        else if (arg == "--user") target.user = value;
        else if (arg == "--password") target.password = value;
        else if (arg == "--dbname") target.dbname = value;
        else if (arg == "--reloads") reloads = std::stoi(value);
        else usage();
    }
    if (argc % 2 == 0 || target.user.empty() || target.dbname.empty()) usage();

    web::DeviceIndex::Options options;
    options.reloadEvery = std::chrono::seconds(0);
    web::DeviceIndex index(target, options);
    const long before = statusKib("VmRSS");
    resetPeak();
    const auto t0 = std::chrono::steady_clock::now();
    index.start();
    const std::size_t devices =
        index.read(std::chrono::hours(1), [](const web::DeviceTable& t) { return t.size(); });
    const double firstSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("devices rss_before_kib=%ld peak_first_kib=%ld devices=%zu first_read_s=%.1f\n", before,
                statusKib("VmHWM"), devices, firstSeconds);
    std::fflush(stdout);
    for (int k = 1; k <= reloads; ++k) {
        // Waits for the read under way to end, then measures the next one whole.
        const std::uint64_t start = index.reads();
        while (index.reads() == start) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        resetPeak();
        const long rssBetween = statusKib("VmRSS");
        const auto r0 = std::chrono::steady_clock::now();
        while (index.reads() == start + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
        std::printf("reload n=%d rss_steady_kib=%ld peak_kib=%ld rss_after_kib=%ld seconds=%.1f\n", k, rssBetween,
                    statusKib("VmHWM"), statusKib("VmRSS"), seconds);
        std::fflush(stdout);
    }
    index.stop();
    return 0;
}
