// The rule of packet_counter and of the row's values, per uplink.
#include "store/frame_counting.h"

#include <algorithm>
#include <charconv>

std::optional<CountedFrame> countedFrameOf(const Uplink& uplink) {
    CountedFrame frame;
    const char* const end = uplink.fcnt.data() + uplink.fcnt.size();
    const auto parsed = std::from_chars(uplink.fcnt.data(), end, frame.fcnt);
    if (uplink.fcnt.empty() || parsed.ec != std::errc() || parsed.ptr != end || uplink.mic.size() != 8) {
        return std::nullopt;
    }
    for (const char c : uplink.mic) {
        int digit = 0;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return std::nullopt;
        frame.mic = frame.mic << 4 | static_cast<std::uint32_t>(digit);
    }
    return frame;
}

bool CountedFrames::contains(const CountedFrame& frame) const {
    return std::find(frames_.begin(), frames_.end(), frame) != frames_.end();
}

void CountedFrames::add(const CountedFrame& frame) {
    if (frames_.size() == kMaxFrames) frames_.erase(frames_.begin());
    frames_.push_back(frame);
}

std::string CountedFrames::bytes() const {
    std::string out;
    out.reserve(frames_.size() * kFrameBytes);
    for (const CountedFrame& f : frames_) {
        for (int i = 0; i < 4; ++i) out += static_cast<char>(f.fcnt >> (8 * i) & 0xFFU);
        for (int i = 3; i >= 0; --i) out += static_cast<char>(f.mic >> (8 * i) & 0xFFU);
    }
    return out;
}

CountedFrames CountedFrames::fromBytes(std::string_view bytes) {
    CountedFrames frames;
    const std::size_t whole = bytes.size() / kFrameBytes;
    for (std::size_t n = whole > kMaxFrames ? whole - kMaxFrames : 0; n < whole; ++n) {
        const std::string_view b = bytes.substr(n * kFrameBytes, kFrameBytes);
        CountedFrame f;
        for (int i = 3; i >= 0; --i) f.fcnt = f.fcnt << 8 | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
        for (std::size_t i = 4; i < 8; ++i) f.mic = f.mic << 8 | static_cast<std::uint8_t>(b[i]);
        frames.frames_.push_back(f);
    }
    return frames;
}

DeviceRow newDeviceRow(const Uplink& uplink) {
    DeviceRow row;
    row.fcnt = uplink.fcnt;
    row.heardUs = uplink.receivedAtUs;
    if (const std::optional<CountedFrame> frame = countedFrameOf(uplink)) row.counted.add(*frame);
    return row;
}

RowEffect takeUplink(DeviceRow& row, const Uplink& uplink) {
    const std::optional<CountedFrame> frame = countedFrameOf(uplink);
    // Received before the row's frame: both times known, and earlier.
    const bool earlier = uplink.receivedAtUs > 0 && row.heardUs > 0 && uplink.receivedAtUs < row.heardUs;
    RowEffect effect = RowEffect::Same;
    if (row.fcnt && *row.fcnt == uplink.fcnt) {
        effect = earlier ? RowEffect::Late : RowEffect::Same;
    } else if (frame && row.counted.contains(*frame)) {
        // A copy of a frame counted before, other than the row's.
        return RowEffect::Late;
    } else {
        if (frame) row.counted.add(*frame);
        effect = earlier ? RowEffect::LateCounted : RowEffect::Counted;
    }
    if (rewritesRow(effect)) {
        row.fcnt = uplink.fcnt;
        row.heardUs = uplink.receivedAtUs;
    }
    return effect;
}
