// Relay mode: the relay thread, its per-gateway upstream sockets and its counts.
#include "link/relay.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <list>
#include <memory>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "link/datagram_receiver.h"
#include "base/log.h"
#include "link/protocol.h"
#include "link/link_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kEventsPerWait = 64;
// Datagrams read from the listening socket before the upstream sockets get
// their turn.
constexpr std::size_t kUplinksPerTurn = 64;
// Drops by the kernel and undecoded datagrams are reported at most this often.
constexpr auto kDropReportInterval = 1s;
// Room for any UDP datagram.
constexpr std::size_t kBufferSize = proto::kMaxDatagramSize;

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The bytes that tell one gateway address from another.
std::string addressKey(const sockaddr_storage& address) {
    std::string key(1, static_cast<char>(address.ss_family));
    if (address.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof v4);
        key.append(reinterpret_cast<const char*>(&v4.sin_port), sizeof v4.sin_port);
        key.append(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    } else if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        key.append(reinterpret_cast<const char*>(&v6.sin6_port), sizeof v6.sin6_port);
        key.append(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
        key.append(reinterpret_cast<const char*>(&v6.sin6_scope_id), sizeof v6.sin6_scope_id);
    }
    return key;
}

// The bytes that tell one source host from another: an IPv4 address (also
// written as IPv6, ::ffff:a.b.c.d), or the /64 of an IPv6 address.
std::string sourceAddressKey(const sockaddr_storage& address) {
    std::string key(1, static_cast<char>(address.ss_family));
    if (address.ss_family == AF_INET) {
        sockaddr_in v4{};
        std::memcpy(&v4, &address, sizeof v4);
        key.append(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    } else if (address.ss_family == AF_INET6) {
        sockaddr_in6 v6{};
        std::memcpy(&v6, &address, sizeof v6);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            key[0] = static_cast<char>(AF_INET);
            key.append(reinterpret_cast<const char*>(&v6.sin6_addr.s6_addr[12]), 4);
        } else {
            key.append(reinterpret_cast<const char*>(v6.sin6_addr.s6_addr), 8);
        }
    }
    return key;
}

std::uint16_t boundPort(int fd) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

std::string countsText(const GatewayRelay::Counts& c) {
    std::string text = std::to_string(c.up) + " datagrams passed on to the network server, " +
                       std::to_string(c.down) + " back to gateways, " + std::to_string(c.dropped) +
                       " dropped (not from the network server), " + std::to_string(c.failed) + " failed";
    if (c.undecoded > 0) text += ", " + std::to_string(c.undecoded) + " not decoded";
    const std::uint64_t evicted = c.evictedTableFull + c.evictedAddressFull;
    if (evicted > 0) {
        text += ", " + std::to_string(evicted) + " upstream sockets closed to make room (" +
                std::to_string(c.evictedTableFull) + " table full, " + std::to_string(c.evictedAddressFull) +
                " address full)";
    }
    return text;
}

}  // namespace

// Everything the relay thread owns: created and ended on that thread.
class GatewayRelay::Worker {
public:
    explicit Worker(GatewayRelay& relay)
        : relay_(relay),
          upstreamText_(socketAddressText(relay.upstream_.address)),
          sweepEvery_(std::min<Clock::duration>(1s, relay.options_.idleTimeout / 2)),
          receiver_(relay.listenFd_),
          buffer_(kBufferSize) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = this;  // the listening socket
        if (epoll_ctl(relay_.epoll_.get(), EPOLL_CTL_ADD, relay_.listenFd_, &event) != 0) {
            throw std::runtime_error(systemError("cannot watch the listening socket"));
        }
    }
    ~Worker() { epoll_ctl(relay_.epoll_.get(), EPOLL_CTL_DEL, relay_.listenFd_, nullptr); }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Returns once stop() is called.
    void run() {
        auto nextSweep = Clock::now() + sweepEvery_;
        auto lastReport = Clock::now();
        auto lastDropReport = Clock::now();
        epoll_event events[kEventsPerWait];
        for (;;) {
            const auto now = Clock::now();
            const auto due = std::min(nextSweep, lastReport + relay_.options_.reportInterval);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
            const int n = epoll_wait(relay_.epoll_.get(), events, kEventsPerWait,
                                     static_cast<int>(std::clamp<std::int64_t>(wait, 0, 1000)));
            if (n < 0 && errno != EINTR) {
                logMessage(LogLevel::Error, "Relay: " + systemError("epoll_wait"));
                std::this_thread::sleep_for(10ms);
            }
            bool ended = false;
            for (int i = 0; i < n; ++i) {
                void* const target = events[i].data.ptr;
                if (target == nullptr) ended = true;
                else if (target == this) receiveFromGateways();
                else passDown(*static_cast<Gateway*>(target));
            }
            // Events of this batch may still have named a socket closed
            // to make room: its gateway lives until here.
            retired_.clear();
            if (relay_.options_.metrics != nullptr) publishMetrics(*relay_.options_.metrics);
            if (ended) break;
            const auto after = Clock::now();
            if (after >= lastDropReport + kDropReportInterval) {
                reportDrops();
                lastDropReport = after;
            }
            if (after >= nextSweep) {
                closeSilent(after);
                nextSweep = after + sweepEvery_;
            }
            if (after >= lastReport + relay_.options_.reportInterval) {
                report(after - lastReport);
                lastReport = after;
            }
        }
        relay_.totals_ = counts_;
    }

