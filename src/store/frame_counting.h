#pragma once
// Which uplinks count for a device's packet_counter, and which rewrite its
// row. Uplink after uplink, in the order they are stored:
//
//   - the first uplink of a device inserts its row, with packet_counter 1;
//   - a frame counter other than the row's counts one, unless the frame (the
//     device's FCnt and MIC) was counted before: a copy of it, come late
//     through another gateway's backhaul or from another instance's backlog,
//     counts nothing;
//   - the row shows the frame received last: an uplink received before the
//     row's frame (a backlog stored after newer frames) leaves the row as it
//     is (RowEffect::Late, or LateCounted when it is a frame no one counted).
//
// Stored in arrival order, with the copies of a frame one after the other,
// this is the plain rule: a frame counter other than the stored one counts.
// An uplink whose MIC or reception time is not known (a journal record of an
// earlier version) is counted and written by the plain rule.
//
// The frames counted are kept per device in quellmere_device.counted_frames,
// the last kMaxFrames of them: a copy that comes after more than that many
// new frames of its device counts again.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/uplink.h"
#include "store/database_handler.h"

// A frame as counted: its frame counter and its MIC.
struct CountedFrame {
    std::uint32_t fcnt = 0;
    std::uint32_t mic = 0;
    bool operator==(const CountedFrame&) const = default;
};

// The frame an uplink carries; nullopt when its counter or MIC is not known.
std::optional<CountedFrame> countedFrameOf(const Uplink& uplink);

// The last frames counted for a device, oldest first. As the column keeps
// them: 8 bytes a frame, the counter (u32, little-endian) and the MIC's 4
// bytes in frame order.
class CountedFrames {
public:
    static constexpr std::size_t kMaxFrames = 16;
    static constexpr std::size_t kFrameBytes = 8;

    bool contains(const CountedFrame& frame) const;
    // As the newest; the oldest goes when there are kMaxFrames already.
    void add(const CountedFrame& frame);
    bool empty() const { return frames_.empty(); }

    std::string bytes() const;
    // The frames of a column's bytes; bytes past the last whole frame, and
    // frames beyond kMaxFrames (the oldest), are left out.
    static CountedFrames fromBytes(std::string_view bytes);

private:
    std::vector<CountedFrame> frames_;
};

// A device's row as counting sees it.
struct DeviceRow {
    std::optional<std::string> fcnt;  // the row's frame counter; nullopt for SQL NULL
    std::int64_t heardUs = 0;         // when the row's frame was received; 0: not known
    CountedFrames counted;
};

// The row that a device's first uplink makes.
DeviceRow newDeviceRow(const Uplink& uplink);
// What `uplink` does to the existing row `row`, which follows it: Same,
// Counted, Late or LateCounted.
RowEffect takeUplink(DeviceRow& row, const Uplink& uplink);
// Whether `effect` rewrote the row with the uplink's values.
inline bool rewritesRow(RowEffect effect) {
    return effect == RowEffect::Inserted || effect == RowEffect::Same || effect == RowEffect::Counted;
}
