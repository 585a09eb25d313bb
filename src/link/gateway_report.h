#pragma once
// What one datagram tells about the gateway that sent it, beyond its data
// uplinks: when and from where it spoke, the entries that were not stored,
// and the forwarder's status report ("stat"). Journalled like the uplinks, so
// that the gateway table stays exact through restarts and outages.

#include <cstdint>
#include <optional>
#include <string>

struct GatewayStatus {
    std::string time;  // the report's own time as local "%Y-%m-%d %H:%M:%S"; empty when odd or missing
    // Position, only when the report has one other than 0,0.
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::int32_t> altitude;
    // Counts of the report's interval (the forwarder resets them after each).
    std::optional<std::uint32_t> rxnb;  // radio packets received
    std::optional<std::uint32_t> rxok;  // of them with a valid CRC
    std::optional<std::uint32_t> rxfw;  // forwarded
    std::optional<std::uint32_t> dwnb;  // downlinks received
    std::optional<std::uint32_t> txnb;  // packets emitted
    std::optional<float> ackr;          // percentage of PUSH_DATA acknowledged
    std::string extras;                 // any other members, as a JSON object text; empty when none
};

struct GatewayReport {
    std::string gateway_eui;        // 16 lower-case hex digits
    std::string datetime;           // local time of reception
    std::int64_t receivedAtUs = 0;  // microseconds since the Unix epoch
    std::string address;            // "192.0.2.1:40123", "[2001:db8::1]:40123"
    std::uint8_t protocolVersion = 0;
    // Entries of the datagram that were not stored.
    std::uint32_t crcFailed = 0;
    std::uint32_t joinRequests = 0;
    std::uint32_t otherEntries = 0;  // any other frame, or undecodable
    std::optional<GatewayStatus> status;
};
