// The gateway reports due to datagrams.
#include "link/gateway_tracker.h"

#include <cstring>

#include "link/relay_target.h"

namespace {

constexpr std::int64_t kUsPerSecond = 1000000;
// Gateways silent this long are forgotten when room is needed.
constexpr std::int64_t kForgetAfterUs = 600 * kUsPerSecond;

bool sameAddress(const sockaddr_storage& a, socklen_t aLength, const sockaddr_storage& b, socklen_t bLength) {
    return aLength == bLength && std::memcmp(&a, &b, aLength) == 0;
}

}  // namespace

std::optional<GatewayReport> GatewayTracker::note(const std::string& gatewayEui, std::uint8_t protocolVersion,
                                                  const sockaddr_storage& from, socklen_t fromLength,
                                                  const Reception& received, const DatagramCounts& counts,
                                                  std::optional<GatewayStatus> status) {
    const std::int64_t second = received.atUs / kUsPerSecond;
    const std::uint32_t other = counts.notDataUplinks + counts.undecodable;
    const bool news = status.has_value() || counts.crcFailed > 0 || counts.joinRequests > 0 || other > 0;

    auto it = gateways_.find(gatewayEui);
    if (it == gateways_.end() && gateways_.size() >= maxGateways_) {
        std::erase_if(gateways_, [&](const auto& entry) {
            return entry.second.reportedSecond * kUsPerSecond < received.atUs - kForgetAfterUs;
        });
    }
    bool due = news;
    if (it == gateways_.end()) {
        due = true;
        if (gateways_.size() < maxGateways_) it = gateways_.emplace(gatewayEui, Known{}).first;
    } else {
        const Known& known = it->second;
        due = due || known.reportedSecond != second || known.protocolVersion != protocolVersion ||
              !sameAddress(known.address, known.addressLength, from, fromLength);
    }
    if (!due) return std::nullopt;
    if (it != gateways_.end()) {
        Known& known = it->second;
        std::memcpy(&known.address, &from, sizeof from);
        known.addressLength = fromLength;
        known.protocolVersion = protocolVersion;
        known.reportedSecond = second;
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
