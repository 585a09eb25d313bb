// quellmere-gwsim --serve: a network server that answers, sends downlinks and counts.
#include "server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "udp_socket.h"
#include "wire.h"

namespace gwsim {

namespace {

using Clock = std::chrono::steady_clock;

// A gateway address that sent PULL_DATA: where its downlinks go.
struct Peer {
    sockaddr_storage address{};
    socklen_t length = 0;
    Clock::time_point nextDownlink;
};

struct Counts {
    std::uint64_t received = 0, pushData = 0, pullData = 0, txAck = 0, txAckMatched = 0, other = 0;
    std::uint64_t acksSent = 0, pullRespSent = 0, sendErrors = 0;
};

unsigned long long u(std::uint64_t v) { return static_cast<unsigned long long>(v); }

std::string addressKey(const sockaddr_storage& a, socklen_t length) {
    return std::string(reinterpret_cast<const char*>(&a), length);
}

}  // namespace

int runNetworkServer(const ServerOptions& o, const volatile std::sig_atomic_t& interrupted) {
    std::optional<udp::Socket> socket;
    try {
        socket.emplace(udp::Address::resolve(o.host, o.port), 8 << 20);
    } catch (const std::runtime_error& e) {
        std::cerr << "quellmere-gwsim: cannot listen on " << o.host << " port " << o.port << ": " << e.what() << '\n';
        return 1;
    }
    const int fd = socket->fd();

    const auto start = Clock::now();
    const auto downlinkEvery = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.downlinkEvery));
    const auto endAt = o.duration ? start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(*o.duration))
                                  : Clock::time_point::max();
    std::map<std::string, Peer> peers;          // gateway addresses that sent PULL_DATA
    std::set<std::string> senders;              // every address that sent anything
    std::set<std::uint16_t> downlinkTokens;     // PULL_RESPs not yet reported by a TX_ACK
    std::uint16_t nextToken = 1;
    Counts c;
    std::string buffer(proto::kMaxDatagramSize, '\0');
    const wire::Bytes downlink = wire::pullResp(0, wire::txpkJson(wire::Bytes{0x60, 0x04, 0x03, 0x02, 0x01, 0x00, 0x01,
                                                                              0x00, 0xAA, 0xBB, 0xCC, 0xDD}));
    const auto sendTo = [&](const void* data, std::size_t size, const sockaddr_storage& to, socklen_t length) {
        if (::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), length) == static_cast<ssize_t>(size)) {
            return true;
        }
        ++c.sendErrors;
        return false;
    };

    while (interrupted == 0) {
        const auto now = Clock::now();
        if (now >= endAt) break;
        if (o.downlinkEvery > 0) {
            for (auto& [key, peer] : peers) {
                if (now < peer.nextDownlink) continue;
                wire::Bytes pullResp = downlink;
                const std::uint16_t token = nextToken++;
                pullResp[proto::kOffToken] = static_cast<std::uint8_t>(token >> 8);
                pullResp[proto::kOffToken + 1] = static_cast<std::uint8_t>(token & 0xFF);
                if (sendTo(pullResp.data(), pullResp.size(), peer.address, peer.length)) {
                    ++c.pullRespSent;
                    downlinkTokens.insert(token);
                }
                peer.nextDownlink = now + downlinkEvery;
            }
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        for (;;) {
            sockaddr_storage from{};
            socklen_t length = sizeof from;
            const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &length);
            if (n < 0) break;
            ++c.received;
            const std::string key = addressKey(from, length);
            senders.insert(key);
            const std::string_view datagram(buffer.data(), static_cast<std::size_t>(n));
            if (datagram.size() < proto::kAckSize) {
                ++c.other;
                continue;
            }
            const auto identifier = static_cast<std::uint8_t>(datagram[proto::kOffIdentifier]);
            if (identifier == proto::kPushData || identifier == proto::kPullData) {
                const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
                const wire::Bytes ack = wire::ackFor(bytes);
                if (sendTo(ack.data(), ack.size(), from, length)) ++c.acksSent;
                if (identifier == proto::kPushData) {
                    ++c.pushData;
                } else {
                    ++c.pullData;
                    auto [it, added] = peers.try_emplace(key);
                    it->second.address = from;
                    it->second.length = length;
                    if (added) it->second.nextDownlink = Clock::now() + downlinkEvery;
                }
            } else if (identifier == proto::kTxAck) {
                ++c.txAck;
                if (downlinkTokens.erase(wire::ackToken(datagram)) > 0) ++c.txAckMatched;
            } else {
                ++c.other;
            }
        }
    }
    socket.reset();

    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("quellmere-gwsim: network server on %s port %u for %.1f s\n", o.host.c_str(),
                static_cast<unsigned>(o.port), seconds);
    std::printf("received: %llu datagrams from %zu addresses (%zu sent PULL_DATA): %llu PUSH_DATA, %llu PULL_DATA, "
                "%llu TX_ACK (%llu for its PULL_RESPs), %llu other\n",
                u(c.received), senders.size(), peers.size(), u(c.pushData), u(c.pullData), u(c.txAck),
                u(c.txAckMatched), u(c.other));
    std::printf("sent:     %llu acknowledgements, %llu PULL_RESP; %llu sends failed\n", u(c.acksSent), u(c.pullRespSent),
                u(c.sendErrors));
    if (o.kv) {
        std::printf("server_received=%llu\nserver_push_data=%llu\nserver_pull_data=%llu\nserver_tx_ack=%llu\n"
                    "server_tx_ack_matched=%llu\nserver_other=%llu\nserver_senders=%zu\nserver_pull_peers=%zu\n"
                    "server_acks_sent=%llu\nserver_pull_resp_sent=%llu\nserver_send_errors=%llu\n",
                    u(c.received), u(c.pushData), u(c.pullData), u(c.txAck), u(c.txAckMatched), u(c.other),
                    senders.size(), peers.size(), u(c.acksSent), u(c.pullRespSent), u(c.sendErrors));
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace gwsim
