#pragma once
// The gateway link: decoding of Semtech packet-forwarder datagrams, the
// handling of one datagram from filter to stored row, and the acknowledgement.

#include <mysql.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/network.h"
#include "src/protocol.h"
#include "src/uplink.h"

// One decoded value. Each position of a decoded list always holds the same
// alternative; std::get of any other alternative throws std::bad_variant_access.
using DecodedValue = std::variant<bool, std::int32_t, float, std::string>;
using DecodedList = std::vector<DecodedValue>;

// Positions of the list that gatewayRxData returns (15 elements).
enum GatewayRxPosition : std::size_t {
    RxReturnValid = 0,  // bool
    RxGatewayEui,       // text, 16 lower-case hex digits
    RxChan,             // int
    RxCodr,             // text
    RxData,             // text
    RxDatr,             // text
    RxFreq,             // float
    RxLsnr,             // float
    RxModu,             // text
    RxRfch,             // int
    RxRssi,             // float
    RxSize,             // int
    RxStat,             // int
    RxTime,             // text
    RxTmst,             // text
    GatewayRxCount
};

// Positions of the list that lorawanUplinkMessage returns (6 elements).
enum UplinkPosition : std::size_t {
    UpReturnValid = 0,   // bool
    UpDevAddr,           // text, 8 hex digits, most significant byte first
    UpFPort,             // int; -1 for a frame without FPort (header and MIC only)
    UpFCnt,              // int
    UpEncHexPayload,     // text
    UpEncHexMic,         // text
    UplinkCount
};

// Size of the header that precedes the JSON text of a datagram.
inline constexpr std::size_t kDatagramHeaderSize = proto::kHeaderSize;
// The receive area holds a whole UDP datagram.
inline constexpr std::size_t kReceiveAreaSize = proto::kMaxDatagramSize;

// The JSON text of a datagram: its bytes from offset 12 up to `length`,
// ended early by a NUL byte. Empty for datagrams of 12 bytes or less.
std::string_view datagramJson(const char* buffer, std::size_t length);

// Gateway EUI and receive metadata of a datagram: the values of the first
// entry of its rxpk array, read from that entry alone (nothing else of the
// datagram, such as a "stat" object, is looked at). returnValid is false when
// the JSON object has no "rxpk" array; an empty array gives an entry without
// values. A multi-antenna entry ("rsig") gives chan, rssi ("rssic") and lsnr
// of its best antenna where it lacks its own: the antenna with the best
// finite lsnr, of equals the one with the stronger rssic, of full equals the
// first. A value that the entry's format does not carry (rfch of a
// multi-antenna entry, lsnr of an FSK entry) is 0 without a message.
DecodedList gatewayRxData(const char* buffer, std::size_t length);

// 0 when the datagram's first rxpk entry carries no frame (no "data" string,
// or one that decodes to no byte), else the frame's MType + 1 (1 to 8).
// Throws std::invalid_argument for invalid base64 frame data.
int lorawanMessageType(const char* buffer, std::size_t length);

// DevAddr, FPort, FCnt, FRMPayload and MIC of the data frame of the
// datagram's first rxpk entry. Never throws; a frame that cannot be decoded,
// or that is too short for its own header (proto::kMinDataFrameSize +
// FOptsLen bytes), gives returnValid false after an Error line.
DecodedList lorawanUplinkMessage(const char* buffer, std::size_t length);

// The rxpk array of a datagram's JSON text, split into its entries.
struct RxpkEntries {
    std::size_t arrayBegin = 0;  // position of '['
    std::size_t arrayEnd = 0;    // one past the matching ']'
    std::vector<std::string_view> entries;  // each a JSON object's text, without the blanks around it
};

// The value of the "rxpk" member of the JSON object `json`, split into its
// elements. nullopt when there is no such member or its value is not an array
// of well-formed objects.
std::optional<RxpkEntries> splitRxpkEntries(std::string_view json);

// Writes into `out` the datagram that holds `entry` alone: the header of
// `buffer`, then {"rxpk":[entry]}. Every entry is decoded as this datagram,
// so that no value can come from another entry or from the rest of the
// datagram.
void buildEntryDatagram(std::string& out, const char* buffer, std::string_view entry);

// Receives each decoded data uplink.
using UplinkSink = std::function<void(Uplink&&)>;

// Entries of a bundle decoded between two calls of decodeDatagram's `between`.
inline constexpr std::size_t kEntriesBetweenCalls = 8;

// Decodes every data uplink of a PUSH_DATA in entry order, each entry as the
// datagram that holds it alone (buildEntryDatagram), logs its summary line
// and hands it to `sink`, with `receivedAt` as its time stamp. Datagrams with
// any other identifier carry no uplink and are not decoded. In a bundle,
// `between` (when set) is called after every kEntriesBetweenCalls entries, so
// that the caller can answer other gateways meanwhile. Never throws.
void decodeDatagram(const char* buffer, std::size_t length, const std::string& receivedAt, const UplinkSink& sink,
                    const std::function<void()>& between = {});

// Stores one uplink on a connection of its own, opened and closed for it.
void storeUplinkNow(const Uplink& uplink);

// Decodes, logs and stores every data uplink a datagram carries, each on a
// connection of its own, before it returns. Never throws.
void processReceivedMessage(const char* buffer, int length);

// Sends the 4-byte acknowledgement: version and token of `receivedBuffer`,
// then `ackMessage`, to the gateway's address and port, from the local
// address the gateway sent to.
void sendAckMessage(int udpSocket, const UdpPeer& gateway, const char* receivedBuffer, std::uint8_t ackMessage);

extern const std::string configPath;
extern std::string db_server;
extern std::string db_user;
extern std::string db_password;
extern std::string db_name;
extern unsigned int db_port;
extern MYSQL* conn;
