#pragma once
// Decoding of PUSH_DATA datagrams: each rxpk entry's receive metadata and its
// LoRaWAN frame, classified, and every data uplink as the device log stores
// it. decodeEntry is the one decoder; decodeDatagram runs it over a datagram
// for the receive loop, and the list-returning functions below read a
// datagram's first entry with the same steps.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "link/protocol.h"
#include "link/uplink.h"

// The receive metadata of one rxpk entry, as the packet forwarder reports it.
// A value the entry lacks or that is no number is empty or 0.
struct RxMetadata {
    std::string gatewayEui;  // 16 lower-case hex digits, from the datagram's header
    std::int32_t chan = 0;   // concentrator IF channel
    std::string codr;        // LoRa coding rate, "4/5"
    std::string data;        // base64 of the PHYPayload
    std::string datr;        // "SF7BW125", or an FSK bit rate
    float freq = 0.0F;       // MHz
    float lsnr = 0.0F;       // dB
    std::string modu;        // "LORA" or "FSK"
    std::int32_t rfch = 0;   // RF chain
    float rssi = 0.0F;       // dBm
    std::int32_t size = 0;   // PHYPayload bytes
    std::int32_t stat = 0;   // CRC: 1 good, -1 failed, 0 none
    std::string time;        // UTC of reception, ISO 8601
    std::string tmst;        // the gateway's microsecond counter, as its digits
};

// The header fields of a LoRaWAN data frame.
struct FrameFields {
    std::string devAddr;     // 8 hex digits, most significant byte first
    std::int32_t fPort = 0;  // -1 for a frame without FPort (header and MIC only)
    std::int32_t fCnt = 0;   // 0 to 65535
    std::string payload;     // FRMPayload, hex, still encrypted
    std::string mic;         // 8 hex digits
};

// What an rxpk entry turned out to be.
enum class EntryKind {
    DataUplink,     // stored: rx and frame are filled
    CrcFailed,      // a data frame whose CRC check failed on the gateway
    JoinRequest,    // MType 0
    NotDataUplink,  // any other frame, or no frame at all
    Undecodable,    // invalid base64, or a data frame shorter than its header
};

struct DecodedEntry {
    EntryKind kind = EntryKind::NotDataUplink;
    int messageType = 0;  // 0 without a frame, else MType + 1
    RxMetadata rx;        // read for data frames only
    FrameFields frame;    // filled for DataUplink only
};

// Decodes one rxpk entry (the text of one JSON object) heard by the gateway
// `gatewayEui`, from the entry alone: nothing of the rest of the datagram is
// read. Logs what the program logs for it (conversion messages, the Error
// lines of an undecodable frame, the Verbose lines of a skipped or decoded
// one); never throws but for exhausted memory.
DecodedEntry decodeEntry(std::string gatewayEui, std::string_view entry);

// The gateway EUI of a datagram's header (bytes 4 to 11, kept in that order):
// 16 lower-case hex digits, fewer for a datagram shorter than its header.
std::string gatewayEuiOf(const char* buffer, std::size_t length);

// The JSON text of a datagram: its bytes from offset 12 up to `length`,
// ended early by a NUL byte. Empty for datagrams of 12 bytes or less.
std::string_view datagramJson(const char* buffer, std::size_t length);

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

// What one datagram held, counted by kind of entry.
struct DatagramCounts {
    std::uint32_t uplinks = 0;
    std::uint32_t crcFailed = 0;
    std::uint32_t joinRequests = 0;
    std::uint32_t notDataUplinks = 0;
    std::uint32_t undecodable = 0;
    // A PUSH_DATA whose JSON is no well-formed object, or whose "rxpk" is
    // no well-formed array of objects: nothing of it can be read.
    bool malformed = false;
};

// Receives each decoded data uplink.
using UplinkSink = std::function<void(Uplink&&)>;

// When a datagram was received: the stored time stamp (local time,
// "%Y-%m-%d %H:%M:%S") and the instant in microseconds since the Unix epoch.
// `keepRadio` asks for each uplink's Uplink::radio (the MQTT feed's).
struct Reception {
    std::string datetime;
    std::int64_t atUs = 0;
    bool keepRadio = false;
};

// Entries of a bundle decoded between two calls of decodeDatagram's `between`.
inline constexpr std::size_t kEntriesBetweenCalls = 8;

// Decodes every entry of a PUSH_DATA in order (decodeEntry), logs the summary
// line of each data uplink and hands it to `sink`, with `received` as its
// time of reception. Datagrams with any other identifier, and JSON without a
// well-formed rxpk array of objects, carry no entry. In a bundle, `between`
// (when set) is called after every kEntriesBetweenCalls entries, so that the
// caller can answer other gateways meanwhile. Never throws.
DatagramCounts decodeDatagram(const char* buffer, std::size_t length, const Reception& received,
                              const UplinkSink& sink, const std::function<void()>& between = {});

// ---------------------------------------------------------------------------
// The decoders as positional lists, reading a datagram's first rxpk entry
// with decodeEntry's own steps.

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

// Gateway EUI and receive metadata of the datagram's first rxpk entry, as
// decodeEntry reads them. returnValid is false when the JSON object has no
// "rxpk" array; an empty array gives an entry without values. A
// multi-antenna entry ("rsig") gives chan, rssi ("rssic") and lsnr of its
// best antenna where it lacks its own: the antenna with the best finite lsnr,
// of equals the one with the stronger rssic, of full equals the first. A
// value that the entry's format does not carry (rfch of a multi-antenna
// entry, lsnr of an FSK entry) is 0 without a message.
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
