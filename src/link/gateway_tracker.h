#pragma once
// Which datagrams become gateway reports in the journal. A datagram's data
// uplinks already tell that its gateway spoke, and when; a report is due only
// for what they do not tell: a status report, entries that were not stored, a
// new address or protocol version, or the first datagram of a second. So a
// gateway costs at most one report a second besides its news, whatever its
// traffic, and the gateway table is exact to the second.

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <unordered_map>

#include "link/gateway_report.h"
#include "link/uplink_decoder.h"

class GatewayTracker {
public:
    // Gateways remembered at most; datagrams of gateways beyond them are all
    // reported (forged EUIs cannot make the memory grow without bound).
    explicit GatewayTracker(std::size_t maxGateways = 20000) : maxGateways_(maxGateways) {}

    // The report a datagram of `gatewayEui` is due, if any. `counts` are its
    // entries as decoded (zero for a datagram that carries none), `status`
    // its status report.
    std::optional<GatewayReport> note(const std::string& gatewayEui, std::uint8_t protocolVersion,
                                      const sockaddr_storage& from, socklen_t fromLength, const Reception& received,
                                      const DatagramCounts& counts, std::optional<GatewayStatus> status);

    std::size_t size() const { return gateways_.size(); }

private:
    struct Known {
        sockaddr_storage address{};
        socklen_t addressLength = 0;
        std::uint8_t protocolVersion = 0;
        std::int64_t reportedSecond = -1;  // of the latest report
    };

    std::size_t maxGateways_;
    std::unordered_map<std::string, Known> gateways_;
};
