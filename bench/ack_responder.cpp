// quellmere-bench-ack: the least a server can do for a gateway. It answers
// every PUSH_DATA with PUSH_ACK and every PULL_DATA with PULL_ACK (the 4-byte
// answer: version, token, identifier) at once and does nothing else, so that
// the simulator's answer latency against it is the round trip of loopback UDP
// plus the simulator's own overhead on this machine: the floor under the
// latency figures of the real program.
//
// Ends after --seconds, or on SIGINT/SIGTERM; prints how many it answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "link/protocol.h"
#include "udp_socket.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onSignal(int) { stopRequested = 1; }

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "quellmere-bench-ack: %s\nusage: quellmere-bench-ack --port P [--seconds S]\n"
                 "Answers PUSH_DATA and PULL_DATA on 127.0.0.1:P for S seconds (default 60).\n",
                 problem);
    std::exit(2);
}

unsigned long parseNumber(const char* text, unsigned long max) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > max) usage("bad number");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long port = 0;
    unsigned long seconds = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        if (name == "--port") port = parseNumber(argv[i + 1], 65535);
        else if (name == "--seconds") seconds = parseNumber(argv[i + 1], 3600);
        else usage("unknown option");
    }
    if (argc % 2 == 0) usage("missing value");
    if (port == 0) usage("--port is required");
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    std::optional<udp::Socket> socket;
    try {
        socket.emplace(udp::Address::loopback(AF_INET, static_cast<std::uint16_t>(port)), 8 << 20);
    } catch (const std::runtime_error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const int fd = socket->fd();

    constexpr std::size_t kBatch = 32;
    constexpr std::size_t kHeadBytes = proto::kAckSize;  // version, token, identifier: all the answer needs
    std::array<std::array<char, kHeadBytes>, kBatch> heads{};
    std::array<iovec, kBatch> iov{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<mmsghdr, kBatch> messages{};
    std::uint64_t answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (stopRequested == 0 && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = {heads[i].data(), kHeadBytes};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        const int n = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (n <= 0) continue;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
            // msg_len counts the bytes read, at most the four of the head.
            if (messages[i].msg_len < kHeadBytes) continue;
            const std::optional<proto::Ack> answer =
                proto::ackFor(std::span(reinterpret_cast<const std::uint8_t*>(heads[i].data()), kHeadBytes));
            if (!answer) continue;
            if (::sendto(fd, answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&from[i]),
                         messages[i].msg_hdr.msg_namelen) == static_cast<ssize_t>(answer->size())) {
                ++answered;
            }
        }
    }
    socket.reset();
    std::printf("answered=%llu\n", static_cast<unsigned long long>(answered));
    return 0;
}
