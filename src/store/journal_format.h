#pragma once
// The journal's record format, apart from the journal that writes and reads
// the segment files. A record (all integers little-endian):
//
//   0        4        8                 8+length
//   +--------+--------+-----------------+
//   | length | CRC32C | body            |   CRC32C (crc32c.h) over the body
//   +--------+--------+-----------------+
//
//   body: seq u64 | rssi f32 | snr f32 | datetime | device_addr | network |
//         fcnt | gateway_eui | payload         (texts: u32 length + bytes)
//
// A reader trusts a record only whole: its length within the bytes at hand,
// its checksum right and its body exactly the fields above.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "link/uplink.h"

struct JournalRecord {
    std::uint64_t seq = 0;
    Uplink uplink;
};

// Record encoding, shared by the journal, its tests and its fuzz target.
namespace journal_format {

inline constexpr std::size_t kRecordHeaderSize = 8;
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
