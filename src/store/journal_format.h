#pragma once
// The journal's record format, apart from the journal that writes and reads
// the segment files. A record (all integers little-endian):
//
//   0                     3      4        8                 8+length
//   +---------------------+------+--------+-----------------+
//   | length (24 bits)    | kind | CRC32C | body            |   CRC32C (crc32c.h) over the body
//   +---------------------+------+--------+-----------------+
//
// Texts are a u32 length and the bytes; "opt" values stand only where the
// body's field bits say so.
//
//   kind 0, an uplink as the first journals wrote it (still read, never written):
//     seq u64 | rssi f32 | snr f32 | datetime | device_addr | network | fcnt |
//     gateway_eui | payload
//   kind 1, an uplink as journals wrote it before the MIC (still read, never written):
//     kind u8 | seq u64 | rssi f32 | snr f32 | datetime | device_addr | network |
//     fcnt | gateway_eui | payload | receivedAtUs i64 | datr | codr | size u32 |
//     freq f32
//   kind 3, an uplink: kind 1's fields, then
//     mic
//   kind 2, a gateway report:
//     kind u8 | seq u64 | gateway_eui | datetime | receivedAtUs i64 | address |
//     protocolVersion u8 | crcFailed u32 | joinRequests u32 | otherEntries u32 |
//     fields u32 | status time | latitude f64 opt | longitude f64 opt |
//     altitude i32 opt | rxnb, rxok, rxfw, dwnb, txnb u32 opt | ackr f32 opt |
//     extras                                (from "status time" on: only with a status)
//
// The kind stands in the body too, under the checksum, so that a damaged
// header cannot pass a body off as another kind. A reader trusts a record
// only whole: its length within the bytes at hand, its checksum right and its
// body exactly the fields of its kind.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "link/gateway_report.h"
#include "link/uplink.h"

// What the journal keeps: uplinks and gateway reports, in arrival order.
using JournalItem = std::variant<Uplink, GatewayReport>;

struct JournalRecord {
    std::uint64_t seq = 0;
    JournalItem item;
};

// Record encoding, shared by the journal, its tests and its fuzz target.
namespace journal_format {

inline constexpr std::size_t kRecordHeaderSize = 8;
inline constexpr unsigned kKindShift = 24;
inline constexpr std::uint32_t kLengthMask = (1U << kKindShift) - 1;

enum class RecordKind : std::uint8_t { FirstUplink = 0, UplinkWithoutMic = 1, Gateway = 2, Uplink = 3 };
// A body larger than this is corrupt: no uplink comes near it.
inline constexpr std::uint32_t kMaxBodySize = 1U << 20;

// Appends the whole record (header and body) to `out`.
void appendRecord(std::string& out, const JournalRecord& record);

enum class ReadStatus { Ok, End, Torn };
// Reads the record that begins at `bytes[offset]`. Ok: `record` filled and
// `offset` moved past it. End: no byte left. Torn: an incomplete record, a
// wrong checksum or a body that does not decode; `offset` is left unchanged.
ReadStatus readRecord(std::string_view bytes, std::size_t& offset, JournalRecord& record);

}  // namespace journal_format