private:
    struct Gateway {
        OwnedFd socket;  // invalid once closed
        // The gateway's address and the local address its datagrams arrive
        // on: its downlinks go there, from there.
        UdpPeer peer;
        Clock::time_point lastHeard;
        std::string text;  // the gateway's address, for log lines
        std::string key;        // in gateways_
        std::string sourceKey;  // in sources_
        // Its places in the lists by hearing: of all gateways, and of its
        // source address's.
        std::list<Gateway*>::iterator inHeard;
        std::list<Gateway*>* source = nullptr;
        std::list<Gateway*>::iterator inSource;
    };
    using Sources = std::unordered_map<std::string, std::list<Gateway*>>;

    // Passes on what waits in the listening socket (a turn's worth), then
    // hands a copy of each datagram that names its gateway (PUSH_DATA,
    // PULL_DATA, TX_ACK) to the decoding: after the sends, and together, so that the receive
    // thread is woken at most once per turn.
    void receiveFromGateways() {
        const auto now = Clock::now();
        const std::int64_t atUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        const std::time_t second = static_cast<std::time_t>(atUs / 1000000);
        LinkMetrics* const metrics = relay_.options_.metrics;
        receiver_.receive(false, kUplinksPerTurn, [&](std::string_view datagram, const UdpPeer& from) {
            if (metrics != nullptr) metrics->datagramReceived(datagram, second);
            passUp(datagram, from, now);
            if (datagram.size() < proto::kHeaderSize ||
                !proto::fromGateway(static_cast<std::uint8_t>(datagram[proto::kOffIdentifier]))) {
                return;
            }
            toDecode_.push_back(RelayedDatagram{std::string(datagram), from.address, from.addressLength, atUs});
        });
        for (RelayedDatagram& copy : toDecode_) {
            const std::size_t bytes = copy.bytes.size() + sizeof copy;
            if (!relay_.received_.tryPush(copy, bytes)) ++counts_.undecoded;
        }
        toDecode_.clear();
    }

    void passUp(std::string_view datagram, const UdpPeer& peer, Clock::time_point now) {
        Gateway* const gateway = gatewayFor(peer);
        if (gateway == nullptr) return;
        gateway->peer = peer;
        gateway->lastHeard = now;
        heard_.splice(heard_.end(), heard_, gateway->inHeard);
        gateway->source->splice(gateway->source->end(), *gateway->source, gateway->inSource);
        const RelayTarget& upstream = relay_.upstream_;
        const ssize_t sent = sendto(gateway->socket.get(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                                    reinterpret_cast<const sockaddr*>(&upstream.address), upstream.addressLength);
        if (sent != static_cast<ssize_t>(datagram.size())) {
            fail(systemError("cannot send to the network server " + upstreamText_));
            return;
        }
        ++counts_.up;
        if (logEnabled(LogLevel::Verbose)) {
            logMessage(LogLevel::Verbose, "-> Relayed " + std::to_string(datagram.size()) + " bytes from gateway " +
                                              gateway->text + " to the network server");
        }
    }

    // The gateway's upstream socket, opened on its first datagram, in the
    // place of the gateway heard least recently when the table or the
    // source address has no room left; null (counted as failed) when none
    // can be opened.
    Gateway* gatewayFor(const UdpPeer& peer) {
        std::string key = addressKey(peer.address);
        const auto found = gateways_.find(key);
        if (found != gateways_.end()) return found->second.get();
        const std::string text = socketAddressText(peer.address);
        std::string source = sourceAddressKey(peer.address);
        const GatewayRelay::Options& options = relay_.options_;
        if (const auto of = sources_.find(source); of != sources_.end() && of->second.size() >= options.maxPerAddress) {
            ++counts_.evictedAddressFull;
            close(*of->second.front(), "to make room for gateway " + text + " of the same address");
        } else if (gateways_.size() >= options.maxGateways && !heard_.empty()) {
            ++counts_.evictedTableFull;
            close(*heard_.front(), "to make room for gateway " + text);
        }
        const auto of = sources_.find(source);
        if (gateways_.size() >= options.maxGateways ||
            (of != sources_.end() && of->second.size() >= options.maxPerAddress)) {
            fail("no upstream socket for gateway " + text + ": the relay keeps none");
            return nullptr;
        }
        const sa_family_t family = relay_.upstream_.address.ss_family;
        OwnedFd socket(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket.valid()) {
            fail(systemError("cannot open an upstream socket for gateway " + text));
            return nullptr;
        }
        // Bound at once, so that its port is known for the log line.
        sockaddr_storage any{};
        any.ss_family = family;
        const socklen_t anyLength = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        if (bind(socket.get(), reinterpret_cast<const sockaddr*>(&any), anyLength) != 0) {
            fail(systemError("cannot bind an upstream socket for gateway " + text));
            return nullptr;
        }
        auto gateway = std::make_unique<Gateway>();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = gateway.get();
        if (epoll_ctl(relay_.epoll_.get(), EPOLL_CTL_ADD, socket.get(), &event) != 0) {
            fail(systemError("cannot watch the upstream socket of gateway " + text));
            return nullptr;
        }
        gateway->socket = std::move(socket);
        gateway->text = text;
        gateway->key = key;
        gateway->sourceKey = source;
        gateway->inHeard = heard_.insert(heard_.end(), gateway.get());
        gateway->source = &sources_[std::move(source)];
        gateway->inSource = gateway->source->insert(gateway->source->end(), gateway.get());
        ++counts_.opened;
        if (logEnabled(LogLevel::Verbose)) {
            logMessage(LogLevel::Verbose, "Relay: gateway " + text + " talks to the network server from port " +
                                              std::to_string(boundPort(gateway->socket.get())));
        }
        return gateways_.emplace(std::move(key), std::move(gateway)).first->second.get();
    }

    // Closes the gateway's upstream socket (which also takes it out of the
    // epoll set) and forgets the gateway; the object itself lives until the
    // current batch of events is done.
    void close(Gateway& gateway, const std::string& why) {
        if (logEnabled(LogLevel::Verbose)) {
            logMessage(LogLevel::Verbose, "Relay: closed the upstream socket of gateway " + gateway.text + ", " + why);
        }
        heard_.erase(gateway.inHeard);
        gateway.source->erase(gateway.inSource);
        if (gateway.source->empty()) sources_.erase(gateway.sourceKey);
        gateway.socket = OwnedFd();
        const auto it = gateways_.find(gateway.key);
        retired_.push_back(std::move(it->second));
        gateways_.erase(it);
    }

    // Passes on one datagram waiting in the gateway's upstream socket: one
    // system call per datagram, none to find the socket empty. The epoll set
    // is level-triggered, so a socket that holds more is reported again.
    void passDown(Gateway& gateway) {
        if (!gateway.socket.valid()) return;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = recvfrom(gateway.socket.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) return;
        const auto length = static_cast<std::size_t>(n);
        if (!sameSocketAddress(from, relay_.upstream_.address)) {
            ++counts_.dropped;
            if (logEnabled(LogLevel::Verbose)) {
                logMessage(LogLevel::Verbose, "Relay: dropped " + std::to_string(length) + " bytes from " +
                                                  socketAddressText(from) + " to the upstream socket of gateway " +
                                                  gateway.text + ": not the network server");
            }
            return;
        }
        const ssize_t sent = sendToPeer(relay_.listenFd_, buffer_.data(), length, gateway.peer);
        if (sent != n) {
            fail(systemError("cannot send to gateway " + gateway.text));
            return;
        }
        ++counts_.down;
        if (logEnabled(LogLevel::Verbose)) {
            logMessage(LogLevel::Verbose, "<- Relayed " + std::to_string(length) +
                                              " bytes from the network server to gateway " + gateway.text);
        }
    }

    // Closes the upstream sockets of gateways silent for the idle timeout:
    // the first ones of the list by hearing.
    void closeSilent(Clock::time_point now) {
        while (!heard_.empty() && now - heard_.front()->lastHeard >= relay_.options_.idleTimeout) {
            Gateway& silent = *heard_.front();
            close(silent, "silent for " +
                              std::to_string(
                                  std::chrono::duration_cast<std::chrono::seconds>(now - silent.lastHeard).count()) +
                              " s");
            ++counts_.closed;
        }
        retired_.clear();
    }

    // Counts one datagram that could not be passed on; the first failure of
    // each report interval is also written as an Error line.
    void fail(const std::string& reason) {
        ++counts_.failed;
        if (failureLogged_) return;
        failureLogged_ = true;
        logMessage(LogLevel::Error, "Relay: " + reason + " (further failures are counted in the relay's counts line).");
    }

    void publishMetrics(LinkMetrics& metrics) {
        metrics.relayTotals({counts_.up, counts_.down, counts_.dropped, counts_.failed, counts_.undecoded,
                             gateways_.size(), counts_.evictedTableFull, counts_.evictedAddressFull});
        metrics.kernelDropsSeen(receiver_.kernelDrops());
        metrics.tick(std::time(nullptr));
    }

    // Datagrams the kernel dropped because the listening socket's buffer was
    // full, and datagrams relayed but not decoded, when their counts grew.
    void reportDrops() {
        const std::uint32_t kernelDrops = receiver_.kernelDrops();
        if (kernelDrops != kernelDropsReported_) {
            logMessage(LogLevel::Error, "UDP receive buffer full: " + std::to_string(kernelDrops - kernelDropsReported_) +
                                            " datagrams dropped by the kernel since the last report (" +
                                            std::to_string(kernelDrops) + " in all).");
            kernelDropsReported_ = kernelDrops;
        }
        if (counts_.undecoded != undecodedReported_) {
            logMessage(LogLevel::Error, "Decoding cannot keep up with the relayed traffic: " +
                                            std::to_string(counts_.undecoded) +
                                            " datagrams relayed but not decoded so far.");
            undecodedReported_ = counts_.undecoded;
        }
    }

    void report(Clock::duration interval) {
        failureLogged_ = false;
        const Counts c{counts_.up - reported_.up,
                       counts_.down - reported_.down,
                       counts_.dropped - reported_.dropped,
                       counts_.failed - reported_.failed,
                       counts_.undecoded - reported_.undecoded,
                       0,
                       0,
                       counts_.evictedTableFull - reported_.evictedTableFull,
                       counts_.evictedAddressFull - reported_.evictedAddressFull};
        if (c.up + c.down + c.dropped + c.failed == 0) return;
        reported_ = counts_;
        logMessage(LogLevel::Normal,
                   "Relay: " + countsText(c) + " in the last " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(interval + 500ms).count()) +
                       " s; " + std::to_string(gateways_.size()) + " gateways.");
    }

    GatewayRelay& relay_;
    const std::string upstreamText_;
    const Clock::duration sweepEvery_;
    DatagramReceiver receiver_;
    std::vector<RelayedDatagram> toDecode_;
    std::unordered_map<std::string, std::unique_ptr<Gateway>> gateways_;
    // The gateways, heard least recently first: all of them, and those of
    // each source address.
    std::list<Gateway*> heard_;
    Sources sources_;
    // Gateways closed during the current batch of events.
    std::vector<std::unique_ptr<Gateway>> retired_;
    std::vector<char> buffer_;
    Counts counts_;
    Counts reported_;
    bool failureLogged_ = false;
    std::uint32_t kernelDropsReported_ = 0;
    std::uint64_t undecodedReported_ = 0;
};

