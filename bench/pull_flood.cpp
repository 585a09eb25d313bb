// quellmere-bench-flood: PULL_DATA from gateway EUIs never seen before, one
// new EUI per datagram, open loop at a steady rate from one UDP socket, as a
// host that forges EUIs (or a very large network of gateways) sends them.
// Every PULL_ACK is matched to its datagram by token, so that the answered
// share and the answer latency are known.
//
//   quellmere-bench-flood --port P --rate R --seconds S [--eui-start HEX]
//                         [--timeout-ms T] [--latency-log FILE]
//
// Prints key=value lines: sent, answered, missing (no answer within T ms),
// answer latency p50, p99 and max in microseconds, the send rate reached and
// its own CPU time.
// The latency log has one line per datagram, as quellmere-gwsim writes it:
// send time (µs since the Unix epoch), latency (µs; -1: no answer), "pull", 0.

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol.h"
#include "udp_socket.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void usage(const std::string& problem) {
    std::fprintf(stderr,
                 "quellmere-bench-flood: %s\nusage: quellmere-bench-flood --port P --rate R --seconds S "
                 "[--eui-start HEX] [--timeout-ms T] [--latency-log FILE]\n",
                 problem.c_str());
    std::exit(2);
}

double number(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (errno != 0 || end == text.c_str() || *end != '\0' || !(value > 0)) usage("bad number: " + text);
    return value;
}

std::int64_t epochUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct Sent {
    std::int64_t atEpochUs = 0;
    Clock::time_point at;
    std::int64_t latencyUs = -1;
};

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    double rate = 0;
    double seconds = 0;
    std::uint64_t euiStart = 0xF10D000000000000ULL;
    std::int64_t timeoutMs = 5000;
    std::optional<std::string> latencyLog;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) usage("missing value of " + name);
        const std::string value = argv[i + 1];
        if (name == "--port") port = static_cast<std::uint16_t>(std::min(number(value), 65535.0));
        else if (name == "--rate") rate = number(value);
        else if (name == "--seconds") seconds = number(value);
        else if (name == "--eui-start") euiStart = std::strtoull(value.c_str(), nullptr, 16);
        else if (name == "--timeout-ms") timeoutMs = static_cast<std::int64_t>(number(value));
        else if (name == "--latency-log") latencyLog = value;
        else usage("unknown option " + name);
    }
    if (port == 0 || rate == 0 || seconds == 0) usage("--port, --rate and --seconds are required");

    udp::Socket socket(udp::Address::loopback(AF_INET, 0), 8 << 20);
    const udp::Address server = udp::Address::loopback(AF_INET, port);
    const auto total = static_cast<std::uint64_t>(rate * seconds);
    std::vector<Sent> sent;
    sent.reserve(total);
    // The datagram each token was last sent with: tokens repeat every 65,536
    // datagrams, far more than are ever waiting.
    std::vector<std::int64_t> byToken(65536, -1);
    std::uint64_t duplicates = 0;

    std::array<std::uint8_t, 64> buffer{};
    const auto receiveAll = [&] {
        for (;;) {
            const ssize_t n = ::recv(socket.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) return;
            if (n != static_cast<ssize_t>(proto::kAckSize) || buffer[proto::kOffIdentifier] != proto::kPullAck) {
                ++duplicates;
                continue;
            }
            const std::uint16_t token =
                wire::ackToken(std::string_view(reinterpret_cast<const char*>(buffer.data()), proto::kAckSize));
            const std::int64_t index = byToken[token];
            if (index < 0 || sent[static_cast<std::size_t>(index)].latencyUs >= 0) {
                ++duplicates;
                continue;
            }
            Sent& s = sent[static_cast<std::size_t>(index)];
            s.latencyUs = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - s.at).count();
        }
    };

    const Clock::time_point start = Clock::now();
    const auto due = [&](std::uint64_t i) {
        return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(i) / rate));
    };
    for (std::uint64_t i = 0; i < total;) {
        const Clock::time_point now = Clock::now();
        while (i < total && due(i) <= now) {
            const auto token = static_cast<std::uint16_t>(i);
            const wire::Bytes datagram = wire::pullData(token, euiStart + i);
            byToken[token] = static_cast<std::int64_t>(sent.size());
            sent.push_back({epochUs(), Clock::now(), -1});
            socket.sendTo(server, datagram);
            ++i;
        }
        receiveAll();
        if (i >= total) break;
        const auto wait = std::max<Clock::duration>(due(i) - Clock::now(), Clock::duration::zero());
        const timespec ts{0, static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count())};
        pollfd p{socket.fd(), POLLIN, 0};
        ::ppoll(&p, 1, &ts, nullptr);
    }
    const double sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // The last answers.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
        receiveAll();
        if (std::all_of(sent.end() - std::min<std::ptrdiff_t>(100, static_cast<std::ptrdiff_t>(sent.size())),
                        sent.end(), [](const Sent& s) { return s.latencyUs >= 0; })) {
            break;
        }
        pollfd p{socket.fd(), POLLIN, 0};
        ::poll(&p, 1, 10);
    }
    receiveAll();

    std::vector<std::int64_t> latencies;
    std::uint64_t missing = 0;
    for (Sent& s : sent) {
        if (s.latencyUs > timeoutMs * 1000) s.latencyUs = -1;
        if (s.latencyUs < 0) ++missing;
        else latencies.push_back(s.latencyUs);
    }
    std::sort(latencies.begin(), latencies.end());
    const auto rank = [&](double q) -> std::int64_t {
        if (latencies.empty()) return 0;
        const auto r = static_cast<std::size_t>(q * static_cast<double>(latencies.size()) + 0.999999);
        return latencies[std::clamp<std::size_t>(r, 1, latencies.size()) - 1];
    };
    if (latencyLog) {
        std::ofstream log(*latencyLog);
        log << "# sent_us latency_us kind entries\n";
        for (const Sent& s : sent) log << s.atEpochUs << ' ' << s.latencyUs << " pull 0\n";
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                              static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf("sent=%zu\nanswered=%zu\nmissing=%llu\nunexpected=%llu\nlatency_p50_us=%lld\nlatency_p99_us=%lld\n"
                "latency_max_us=%lld\nsend_rate=%.0f\ncpu_seconds=%.3f\n",
                sent.size(), latencies.size(), static_cast<unsigned long long>(missing),
                static_cast<unsigned long long>(duplicates), static_cast<long long>(rank(0.50)),
                static_cast<long long>(rank(0.99)), static_cast<long long>(latencies.empty() ? 0 : latencies.back()),
                static_cast<double>(sent.size()) / sendSeconds, cpuSeconds);
    return 0;
}
