#pragma once
// The wire formats Quellmere speaks, named once for the program, the tests and
// the simulator: the Semtech UDP packet-forwarder datagram and the LoRaWAN
// data frame it carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace proto {

// ---------------------------------------------------------------------------
// Packet-forwarder datagram.
//
//   0        1        3          4                  12
//   +--------+--------+----------+------------------+---------------------
//   |version | token  |identifier| gateway EUI      | JSON object (PUSH_DATA)
//   +--------+--------+----------+------------------+---------------------
//      1 B      2 B       1 B        8 B, MSB first    to the end of the datagram
//
// The answer to PUSH_DATA and PULL_DATA is the first three bytes echoed and
// the answer's identifier: 4 bytes in all.
inline constexpr std::size_t kOffVersion = 0;
inline constexpr std::size_t kOffToken = 1;
inline constexpr std::size_t kOffIdentifier = 3;
inline constexpr std::size_t kOffGatewayEui = 4;
inline constexpr std::size_t kGatewayEuiSize = 8;
inline constexpr std::size_t kHeaderSize = 12;  // where the JSON text begins
inline constexpr std::size_t kAckSize = 4;

// Datagram identifiers (byte kOffIdentifier).
inline constexpr std::uint8_t kPushData = 0x00;
inline constexpr std::uint8_t kPushAck = 0x01;
inline constexpr std::uint8_t kPullData = 0x02;
inline constexpr std::uint8_t kPullResp = 0x03;
inline constexpr std::uint8_t kPullAck = 0x04;
inline constexpr std::uint8_t kTxAck = 0x05;

// Datagrams a gateway sends name it: PUSH_DATA, PULL_DATA and TX_ACK carry
// the gateway EUI in their header.
constexpr bool fromGateway(std::uint8_t identifier) {
    return identifier == kPushData || identifier == kPullData || identifier == kTxAck;
}

// The identifier of the answer a datagram is due: PUSH_ACK for PUSH_DATA,
// PULL_ACK for PULL_DATA; none for every other identifier.
constexpr std::optional<std::uint8_t> ackIdentifierFor(std::uint8_t identifier) {
    if (identifier == kPushData) return kPushAck;
    if (identifier == kPullData) return kPullAck;
    return std::nullopt;
}

using Ack = std::array<std::uint8_t, kAckSize>;

// The answer a received datagram is due: its version and token echoed and the
// answering identifier. None for a datagram shorter than an answer or with an
// identifier that gets no answer. The one builder of answers, for the program,
// its simulator and its tests.
inline std::optional<Ack> ackFor(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kAckSize) return std::nullopt;
    const std::optional<std::uint8_t> identifier = ackIdentifierFor(datagram[kOffIdentifier]);
    if (!identifier) return std::nullopt;
    return Ack{datagram[kOffVersion], datagram[kOffToken], datagram[kOffToken + 1], *identifier};
}

// PULL_RESP (server to gateway, a downlink to transmit) has no gateway EUI:
// its JSON object ({"txpk":{...}}) follows the identifier. The gateway
// reports the transmission with a TX_ACK of the same token, which has the
// usual header with its EUI, then an optional {"txpk_ack":{...}} object.
inline constexpr std::size_t kPullRespHeaderSize = 4;

// The largest UDP payload over IPv4: a whole datagram always fits.
inline constexpr std::size_t kMaxDatagramSize = 65535;

// ---------------------------------------------------------------------------
// LoRaWAN data frame (PHYPayload of a data uplink), as the "data" value of an
// rxpk entry carries it after base64 decoding.
//
//   0     1          5       6       8                8+n     9+n              size-4  size
//   +-----+----------+-------+-------+----------------+-------+----------------+-------+
//   |MHDR | DevAddr  | FCtrl | FCnt  | FOpts (n bytes)| FPort | FRMPayload     |  MIC  |
//   +-----+----------+-------+-------+----------------+-------+----------------+-------+
//           4 B, LSB    low 4   2 B,    n = FCtrl & 0x0F  1 B    still encrypted   4 B
//           first       bits n  LSB first
//
// MType is the top three bits of MHDR.
inline constexpr std::size_t kOffMhdr = 0;
inline constexpr std::size_t kOffDevAddr = 1;
inline constexpr std::size_t kDevAddrSize = 4;
inline constexpr std::size_t kOffFCtrl = 5;
inline constexpr std::size_t kOffFCnt = 6;
inline constexpr std::size_t kOffFOpts = 8;
inline constexpr std::uint8_t kFOptsLenMask = 0x0F;
inline constexpr std::size_t kMicSize = 4;
inline constexpr unsigned kMTypeShift = 5;
// The shortest data frame: MHDR, DevAddr, FCtrl, FCnt and MIC, without FOpts
// and without FPort. A frame also needs room for its FOptsLen FOpts bytes.
inline constexpr std::size_t kMinDataFrameSize = kOffFOpts + kMicSize;
static_assert(kMinDataFrameSize == 12);

// MType values (MHDR >> kMTypeShift).
inline constexpr std::uint8_t kMTypeJoinRequest = 0;
inline constexpr std::uint8_t kMTypeJoinAccept = 1;
inline constexpr std::uint8_t kMTypeUnconfirmedUp = 2;
inline constexpr std::uint8_t kMTypeUnconfirmedDown = 3;
inline constexpr std::uint8_t kMTypeConfirmedUp = 4;
inline constexpr std::uint8_t kMTypeConfirmedDown = 5;
inline constexpr std::uint8_t kMTypeRejoinRequest = 6;
inline constexpr std::uint8_t kMTypeProprietary = 7;

// MHDR bytes as devices send them (LoRaWAN major version 0).
constexpr std::uint8_t mhdrOf(std::uint8_t mType) {
    return static_cast<std::uint8_t>(mType << kMTypeShift);
}
inline constexpr std::uint8_t kMhdrJoinRequest = mhdrOf(kMTypeJoinRequest);
inline constexpr std::uint8_t kMhdrUnconfirmedUp = mhdrOf(kMTypeUnconfirmedUp);
inline constexpr std::uint8_t kMhdrConfirmedUp = mhdrOf(kMTypeConfirmedUp);
static_assert(kMhdrUnconfirmedUp == 0x40 && kMhdrConfirmedUp == 0x80);

// The message type that the decoder reports: 0 for a datagram without a frame,
// else the frame's MType + 1.
constexpr int messageTypeOf(std::uint8_t mType) {
    return mType + 1;
}
inline constexpr int kMessageTypeUnconfirmedUp = messageTypeOf(kMTypeUnconfirmedUp);
inline constexpr int kMessageTypeConfirmedUp = messageTypeOf(kMTypeConfirmedUp);
static_assert(kMessageTypeUnconfirmedUp == 3 && kMessageTypeConfirmedUp == 5);

// Status of an rxpk entry whose CRC check failed on the gateway.
inline constexpr int kStatCrcFailed = -1;

}  // namespace proto
