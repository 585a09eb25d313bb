#pragma once
// Relay mode: every datagram a gateway sends is passed on unchanged to the
// gateway's network server, from a UDP socket of its own per gateway, and
// every datagram the server sends to that socket goes back unchanged to the
// gateway from the listening socket. Quellmere then answers nothing itself;
// it only logs the uplinks it sees on the way.
//
// Threads: the relay thread owns the relay. It reads the listening socket,
// passes each datagram on at once, and hands a copy to the receive thread
// (takeReceived) through a BoundedQueue for decoding; it also owns the
// per-gateway upstream sockets, their epoll set, the counters and the log
// lines. A gateway's datagram and the server's answer thus cross one thread
// that does nothing else: relaying never waits for decoding, the journal or
// the database, nor for the receive thread to be scheduled. The listening
// socket is the relay thread's to read and to send on; the receive thread
// leaves it alone in relay mode. stop() wakes the relay thread through an
// eventfd.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/bounded_queue.h"
#include "link/network.h"
#include "base/owned_fd.h"
#include "link/relay_target.h"

// A datagram a gateway sent, handed over for decoding: its bytes, its
// sender and when it arrived.
struct RelayedDatagram {
    std::string bytes;
    sockaddr_storage from{};
    socklen_t fromLength = 0;
    std::int64_t atUs = 0;  // microseconds since the Unix epoch
};

class LinkMetrics;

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
        // Bytes of received datagrams waiting to be decoded (with what each
        // takes besides), at most; more are relayed but not decoded
        // (counted, with an Error line).
        std::size_t decodeBytes = 16 * 1024 * 1024;
        // Gateways (source address and port) with an upstream socket at
        // once, at most: a bound on the sockets that datagrams from forged
        // addresses can open. A new gateway beyond it takes the socket of
        // the gateway heard least recently.
        std::size_t maxGateways = 20000;
        // Of them from one source address (IPv6: one /64, which one host
        // commonly holds), at most; a new one beyond it takes the socket of
        // that address's gateway heard least recently. So one host cannot
        // fill the table, while many gateways behind one NAT address fit: a
        // forwarder sends from two ports (up and down), and a NAT that
        // rebinds leaves the old ports' sockets until they are taken.
        std::size_t maxPerAddress = 1000;
        // When set, the relay thread counts there what it receives from
        // gateways and publishes its totals.
        LinkMetrics* metrics = nullptr;
        // When set, the relay thread hands it each PULL_RESP it passes back
        // to a gateway: the gateway's EUI (learnt from its PULL_DATA; empty
        // before one), the token (bytes 1 and 2, most significant first)
        // and the JSON text. It must not wait.
        std::function<void(const std::string& gatewayEui, std::uint16_t token, std::string_view json)> onDownlink;
    };

    struct Counts {
        std::uint64_t up = 0;       // datagrams sent on to the upstream
        std::uint64_t down = 0;     // datagrams sent back to gateways
        std::uint64_t dropped = 0;  // datagrams to a gateway socket from another address than the upstream's
        std::uint64_t failed = 0;   // datagrams that could not be passed on (either way)
        std::uint64_t undecoded = 0;  // relayed, but not decoded: decoding was too far behind
        std::uint64_t opened = 0;   // upstream sockets opened
        std::uint64_t closed = 0;   // upstream sockets closed for silence
        // Upstream sockets closed to make room for a new gateway: the table
        // was full, or the gateway's address had its share.
        std::uint64_t evictedTableFull = 0;
        std::uint64_t evictedAddressFull = 0;
    };

    // `listenFd` is the listening socket (it stays the caller's and must
    // outlive the relay). Throws std::runtime_error when the epoll set or
    // the eventfd cannot be made.
    GatewayRelay(int listenFd, const RelayTarget& upstream, Options options);
    GatewayRelay(int listenFd, const RelayTarget& upstream) : GatewayRelay(listenFd, upstream, Options{}) {}
    ~GatewayRelay();
    GatewayRelay(const GatewayRelay&) = delete;
    GatewayRelay& operator=(const GatewayRelay&) = delete;

    void start();

    // The datagrams that name their gateway (PUSH_DATA, PULL_DATA, TX_ACK)
    // received from gateways since the last call, in arrival order, for
    // decoding: waits up to `timeout` for the first, then moves up to `max`
    // into `out` (cleared first). For one consumer.
    void takeReceived(std::vector<RelayedDatagram>& out, std::size_t max, std::chrono::milliseconds timeout);

    // Ends the relay thread, closes the upstream sockets and writes the
    // totals line. Datagrams not yet taken for decoding stay in the queue.
    void stop();

    // The totals; read after stop().
    const Counts& totals() const { return totals_; }

private:
    class Worker;

    void run();

    int listenFd_;
    RelayTarget upstream_;
    Options options_;
    OwnedFd epoll_;
    OwnedFd stop_;  // eventfd: readable once stop() is called
    BoundedQueue<RelayedDatagram> received_;
    std::thread thread_;
    // The relay thread's until it ends; the caller's after stop().
    Counts totals_;
};

// Raises the soft limit of open files to the hard limit, so that a socket per
// gateway fits for thousands of gateways. Returns the soft limit in force.
std::uint64_t raiseOpenFileLimit();
