// The rule of packet_counter and of the row's values, per uplink.
#include "store/frame_counting.h"

#include <algorithm>
#include <charconv>

namespace {

// Decides, uplink by uplink, whether a frame raises a device's count and whether it rewrites the
// device's row. DeviceReach first looks through uplinks for those that go back, which need the
// frames counted before; takeUplink then applies the rule to a DeviceRow and updates it, so
// uplinks must be given in storing order. CountedFrames is the bounded memory of frames that
// takeUplink searches and extends. Counters are compared as numbers only if the whole text is a
// decimal that fits 32 bits: "12a", "-1" and an empty text give nullopt.
std::optional<std::uint32_t> counterOf(std::string_view text) {
    std::uint32_t value = 0;
    const char* const end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data(), end, value);
    if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<CountedFrame> countedFrameOf(const Uplink& uplink) {
    const std::optional<std::uint32_t> fcnt = counterOf(uplink.fcnt);
    if (!fcnt || uplink.mic.size() != 8) return std::nullopt;
    CountedFrame frame;
    frame.fcnt = *fcnt;
    for (const char c : uplink.mic) {
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        // The first digit ends up highest: "0a1B2c3D" becomes 0x0A1B2C3D, so the case of the
        // digits makes no difference when frames are compared.
        frame.mic = frame.mic << 4 | static_cast<std::uint32_t>(digit);
    }
    return frame;
}

bool CountedFrames::contains(const CountedFrame& frame) const {
    // The search stops at size_, since the unused slots hold zeros that would match a frame with
    // counter 0 and MIC 0.
    return std::find(frames_.begin(), frames_.begin() + size_, frame) != frames_.begin() + size_;
}

void CountedFrames::add(const CountedFrame& frame) {
    if (size_ == kMaxFrames) {
        std::copy(frames_.begin() + 1, frames_.end(), frames_.begin());
        --size_;
    }
    frames_[size_++] = frame;
}

// With 10 frames here and 8 newer ones, the 2 oldest drop out and 16 remain.
void CountedFrames::add(const CountedFrames& newer) {
    for (std::size_t i = 0; i < newer.size_; ++i) add(newer.frames_[i]);
}

std::string CountedFrames::bytes() const {
    std::string out;
    out.reserve(size_ * kFrameBytes);
    for (std::size_t n = 0; n < size_; ++n) {
        const CountedFrame& f = frames_[n];
        // Counter 258 is written as 02 01 00 00, while MIC 0x0A1B2C3D is written as 0A 1B 2C 3D.
        for (int i = 0; i < 4; ++i) out += static_cast<char>(f.fcnt >> (8 * i) & 0xFFU);
        for (int i = 3; i >= 0; --i) out += static_cast<char>(f.mic >> (8 * i) & 0xFFU);
    }
    return out;
}

CountedFrames CountedFrames::fromBytes(std::string_view bytes) {
    CountedFrames frames;
    const std::size_t whole = bytes.size() / kFrameBytes;
    // Starts late enough to keep the newest frames: of 20 stored, those from index 4 on are read.
    for (std::size_t n = whole > kMaxFrames ? whole - kMaxFrames : 0; n < whole; ++n) {
        const std::string_view b = bytes.substr(n * kFrameBytes, kFrameBytes);
        CountedFrame f;
        // Without the cast to an unsigned byte, a char of 0x80 or more could be negative and set
        // all the higher bits.
        for (int i = 3; i >= 0; --i) f.fcnt = f.fcnt << 8 | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
        for (std::size_t i = 4; i < 8; ++i) f.mic = f.mic << 8 | static_cast<std::uint8_t>(b[i]);
        frames.add(f);
    }
    return frames;
}

DeviceRow newDeviceRow(const Uplink& uplink) {
    DeviceRow row;
    row.fcnt = uplink.fcnt;
    row.datetime = uplink.datetime;
    if (const std::optional<CountedFrame> frame = countedFrameOf(uplink)) row.counted.add(*frame);
    return row;
}

// With the row at counter 10 and frame 9 already counted, a copy of 9 is Late and changes nothing.
// A restarted device's counter 0 with a new MIC also goes back, but is not among the counted
// frames, so it counts.
RowEffect takeUplink(DeviceRow& row, const Uplink& uplink) {
    const std::optional<CountedFrame> frame = countedFrameOf(uplink);
    // Times in this fixed-width form sort as text in time order.
    const bool earlier = uplink.datetime < row.datetime;
    const std::optional<std::uint32_t> counter = counterOf(uplink.fcnt);
    const std::optional<std::uint32_t> rowCounter = row.fcnt ? counterOf(*row.fcnt) : std::nullopt;
    const bool back = earlier || (counter && rowCounter && *counter < *rowCounter);
    RowEffect effect = RowEffect::Same;
    if (row.fcnt && *row.fcnt == uplink.fcnt) {
        effect = earlier ? RowEffect::Late : RowEffect::Same;
    } else if (back && frame && row.counted.contains(*frame)) {
        // A copy of a frame counted before, other than the row's.
        return RowEffect::Late;
    } else {
        // Recorded even when the uplink is late, so that the next copy of this frame is found and
        // not counted again.
        if (frame) row.counted.add(*frame);
        effect = earlier ? RowEffect::LateCounted : RowEffect::Counted;
    }
    if (rewritesRow(effect)) {
        row.fcnt = uplink.fcnt;
        row.datetime = uplink.datetime;
    }
    return effect;
}

// datetime becomes a view into row's string, so the row must outlive this object and keep that
// string unchanged meanwhile.
void DeviceReach::takeRow(const DeviceRow& row) {
    fcnt = row.fcnt ? counterOf(*row.fcnt) : std::nullopt;
    datetime = row.datetime;
}

bool DeviceReach::goesBack(const Uplink& uplink) {
    const std::optional<std::uint32_t> counter = counterOf(uplink.fcnt);
    // Compared before the maxima move on: from a row at 10, uplink 12 raises the reach to 12, so a
    // following 11 goes back although it is above the stored row. The counter and the time rise
    // separately and may come from different uplinks.
    const bool back = (counter && fcnt && *counter < *fcnt) || uplink.datetime < datetime;
    if (counter && (!fcnt || *counter > *fcnt)) fcnt = counter;
    if (uplink.datetime > datetime) datetime = uplink.datetime;
    return back;
}
