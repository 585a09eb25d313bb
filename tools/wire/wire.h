#pragma once
// What a gateway puts on the wire, built for the tests and the simulator:
// LoRaWAN frames (data uplinks and join requests), rxpk entries laid out as a
// packet forwarder writes them, PUSH_DATA and PULL_DATA datagrams, and the
// check of their acknowledgements. Every identifier, MHDR value and offset
// comes from src/protocol.h, the header the program decodes with.
//
// Multi-byte LoRaWAN fields are written least significant byte first; the
// token and the gateway EUI in a datagram header most significant byte first.
// Every datagram is sized once and filled in place.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/protocol.h"

namespace wire {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// LoRaWAN frames (PHYPayload).

// A data frame. The defaults are an unconfirmed data uplink of a device of
// The Things Network: a frame the program stores.
struct DataFrame {
    std::uint8_t mhdr = proto::kMhdrUnconfirmedUp;
    std::uint32_t devAddr = 0x260B1234;
    std::uint8_t fctrl = 0;  // ADR, ADRACKReq, ACK, ClassB; the FOptsLen bits come from `fopts`
    std::uint16_t fcnt = 0;
    Bytes fopts;  // 0 to 15 bytes of MAC commands
    std::optional<std::uint8_t> fport = std::uint8_t{1};  // none: no FPort byte at all
    Bytes payload;  // FRMPayload as sent (already encrypted)
    std::array<std::uint8_t, proto::kMicSize> mic{0xDE, 0xAD, 0xBE, 0xEF};
};

// MHDR | DevAddr | FCtrl | FCnt | FOpts | FPort | FRMPayload | MIC.
// Throws std::invalid_argument for more FOpts bytes than FOptsLen can count.
Bytes dataFrame(const DataFrame& frame);

struct JoinRequest {
    std::uint64_t joinEui = 0;
    std::uint64_t devEui = 0;
    std::uint16_t devNonce = 0;
    std::array<std::uint8_t, proto::kMicSize> mic{};
};

inline constexpr std::size_t kJoinRequestSize = 23;

// MHDR (join request) | JoinEUI | DevEUI | DevNonce | MIC: kJoinRequestSize bytes.
Bytes joinRequest(const JoinRequest& request);

// ---------------------------------------------------------------------------
// rxpk entries.

// One rxpk entry, every value as the JSON text carries it: numbers that are
// not integers are text, so that they are written exactly as given. The
// defaults are a CRC-good entry on 868.1 MHz.
struct RxpkEntry {
    std::uint32_t tmst = 3512348611U;  // the gateway's free-running microsecond counter
    // UTC, ISO 8601 with microseconds and 'Z'; none: a forwarder without a
    // time reference leaves the key out.
    std::optional<std::string> time = "2024-03-01T09:05:03.123456Z";
    int chan = 0;
    int rfch = 0;
    std::string freq = "868.100000";  // MHz
    int stat = 1;                     // 1 CRC good, proto::kStatCrcFailed
    std::string datr = "SF7BW125";
    std::string codr = "4/5";
    std::string lsnr = "9.5";
    std::string rssi = "-57";
    std::size_t size = 0;  // PHYPayload bytes
    std::string data;      // base64 of the PHYPayload
};

// `meta` carrying `phyPayload`: its base64 text as data, its length as size.
RxpkEntry rxpk(std::span<const std::uint8_t> phyPayload, RxpkEntry meta = {});

// The compact JSON object of one entry, keys in a forwarder's order:
// tmst, time, chan, rfch, freq, stat, modu, datr, codr, lsnr, rssi, size, data.
std::string rxpkJson(const RxpkEntry& entry);

// {"rxpk":[entry,...]} in the compact form a forwarder sends.
std::string pushJson(std::span<const RxpkEntry> entries);

// A forwarder's status report: its position and what it counted since the
// previous report (the forwarder resets the counts after each).
struct StatReport {
    std::chrono::system_clock::time_point time;
    double latitude = 0;
    double longitude = 0;
    int altitude = 0;
    std::uint32_t rxnb = 0;  // radio packets received
    std::uint32_t rxok = 0;  // of them with a good CRC
    std::uint32_t rxfw = 0;  // forwarded
    double ackr = 100.0;     // percentage of PUSH_DATA acknowledged
    std::uint32_t dwnb = 0;  // downlinks received
    std::uint32_t txnb = 0;  // packets emitted
};

// {"stat":{...}} as a forwarder writes it, the time as "2024-03-01 09:05:03 GMT".
std::string statJson(const StatReport& report);

// ---------------------------------------------------------------------------
// Datagrams.

// The version current forwarders write.
inline constexpr std::uint8_t kVersion = 2;

// Header alone: version, token, identifier, gateway EUI (proto::kHeaderSize bytes).
Bytes header(std::uint16_t token, std::uint8_t identifier, std::uint64_t gatewayEui, std::uint8_t version = kVersion);
Bytes pullData(std::uint16_t token, std::uint64_t gatewayEui, std::uint8_t version = kVersion);
// A PUSH_DATA carrying `json` as it is.
Bytes pushDataJson(std::uint16_t token, std::uint64_t gatewayEui, std::string_view json,
                   std::uint8_t version = kVersion);
// A PUSH_DATA carrying pushJson(entries).
Bytes pushData(std::uint16_t token, std::uint64_t gatewayEui, std::span<const RxpkEntry> entries,
               std::uint8_t version = kVersion);

// Writes into `out` the datagram that holds one rxpk entry of `datagram`
// alone: its header (proto::kHeaderSize bytes, as they are), then
// {"rxpk":[entry]}.
void entryDatagram(std::string& out, std::string_view datagram, std::string_view entry);

// A PULL_RESP (the server's downlink): version, token, identifier, then
// `json` as it is.
Bytes pullResp(std::uint16_t token, std::string_view json, std::uint8_t version = kVersion);
// A downlink's {"txpk":{...}} object in the form a network server sends:
// immediate transmission of `phyPayload` on 869.525 MHz, SF9BW125.
std::string txpkJson(std::span<const std::uint8_t> phyPayload);
// A TX_ACK: the header with the PULL_RESP's token, then `json` as it is
// (empty: none, as older forwarders send it).
Bytes txAck(std::uint16_t token, std::uint64_t gatewayEui, std::string_view json = {},
            std::uint8_t version = kVersion);

// ---------------------------------------------------------------------------
// Acknowledgements.

// proto::ackFor as bytes. Throws std::invalid_argument for a datagram that is
// due no answer.
Bytes ackFor(std::span<const std::uint8_t> datagram);

enum class AckStatus { Ok, WrongLength, WrongVersion, WrongIdentifier };

// Checks an answer against the identifier of the datagram it answers
// (PUSH_DATA or PULL_DATA) sent with version kVersion. The token is not
// compared here: it is how the caller finds the datagram; see ackToken.
AckStatus checkAck(std::string_view answer, std::uint8_t sentIdentifier);
// Token of an answer of at least proto::kOffIdentifier bytes; 0 for a shorter one.
std::uint16_t ackToken(std::string_view answer);

// ---------------------------------------------------------------------------
// Text.

// Standard base64 with '=' padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);
// Lower-case hex digits, no separators, in the order of the bytes.
std::string hexText(std::span<const std::uint8_t> bytes);
// 8 lower-case hex digits, most significant first (as the device log stores it).
std::string devAddrText(std::uint32_t devAddr);
// 16 lower-case hex digits, most significant first.
std::string euiText(std::uint64_t eui);
// `value` with `decimals` digits after the point ("%.*f").
std::string decimalText(double value, int decimals);
// `time` as "YYYY-MM-DDThh:mm:ss.uuuuuuZ" (UTC).
std::string isoTime(std::chrono::system_clock::time_point time);

}  // namespace wire
