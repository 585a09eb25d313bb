#pragma once
// Relay mode: every datagram a gateway sends is passed on unchanged to the
// gateway's network server, from a UDP socket of its own per gateway, and
// every datagram the server sends to that socket goes back unchanged to the
// gateway from the listening socket. Quellmere then answers nothing itself;
// it only logs the uplinks it sees on the way.
//
// Threads: the receive thread hands each datagram to fromGateway, which copies
// it into a BoundedQueue and never waits. The relay thread owns everything
// else: the per-gateway upstream sockets, their epoll set, the counters and
// the log lines. It sleeps in epoll_wait on the upstream sockets and on an
// eventfd that fromGateway signals when its datagram found the queue empty.
// The listening socket is shared for sending only: in relay mode the relay
// thread is the only one that sends on it.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "bounded_queue.h"
#include "owned_fd.h"
#include "relay_target.h"

// The gateway end of a relayed datagram: the address and port the gateway
// sent from, and the local address the datagram arrived on (length 0 when
// the receive path does not report it). Both are kept per gateway; its
// downlinks go to `address` from the listening socket.
struct RelayPeer {
    sockaddr_storage address{};
    socklen_t addressLength = 0;
    sockaddr_storage local{};
    socklen_t localLength = 0;

    // A peer of `address` with no local address.
    static RelayPeer of(const sockaddr* address, socklen_t length);
};

class GatewayRelay {
public:
    struct Options {
        // A gateway's upstream socket is closed once the gateway has sent
        // nothing for this long. A forwarder sends PULL_DATA every 10 s or so;
        // one that comes back later gets a new socket (the server sees a new
        // source port, as after a NAT rebinding).
        std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
        // The counts line is written this often, when anything was relayed.
        std::chrono::milliseconds reportInterval = std::chrono::minutes(1);
        // Datagrams waiting for the relay thread, at most; more are counted
        // as failed. The relay thread only sends, so this is a burst of tens
        // of milliseconds.
        std::size_t queueCapacity = 8192;
        // Gateways with an upstream socket at once, at most: a bound on the
        // sockets that datagrams from forged addresses can open.
        std::size_t maxGateways = 20000;
    };

    struct Counts {
        std::uint64_t up = 0;       // datagrams sent on to the upstream
        std::uint64_t down = 0;     // datagrams sent back to gateways
        std::uint64_t dropped = 0;  // datagrams to a gateway socket from another address than the upstream's
        std::uint64_t failed = 0;   // datagrams that could not be passed on (either way)
        std::uint64_t opened = 0;   // upstream sockets opened
        std::uint64_t closed = 0;   // upstream sockets closed for silence
    };

    // `listenFd` is the listening socket (it stays the caller's and must
    // outlive the relay); downlinks are sent on it. Throws
    // std::runtime_error when the epoll set or the eventfd cannot be made.
    GatewayRelay(int listenFd, const RelayTarget& upstream, Options options);
    GatewayRelay(int listenFd, const RelayTarget& upstream) : GatewayRelay(listenFd, upstream, Options{}) {}
    ~GatewayRelay();
    GatewayRelay(const GatewayRelay&) = delete;
    GatewayRelay& operator=(const GatewayRelay&) = delete;

    void start();

    // Queues a copy of `datagram` for the upstream; never waits. Called by
    // one thread only (the receive thread).
    void fromGateway(std::string_view datagram, const RelayPeer& gateway);

    // Passes on what is queued, ends the relay thread, closes the upstream
    // sockets and writes the totals line. Called by the thread that calls
    // fromGateway.
    void stop();

    // The totals; read after stop().
    const Counts& totals() const { return totals_; }

private:
    struct Item {
        RelayPeer gateway;
        std::string bytes;
        std::uint64_t refusedBefore = 0;  // datagrams the full queue refused before this one
    };
    class Worker;

    void run();

    int listenFd_;
    RelayTarget upstream_;
    Options options_;
    OwnedFd epoll_;
    OwnedFd wake_;
    BoundedQueue<Item> queue_;
    std::thread thread_;
    // The receive thread's: refusals not yet handed to the relay thread.
    std::uint64_t refused_ = 0;
    // The relay thread's until it ends; the caller's after stop().
    Counts totals_;
};

// Raises the soft limit of open files to the hard limit, so that a socket per
// gateway fits for thousands of gateways. Returns the soft limit in force.
std::uint64_t raiseOpenFileLimit();
