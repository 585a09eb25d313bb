// The gateway link's metrics: the operator label index, the gateway table and
// the counting of datagrams and decoded entries.
#include "link/link_metrics.h"

#include <algorithm>
#include <cstring>

#include "base/functions.h"
#include "link/netid.h"
#include "link/protocol.h"
#include "link/uplink_decoder.h"

NetworkLabels::NetworkLabels() {
    const auto ranges = netIdRanges();
    for (const NetIdRange& range : ranges) names_.push_back(range.label);
    names_.push_back("unassigned");
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    const auto index = [this](std::string_view name) {
        return static_cast<std::uint16_t>(std::lower_bound(names_.begin(), names_.end(), name) - names_.begin());
    };
    for (const NetIdRange& range : ranges) rangeToName_.push_back(index(range.label));
    unassigned_ = index("unassigned");
}

const NetworkLabels& NetworkLabels::instance() {
    static const NetworkLabels labels;
    return labels;
}

std::size_t NetworkLabels::indexOf(std::string_view devAddr) const {
    // The lookup of getNetId: the last range starting at or below the
    // address is the only one that can hold it.
    const std::uint32_t address = hexStringToUint32(devAddr);
    const auto ranges = netIdRanges();
    const auto after = std::upper_bound(ranges.begin(), ranges.end(), address,
                                        [](std::uint32_t a, const NetIdRange& r) { return a < r.first; });
    if (after != ranges.begin() && address <= (after - 1)->last) {
        return rangeToName_[static_cast<std::size_t>(after - 1 - ranges.begin())];
    }
    return unassigned_;
}

void GatewayTable::heard(std::uint64_t eui, std::int64_t now) {
    const auto found = lastSeen_.find(eui);
    if (found != lastSeen_.end()) {
        found->second = now;
    } else if (lastSeen_.size() < kMaxGateways) {
        lastSeen_.emplace(eui, now);
    }
}

void GatewayTable::publish(std::int64_t now) {
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->reserve(lastSeen_.size());
    for (auto it = lastSeen_.begin(); it != lastSeen_.end();) {
        if (now - it->second > kForgetAfterSeconds) {
            it = lastSeen_.erase(it);
            continue;
        }
        snapshot->push_back({it->first, it->second});
        ++it;
    }
    std::sort(snapshot->begin(), snapshot->end(), [](const Seen& a, const Seen& b) { return a.eui < b.eui; });
    std::shared_ptr<const Snapshot> published = std::move(snapshot);
    {
        const std::lock_guard<std::mutex> lock(publishedMutex_);
        published_.swap(published);
    }
    // The table published before is freed here, outside the lock.
}

std::shared_ptr<const GatewayTable::Snapshot> GatewayTable::snapshot() const {
    const std::lock_guard<std::mutex> lock(publishedMutex_);
    return published_;
}

LinkMetrics::LinkMetrics() : byNetwork_(std::make_unique<Counter[]>(NetworkLabels::instance().size())) {}

void LinkMetrics::datagramReceived(std::string_view datagram, std::int64_t now) {
    if (datagram.size() <= proto::kOffIdentifier) {
        datagrams[kOtherType].add();
        malformed.add();
        return;
    }
    const auto identifier = static_cast<std::uint8_t>(datagram[proto::kOffIdentifier]);
    DatagramType type = kOtherType;
    if (identifier == proto::kPushData) type = kPushData;
    else if (identifier == proto::kPullData) type = kPullData;
    else if (identifier == proto::kTxAck) type = kTxAck;
    datagrams[type].add();
    if (type == kOtherType || datagram.size() < proto::kHeaderSize) {
        malformed.add();
        return;
    }
    // A PUSH_DATA carries its JSON after the header (decoding tells whether
    // it is well-formed); one without any is malformed.
    if (type == kPushData && datagram.size() == proto::kHeaderSize) malformed.add();
    std::uint64_t eui = 0;
    for (std::size_t i = 0; i < proto::kGatewayEuiSize; ++i) {
        eui = (eui << 8) | static_cast<std::uint8_t>(datagram[proto::kOffGatewayEui + i]);
    }
    gateways.heard(eui, now);
}

void LinkMetrics::ackSent(std::uint8_t identifier) {
    if (identifier == proto::kPushAck) acks[kPushAck].add();
    else if (identifier == proto::kPullAck) acks[kPullAck].add();
}

void LinkMetrics::kernelDropsSeen(std::uint32_t socketCount) {
    // Unsigned subtraction takes the count over its wrap.
    const std::uint32_t added = socketCount - kernelDropsLast_;
    kernelDropsLast_ = socketCount;
    if (added != 0) kernelDrops.add(added);
}

void LinkMetrics::tick(std::int64_t now) {
    if (now < nextPublish_) return;
    nextPublish_ = now + 1;
    gateways.publish(now);
}

void LinkMetrics::decoded(const DatagramCounts& counts) {
    if (counts.uplinks != 0) uplinksDecoded.add(counts.uplinks);
    if (counts.crcFailed != 0) skipped[kCrcFailed].add(counts.crcFailed);
    if (counts.joinRequests != 0) skipped[kJoinRequest].add(counts.joinRequests);
    if (counts.notDataUplinks != 0) skipped[kNotDataUplink].add(counts.notDataUplinks);
    if (counts.undecodable != 0) skipped[kUndecodable].add(counts.undecodable);
    if (counts.malformed) malformed.add();
}

void LinkMetrics::relayTotals(const RelayTotals& totals) {
    relayUp_.store(totals.up, std::memory_order_relaxed);
    relayDown_.store(totals.down, std::memory_order_relaxed);
    relayNotFromUpstream_.store(totals.notFromUpstream, std::memory_order_relaxed);
    relayFailed_.store(totals.failed, std::memory_order_relaxed);
    relayUndecoded_.store(totals.undecoded, std::memory_order_relaxed);
    relayGateways_.store(totals.gateways, std::memory_order_relaxed);
    relayEvictedTableFull_.store(totals.evictedTableFull, std::memory_order_relaxed);
    relayEvictedAddressFull_.store(totals.evictedAddressFull, std::memory_order_relaxed);
}

LinkMetrics::RelayTotals LinkMetrics::relayTotals() const {
    return {relayUp_.load(std::memory_order_relaxed),         relayDown_.load(std::memory_order_relaxed),
            relayNotFromUpstream_.load(std::memory_order_relaxed), relayFailed_.load(std::memory_order_relaxed),
            relayUndecoded_.load(std::memory_order_relaxed),   relayGateways_.load(std::memory_order_relaxed),
            relayEvictedTableFull_.load(std::memory_order_relaxed),
            relayEvictedAddressFull_.load(std::memory_order_relaxed)};
}
