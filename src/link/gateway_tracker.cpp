// The gateway reports due to datagrams.
#include "link/gateway_tracker.h"

#include <algorithm>
#include <cstring>

#include "link/relay_target.h"

namespace {

constexpr std::int64_t kUsPerSecond = 1000000;
// Gateways silent this long are forgotten when room is needed.
constexpr std::int64_t kForgetAfterUs = 600 * kUsPerSecond;

// The EUI of its 16 lower-case hex digits; nullopt for any other text (a
// datagram shorter than its header, which is never remembered).
std::optional<std::uint64_t> euiKey(const std::string& text) {
    if (text.size() != 16) return std::nullopt;
    std::uint64_t eui = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else return std::nullopt;
        eui = (eui << 4) | digit;
    }
    return eui;
}

}  // namespace

void GatewayTracker::unlink(Known& known) {
    (known.older != nullptr ? known.older->newer : oldest_) = known.newer;
    (known.newer != nullptr ? known.newer->older : newest_) = known.older;
    known.older = known.newer = nullptr;
}

void GatewayTracker::linkNewest(Known& known) {
    known.older = newest_;
    known.newer = nullptr;
    (newest_ != nullptr ? newest_->newer : oldest_) = &known;
    newest_ = &known;
}

GatewayTracker::Known* GatewayTracker::remember(std::uint64_t eui, std::int64_t atUs) {
    if (gateways_.size() < maxGateways_) {
        Known& known = gateways_.emplace(eui, Known{}).first->second;
        known.eui = eui;
        linkNewest(known);
        return &known;
    }
    if (oldest_ == nullptr) return nullptr;
    ++forgetChecks_;
    if (oldest_->reportedSecond * kUsPerSecond >= atUs - kForgetAfterUs) return nullptr;
    // The silent one's entry, under the new key: no allocation.
    Known& silent = *oldest_;
    unlink(silent);
    auto node = gateways_.extract(silent.eui);
    node.key() = eui;
    node.mapped() = Known{};
    node.mapped().eui = eui;
    Known& known = gateways_.insert(std::move(node)).position->second;
    linkNewest(known);
    return &known;
}

std::optional<GatewayReport> GatewayTracker::note(const std::string& gatewayEui, std::uint8_t protocolVersion,
                                                  const sockaddr_storage& from, socklen_t fromLength,
                                                  const Reception& received, const DatagramCounts& counts,
                                                  std::optional<GatewayStatus> status) {
    const std::int64_t second = received.atUs / kUsPerSecond;
    const std::uint32_t other = counts.notDataUplinks + counts.undecodable;
    const bool news = status.has_value() || counts.crcFailed > 0 || counts.joinRequests > 0 || other > 0;

    const std::optional<std::uint64_t> eui = euiKey(gatewayEui);
    Known* known = nullptr;
    bool due = news;
    if (const auto it = eui ? gateways_.find(*eui) : gateways_.end(); it != gateways_.end()) {
        known = &it->second;
        due = due || known->reportedSecond != second || known->protocolVersion != protocolVersion ||
              fromLength > known->address.size() || known->addressLength != fromLength ||
              std::memcmp(known->address.data(), &from, fromLength) != 0;
    } else {
        due = true;
        if (eui) known = remember(*eui, received.atUs);
    }
    if (!due) return std::nullopt;
    if (known != nullptr) {
        known->addressLength = fromLength;
        std::memcpy(known->address.data(), &from, std::min<std::size_t>(fromLength, known->address.size()));
        known->protocolVersion = protocolVersion;
        known->reportedSecond = second;
        if (known != newest_) {
            unlink(*known);
            linkNewest(*known);
        }
    }

    GatewayReport report;
    report.gateway_eui = gatewayEui;
    report.datetime = received.datetime;
    report.receivedAtUs = received.atUs;
    report.address = socketAddressText(from);
    report.protocolVersion = protocolVersion;
    report.crcFailed = counts.crcFailed;
    report.joinRequests = counts.joinRequests;
    report.otherEntries = other;
    report.status = std::move(status);
    return report;
}
