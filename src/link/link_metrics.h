#pragma once
// The gateway link's metrics: datagrams by type, answers, drops, decoded
// uplinks by operator, skipped entries, relay counts and the gateways heard.
//
// Who counts: the thread that reads the gateways' socket (the receive
// thread, or in relay mode the relay thread) counts datagrams, answers,
// kernel drops and gateways; the receive thread counts what decoding gives.
// Every value is an atomic a scrape reads without a lock, but for the
// gateways: their table is the reading thread's alone, and it publishes a
// copy at most once a second that a scrape takes under a lock held only to
// copy a pointer.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "metrics/metric.h"

struct DatagramCounts;

// The operators' names of the built-in NetID table (link/netid.h), each once,
// with "unassigned": the values of the label `network`, fixed when the
// program starts, so that a DevAddr's counter is found by index.
class NetworkLabels {
public:
    static const NetworkLabels& instance();

    // The index of the operator of a DevAddr given as hexadecimal text
    // (the label getNetId gives it).
    std::size_t indexOf(std::string_view devAddr) const;
    std::size_t size() const { return names_.size(); }
    std::string_view name(std::size_t index) const { return names_[index]; }

private:
    NetworkLabels();
    std::vector<std::string_view> names_;         // sorted
    std::vector<std::uint16_t> rangeToName_;      // by the table's range index
    std::size_t unassigned_ = 0;
};

// The gateways heard, by EUI, with the time each was last heard. Updated by
// one thread (the socket's reader); read through published snapshots.
class GatewayTable {
public:
    struct Seen {
        std::uint64_t eui = 0;
        std::int64_t lastSeen = 0;  // seconds since the Unix epoch
    };
    using Snapshot = std::vector<Seen>;

    // A gateway silent this long is forgotten (its series ends).
    static constexpr std::int64_t kForgetAfterSeconds = 24 * 3600;
    // Gateways kept at most: datagrams with forged EUIs cannot grow the
    // table, and the series, without bound. Past it, new EUIs are not kept.
    static constexpr std::size_t kMaxGateways = 10000;

    // Owner thread.
    void heard(std::uint64_t eui, std::int64_t now);
    // Owner thread: forgets the silent gateways and publishes the table.
    void publish(std::int64_t now);
    // Any thread: the table as last published, sorted by EUI.
    std::shared_ptr<const Snapshot> snapshot() const;

private:
    std::unordered_map<std::uint64_t, std::int64_t> lastSeen_;
    mutable std::mutex publishedMutex_;  // held only to copy or swap the pointer
    std::shared_ptr<const Snapshot> published_ = std::make_shared<const Snapshot>();
};

class LinkMetrics {
public:
    enum DatagramType : std::size_t { kPushData, kPullData, kTxAck, kOtherType, kDatagramTypes };
    enum AckType : std::size_t { kPushAck, kPullAck, kAckTypes };
    enum SkipReason : std::size_t { kCrcFailed, kJoinRequest, kNotDataUplink, kUndecodable, kSkipReasons };

    LinkMetrics();

    // --- the socket's reader (receive thread, or relay thread in relay mode)

    // Counts a datagram from a gateway by type, and those that are malformed
    // by their header: shorter than 4 bytes, an identifier that gateways do
    // not send, a gateway's datagram shorter than its 12-byte header, or a
    // PUSH_DATA without JSON.
    // Marks its gateway as heard at `now` (seconds since the Unix epoch).
    void datagramReceived(std::string_view datagram, std::int64_t now);
    // An answer sent: its identifier (PUSH_ACK or PULL_ACK).
    void ackSent(std::uint8_t identifier);
    // The socket's count of datagrams the kernel dropped (SO_RXQ_OVFL, which
    // wraps at 2^32), as last reported.
    void kernelDropsSeen(std::uint32_t socketCount);
    // Publishes the gateway table once a second at most; call often.
    void tick(std::int64_t now);

    // --- the receive thread's decoding

    // A PUSH_DATA decoded: its entries by kind, and malformed when its JSON
    // is unusable.
    void decoded(const DatagramCounts& counts);
    // A decoded uplink of the device `devAddr`, before it goes to the journal.
    void uplinkDecoded(std::string_view devAddr) { byNetwork_[NetworkLabels::instance().indexOf(devAddr)].add(); }
    // A decoded uplink the journal's queue had no room for, at `now`.
    void uplinkQueueFull(std::int64_t now) {
        queueFull.add();
        lastQueueFull_.store(now, std::memory_order_relaxed);
    }
    // When an uplink was last dropped for a full queue; 0: never.
    std::int64_t lastQueueFull() const { return lastQueueFull_.load(std::memory_order_relaxed); }

    // --- relay mode: the relay thread publishes its running totals.
    struct RelayTotals {
        std::uint64_t up = 0;
        std::uint64_t down = 0;
        std::uint64_t notFromUpstream = 0;
        std::uint64_t failed = 0;
        std::uint64_t undecoded = 0;
        std::uint64_t gateways = 0;  // with an upstream socket now
        // Upstream sockets closed to make room for a new gateway.
        std::uint64_t evictedTableFull = 0;
        std::uint64_t evictedAddressFull = 0;
    };
    void relayTotals(const RelayTotals& totals);
    RelayTotals relayTotals() const;

    // --- values
    Counter datagrams[kDatagramTypes];
    Counter acks[kAckTypes];
    Counter malformed;
    Counter notDecoded;       // answered (or relayed) but not decoded: decoding was too far behind
    Counter kernelDrops;
    Counter uplinksDecoded;
    Counter skipped[kSkipReasons];
    Counter queueFull;        // decoded, but the journal's queue was full
    GatewayTable gateways;
    const Counter& uplinksOfNetwork(std::size_t index) const { return byNetwork_[index]; }

private:
    std::unique_ptr<Counter[]> byNetwork_;
    std::atomic<std::int64_t> lastQueueFull_{0};
    std::uint32_t kernelDropsLast_ = 0;  // the reader's
    std::int64_t nextPublish_ = 0;       // the reader's
    std::atomic<std::uint64_t> relayUp_{0}, relayDown_{0}, relayNotFromUpstream_{0}, relayFailed_{0},
        relayUndecoded_{0}, relayGateways_{0}, relayEvictedTableFull_{0}, relayEvictedAddressFull_{0};
};