GatewayRelay::GatewayRelay(int listenFd, const RelayTarget& upstream, Options options)
    : listenFd_(listenFd),
      upstream_(upstream),
      options_(options),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      stop_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      received_(std::numeric_limits<std::size_t>::max(), options.decodeBytes) {
    if (!epoll_.valid()) throw std::runtime_error(systemError("Relay: epoll_create1"));
    if (!stop_.valid()) throw std::runtime_error(systemError("Relay: eventfd"));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;  // the eventfd: stop
    if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &event) != 0) {
        throw std::runtime_error(systemError("Relay: epoll_ctl"));
    }
}

GatewayRelay::~GatewayRelay() {
    stop();
}

void GatewayRelay::start() {
    thread_ = std::thread([this] { run(); });
}

void GatewayRelay::run() {
    pthread_setname_np(pthread_self(), "quellmere-relay");
    try {
        Worker(*this).run();
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Relay stopped by an error: ") + e.what());
    }
}

void GatewayRelay::takeReceived(std::vector<RelayedDatagram>& out, std::size_t max,
                                std::chrono::milliseconds timeout) {
    received_.popBatch(out, max, timeout);
}

void GatewayRelay::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof one) < 0) {
        // Only a counter at its limit refuses, and it is readable then.
    }
    thread_.join();
    received_.close();
    logMessage(LogLevel::Normal, "Relay stopped: " + countsText(totals_) + " in all; " +
                                     std::to_string(totals_.opened) + " gateways had an upstream socket.");
}

std::uint64_t raiseOpenFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // The kernel takes no soft limit above fs.nr_open (a million by default).
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, 1 << 20);
    if (limit.rlim_cur < wanted) {
        rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}
