#pragma once
// Which uplinks count for a device's packet_counter, and which rewrite its
// row. Uplink after uplink, in the order they are stored:
//
//   - the first uplink of a device inserts its row, with packet_counter 1;
//   - a frame counter other than the row's counts one, unless the uplink goes
//     back (its frame counter below the row's, or its time before the row's)
//     and its frame (the device's FCnt and MIC) was counted before: a copy
//     that comes late (through another gateway's backhaul, or in another
//     instance's backlog after its database node failed) counts nothing;
//   - the row shows the frame received last: an uplink received before the
//     row's frame (by the row's local time, to the second) leaves the row as
//     it is (RowEffect::Late, or LateCounted for a frame no one counted).
//
// Stored in arrival order, with the copies of a frame one after the other,
// this is the plain rule: a frame counter other than the stored one counts.
// A copy of a frame of a device's earlier session that comes after the
// device restarted, received after the row's frame, goes forward and counts.
//
// The frames counted before come from the history (history.h), which keeps
// the last kMaxFrames frames counted per device in quellmere_frames, written
// with the rest of the history, and from what the writer has summed and not
// written yet; they are read only for devices whose uplinks go back. So a
// copy counts again when it comes after more than kMaxFrames new frames of
// its device, or from another instance before that instance's history is
// written (every 2 s while it keeps up); an uplink whose MIC is not known (a
// journal record of an earlier version), and every uplink while [History] is
// off, is counted by the plain rule.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// The last frames counted for a device, oldest first. As quellmere_frames
// keeps them: 8 bytes a frame, the counter (u32, little-endian) and the MIC's
// 4 bytes in frame order.
class CountedFrames {
public:
    static constexpr std::size_t kMaxFrames = 16;
    static constexpr std::size_t kFrameBytes = 8;

    bool contains(const CountedFrame& frame) const;
    // As the newest; the oldest goes when there are kMaxFrames already.
    void add(const CountedFrame& frame);
    // Those of `newer` after these, as if each were added.
    void add(const CountedFrames& newer);
    bool empty() const { return size_ == 0; }

    std::string bytes() const;
    // The frames of a column's bytes; bytes past the last whole frame, and
    // frames beyond kMaxFrames (the oldest), are left out.
    static CountedFrames fromBytes(std::string_view bytes);

private:
    // Held in place (no allocation of their own): the writer keeps one of
    // these per device it has seen since its last history write.
    std::array<CountedFrame, kMaxFrames> frames_{};
    std::uint8_t size_ = 0;
};

// A device's row as counting sees it.
struct DeviceRow {
    std::optional<std::string> fcnt;  // the row's frame counter; nullopt for SQL NULL
    std::string datetime;             // the row's time, "YYYY-MM-DD HH:MM:SS"
    CountedFrames counted;            // the frames counted before, where asked for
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

// How far a device has gone: the highest frame counter and the latest time of
// its row and of its uplinks so far. An uplink that goes back against it may
// go back against its row when its turn comes: its device's frames counted
// before are then to be asked for.
struct DeviceReach {
    std::optional<std::uint32_t> fcnt;
    std::string_view datetime;  // a view of the latest time taken in, which outlives it

    // Starts from a device's stored row.
    void takeRow(const DeviceRow& row);
    // Whether `uplink` goes back against it; takes the uplink in.
    bool goesBack(const Uplink& uplink);
};
