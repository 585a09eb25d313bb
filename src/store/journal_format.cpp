// The journal's record: written and read back, checked by its CRC-32C.
#include "store/journal_format.h"

#include <cstring>

#include "store/crc32c.h"

namespace journal_format {

namespace {

void putU32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFU);
}
void putU64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFFU);
}
void putFloat(std::string& out, float f) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &f, sizeof bits);
    putU32(out, bits);
}
void putText(std::string& out, std::string_view text) {
    putU32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Reads little-endian fields from a body; every read checks the length first.
class BodyReader {
public:
    explicit BodyReader(std::string_view bytes) : bytes_(bytes) {}
    bool u32(std::uint32_t& v) {
        if (bytes_.size() - pos_ < 4) return false;
        v = 0;
        for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (bytes_.size() - pos_ < 8) return false;
        v = 0;
        for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(bytes_[pos_ + i])) << (8 * i);
        pos_ += 8;
        return true;
    }
    bool f32(float& f) {
        std::uint32_t bits = 0;
        if (!u32(bits)) return false;
        std::memcpy(&f, &bits, sizeof f);
        return true;
    }
    bool text(std::string& out) {
        std::uint32_t n = 0;
        if (!u32(n) || bytes_.size() - pos_ < n) return false;
        out.assign(bytes_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool atEnd() const { return pos_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

std::uint32_t readU32(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + i])) << (8 * i);
    return v;
}

}  // namespace

void appendRecord(std::string& out, const JournalRecord& record) {
    std::string body;
    const Uplink& u = record.uplink;
    body.reserve(64 + u.datetime.size() + u.device_addr.size() + u.network.size() + u.fcnt.size() +
                 u.gateway_eui.size() + u.payload.size());
    putU64(body, record.seq);
    putFloat(body, u.rssi);
    putFloat(body, u.snr);
    putText(body, u.datetime);
    putText(body, u.device_addr);
    putText(body, u.network);
    putText(body, u.fcnt);
    putText(body, u.gateway_eui);
    putText(body, u.payload);
    putU32(out, static_cast<std::uint32_t>(body.size()));
    putU32(out, crc32c(body));
    out += body;
}

ReadStatus readRecord(std::string_view bytes, std::size_t& offset, JournalRecord& record) {
    if (offset >= bytes.size()) return ReadStatus::End;
    if (bytes.size() - offset < kRecordHeaderSize) return ReadStatus::Torn;
    const std::uint32_t length = readU32(bytes, offset);
    const std::uint32_t checksum = readU32(bytes, offset + 4);
    if (length > kMaxBodySize || bytes.size() - offset - kRecordHeaderSize < length) return ReadStatus::Torn;
    const std::string_view body = bytes.substr(offset + kRecordHeaderSize, length);
    if (crc32c(body) != checksum) return ReadStatus::Torn;
    BodyReader in(body);
    JournalRecord r;
    Uplink& u = r.uplink;
    if (!in.u64(r.seq) || !in.f32(u.rssi) || !in.f32(u.snr) || !in.text(u.datetime) || !in.text(u.device_addr) ||
        !in.text(u.network) || !in.text(u.fcnt) || !in.text(u.gateway_eui) || !in.text(u.payload) || !in.atEnd()) {
        return ReadStatus::Torn;
    }
    record = std::move(r);
    offset += kRecordHeaderSize + length;
    return ReadStatus::Ok;
}

}  // namespace journal_format
