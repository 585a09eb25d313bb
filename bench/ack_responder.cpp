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
#include <string>

#include "link/protocol.h"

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

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    const int bufferSize = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        ::close(fd);
        return 1;
    }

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
            const auto identifier = static_cast<std::uint8_t>(heads[i][proto::kOffIdentifier]);
            char answer[kHeadBytes] = {};
            std::memcpy(answer, heads[i].data(), proto::kOffIdentifier);  // version and token echoed
            if (identifier == proto::kPushData) answer[proto::kOffIdentifier] = static_cast<char>(proto::kPushAck);
            else if (identifier == proto::kPullData) answer[proto::kOffIdentifier] = static_cast<char>(proto::kPullAck);
            else continue;
            if (::sendto(fd, answer, sizeof answer, 0, reinterpret_cast<const sockaddr*>(&from[i]),
                         messages[i].msg_hdr.msg_namelen) == static_cast<ssize_t>(sizeof answer)) {
                ++answered;
            }
        }
    }
    ::close(fd);
    std::printf("answered=%llu\n", static_cast<unsigned long long>(answered));
    return 0;
}
