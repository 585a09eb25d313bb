#pragma once
// What the gateway simulator puts on the wire: LoRaWAN frames (data uplinks
// and join requests), rxpk entries laid out as a packet forwarder writes them,
// PUSH_DATA and PULL_DATA datagrams, the check of their acknowledgements, and
// the fixed map from a simulated device's number to its DevAddr.
//
// Multi-byte LoRaWAN fields are written least significant byte first; the
// gateway EUI in a datagram header is written most significant byte first.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gwsim {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::uint8_t kPushData = 0x00;
inline constexpr std::uint8_t kPushAck = 0x01;
inline constexpr std::uint8_t kPullData = 0x02;
inline constexpr std::uint8_t kPullAck = 0x04;

inline constexpr std::uint8_t kMhdrJoinRequest = 0x00;
inline constexpr std::uint8_t kMhdrUnconfirmedUp = 0x40;
inline constexpr std::uint8_t kMhdrConfirmedUp = 0x80;

// Appends `value` as `count` bytes, least significant first.
void appendLittleEndian(Bytes& out, std::uint64_t value, std::size_t count);

// A LoRaWAN data uplink (PHYPayload).
struct DataFrame {
    bool confirmed = false;        // MHDR 0x80 instead of 0x40
    std::uint32_t devAddr = 0;
    std::uint8_t fctrlFlags = 0;   // ADR, ADRACKReq, ACK, ClassB; the FOptsLen bits come from `fopts`
    std::uint16_t fcnt = 0;
    Bytes fopts;                   // 0 to 15 bytes of MAC commands
    std::uint8_t fport = 1;        // 1 to 223: application data
    Bytes payload;                 // FRMPayload as sent (already encrypted)
    std::array<std::uint8_t, 4> mic{};
};

// MHDR | DevAddr | FCtrl | FCnt | FOpts | FPort | FRMPayload | MIC.
// Throws std::invalid_argument for more than 15 FOpts bytes.
Bytes buildDataFrame(const DataFrame& frame);

struct JoinRequest {
    std::uint64_t joinEui = 0;
    std::uint64_t devEui = 0;
    std::uint16_t devNonce = 0;
    std::array<std::uint8_t, 4> mic{};
};

// MHDR 0x00 | JoinEUI | DevEUI | DevNonce | MIC: 23 bytes.
Bytes buildJoinRequest(const JoinRequest& request);

// Standard base64 with '=' padding.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// Receive metadata of one rxpk entry.
struct RxMetadata {
    std::uint32_t tmst = 0;   // the gateway's free-running microsecond counter
    std::string time;         // UTC, ISO 8601 with microseconds and 'Z'
    int chan = 0;
    int rfch = 0;
    std::string freq = "868.1";  // MHz, as text so that it is written exactly
    int stat = 1;             // 1 CRC good, -1 CRC failed
    std::string datr = "SF7BW125";
    std::string codr = "4/5";
    double lsnr = 7.5;        // written with one decimal
    int rssi = -57;
};

// The compact JSON object of one entry, keys in the forwarder's order:
// tmst, time, chan, rfch, freq, stat, modu, datr, codr, lsnr, rssi, size, data.
std::string rxpkEntryJson(const RxMetadata& meta, std::span<const std::uint8_t> phyPayload);

// `time` as "YYYY-MM-DDThh:mm:ss.uuuuuuZ" (UTC).
std::string isoTime(std::chrono::system_clock::time_point time);

// Header: version 2, token (as two bytes, high byte first), identifier, EUI.
Bytes datagramHeader(std::uint16_t token, std::uint8_t identifier, std::uint64_t gatewayEui);

// PUSH_DATA whose JSON is {"rxpk":[entry,...]}.
Bytes buildPushData(std::uint16_t token, std::uint64_t gatewayEui, std::span<const std::string> entries);
Bytes buildPullData(std::uint16_t token, std::uint64_t gatewayEui);

enum class AckStatus { Ok, WrongLength, WrongVersion, WrongIdentifier };

// Checks an answer against the datagram identifier it answers (PUSH_DATA or
// PULL_DATA). The token is not compared here: it is how the caller finds the
// datagram; see ackToken.
AckStatus checkAck(std::string_view answer, std::uint8_t sentIdentifier);
// Token of an answer of at least 3 bytes (same byte order as datagramHeader).
std::uint16_t ackToken(std::string_view answer);

// The simulated device with number `device`: its DevAddr and the operator
// label its DevAddr range carries. Device numbers go round six operators:
//   n % 6 == 0  The Things Network  0x26000000/7 (NetID type 0)
//   n % 6 == 1  Actility            0x04000000/7 (type 0)
//   n % 6 == 2  Orange              0x1E000000/7 (type 0)
//   n % 6 == 3  KPN                 0x14000000/7 (type 0)
//   n % 6 == 4  Digita              0xE0020000/15 (type 3, NwkID 0x01)
//   n % 6 == 5  Netmore             0xFC004800/22 (type 6, NwkID 0x12)
// Within a range the address part is a bijective scramble of n / 6, so the
// DevAddrs of distinct device numbers are distinct. The type-3 range holds
// 131072 devices and the type-6 range 1024; later devices of those two slots
// go to the upper halves of the Actility and The Things Network ranges.
struct DeviceIdentity {
    std::uint32_t devAddr;
    std::string_view network;
};
DeviceIdentity deviceIdentity(std::uint64_t device);

// 8 lower-case hex digits, most significant first (as the device log stores it).
std::string devAddrText(std::uint32_t devAddr);
// 16 lower-case hex digits.
std::string euiText(std::uint64_t eui);

// EUI of simulated gateway `gateway`.
std::uint64_t gatewayEui(std::uint32_t gateway);

}  // namespace gwsim
