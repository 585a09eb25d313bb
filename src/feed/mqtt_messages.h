#pragma once
// The MQTT feed's topics and JSON payloads, built from what the receive loop
// decoded, without any broker. The gateway topics and field names follow the
// JSON that LoRaWAN gateway bridges publish (ChirpStack Gateway Bridge v4:
// gateway/EUI/event/up, event/stats, state/conn, command/down, event/ack), so
// that their consumers read them unchanged; Quellmere's own view goes under
// quellmere/.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/gateway_report.h"
#include "link/uplink.h"

namespace feed {

// `rest` ("gateway/0016c001f153a14c/event/up") under the topic prefix:
// "PREFIX/rest", or `rest` itself for an empty prefix.
std::string topicOf(const std::string& prefix, std::string_view rest);

// "gateway/EUI/SUFFIX" under the prefix; `suffix` is "event/up",
// "event/stats", "state/conn", "command/down" or "event/ack".
std::string gatewayTopic(const std::string& prefix, const std::string& gatewayEui, std::string_view suffix);

// A frequency the forwarder gave in MHz (a float, 61 Hz apart near 868 MHz),
// in Hz: rounded to 100 Hz below 1 GHz and to 1 kHz above, where channels lie.
std::uint32_t frequencyHz(double mhz);

// Microseconds since the Unix epoch as RFC 3339 UTC with microseconds,
// "2024-05-01T10:00:00.123456Z".
std::string utcText(std::int64_t atUs);

// gateway/EUI/event/up: the frame (phyPayload, base64), its radio settings
// (txInfo) and its reception (rxInfo) of an uplink decoded with its
// Uplink::radio; `uplinkId` is the reception's id (rxInfo.uplinkId), random
// per uplink. An uplink without radio gives the fields Uplink itself holds.
std::string upEventJson(const Uplink& uplink, std::uint32_t uplinkId);

// quellmere/uplink: Quellmere's decoded view of an uplink (devAddr, fCnt,
// fPort when the frame has one, operator, gateway, rssi, snr, dataRate,
// codeRate, frequency in Hz, size, airtimeMs when it can be computed, mic,
// time in UTC).
std::string uplinkJson(const Uplink& uplink);

// gateway/EUI/event/stats of a report with a status ("stat" object); nullopt
// for a report without one.
std::optional<std::string> statsJson(const GatewayReport& report);

// gateway/EUI/state/conn: {"gatewayId":EUI,"state":"ONLINE"} or "OFFLINE".
std::string gatewayConnJson(const std::string& gatewayEui, bool online);

// quellmere/state/conn: {"state":"ONLINE"} or "OFFLINE" (also the will).
std::string ownConnJson(bool online);

// Reads a retained gateway/EUI/state/conn message: its EUI from the topic
// (under `prefix`) when its payload says ONLINE; nullopt for anything else.
std::optional<std::string> onlineGatewayOf(const std::string& prefix, std::string_view topic,
                                           std::string_view payload);

// gateway/EUI/command/down of a PULL_RESP the network server sent in relay
// mode: its "txpk" as a downlink frame (downlinkId = the datagram's token).
// nullopt, with the reason in `why`, when its JSON holds no txpk object.
std::optional<std::string> downJson(const std::string& gatewayEui, std::uint16_t token, std::string_view json,
                                    std::string* why = nullptr);

// gateway/EUI/event/ack of a TX_ACK (its JSON may be empty: no error).
std::string ackJson(const std::string& gatewayEui, std::uint16_t token, std::string_view json);

}  // namespace feed
