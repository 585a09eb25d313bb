#pragma once
// Which datagrams become gateway reports in the journal. A datagram's data
// uplinks already tell that its gateway spoke, and when; a report is due only
// for what they do not tell: a status report, entries that were not stored, a
// new address or protocol version, or the first datagram of a second. So a
// gateway costs at most one report a second besides its news, whatever its
// traffic, and the gateway table is exact to the second.

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "link/gateway_report.h"
#include "link/uplink_decoder.h"

class GatewayTracker {
public:
    // Room for a network of 100,000 gateways and as many EUIs again that
    // spoke once (a forwarder reconfigured, or forged ones); about 100 bytes
    // each.
    static constexpr std::size_t kDefaultMaxGateways = 200000;

    // Gateways remembered at most; datagrams of gateways beyond them are all
    // reported (forged EUIs cannot make the memory grow without bound). A
    // gateway is forgotten only to make room, and only after ten minutes
    // without a report: the one silent longest first.
    // The table's buckets are made at once: growing it would move every
    // entry while gateways wait for their answers.
    explicit GatewayTracker(std::size_t maxGateways = kDefaultMaxGateways) : maxGateways_(maxGateways) {
        gateways_.reserve(maxGateways);
    }
    GatewayTracker(const GatewayTracker&) = delete;
    GatewayTracker& operator=(const GatewayTracker&) = delete;

    // The report a datagram of `gatewayEui` is due, if any. `counts` are its
    // entries as decoded (zero for a datagram that carries none), `status`
    // its status report. Costs a lookup and at most one look at the gateway
    // silent longest, whatever the number remembered.
    std::optional<GatewayReport> note(const std::string& gatewayEui, std::uint8_t protocolVersion,
                                      const sockaddr_storage& from, socklen_t fromLength, const Reception& received,
                                      const DatagramCounts& counts, std::optional<GatewayStatus> status);

    std::size_t size() const { return gateways_.size(); }
    // Remembered gateways looked at to find one to forget, in all: at most one
    // per datagram of a gateway not remembered.
    std::uint64_t forgetChecks() const { return forgetChecks_; }

private:
    // A remembered gateway, in a list ordered by its latest report.
    struct Known {
        std::uint64_t eui = 0;
        Known* older = nullptr;
        Known* newer = nullptr;
        std::int64_t reportedSecond = -1;  // of the latest report
        // The address of its latest report (a UDP peer is sockaddr_in or
        // sockaddr_in6); a longer one is taken as new on every datagram.
        std::array<unsigned char, sizeof(sockaddr_in6)> address{};
        socklen_t addressLength = 0;
        std::uint8_t protocolVersion = 0;
    };

    // Room for `eui`: a new entry, or the one silent longest when the table
    // is full and that one has been silent ten minutes at `atUs`; null when
    // there is none.
    Known* remember(std::uint64_t eui, std::int64_t atUs);
    void unlink(Known& known);
    void linkNewest(Known& known);

    std::size_t maxGateways_;
    // Entries stay where they are while the table grows, so the list links
    // them by address.
    std::unordered_map<std::uint64_t, Known> gateways_;
    Known* oldest_ = nullptr;
    Known* newest_ = nullptr;
    std::uint64_t forgetChecks_ = 0;
};
