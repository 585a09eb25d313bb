// The journal's record: written and read back, checked by its CRC-32C.
#include "store/journal_format.h"

#include <cstring>
#include <utility>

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
    bool f64(double& d) {
        std::uint64_t bits = 0;
        if (!u64(bits)) return false;
        std::memcpy(&d, &bits, sizeof d);
        return true;
    }
    bool u8(std::uint8_t& v) {
        if (bytes_.size() - pos_ < 1) return false;
        v = static_cast<std::uint8_t>(bytes_[pos_++]);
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

namespace {

void putI64(std::string& out, std::int64_t v) {
    putU64(out, static_cast<std::uint64_t>(v));
}
void putDouble(std::string& out, double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    putU64(out, bits);
}

// Which optional values of a gateway report a body carries.
enum StatusField : std::uint32_t {
    kHasStatus = 1U << 0,
    kHasLatitude = 1U << 1,
    kHasLongitude = 1U << 2,
    kHasAltitude = 1U << 3,
    kHasRxnb = 1U << 4,
    kHasRxok = 1U << 5,
    kHasRxfw = 1U << 6,
    kHasDwnb = 1U << 7,
    kHasTxnb = 1U << 8,
    kHasAckr = 1U << 9,
    kKnownFields = (1U << 10) - 1,
};

void putUplink(std::string& body, const Uplink& u) {
    putFloat(body, u.rssi);
    putFloat(body, u.snr);
    putText(body, u.datetime);
    putText(body, u.device_addr);
    putText(body, u.network);
    putText(body, u.fcnt);
    putText(body, u.gateway_eui);
    putText(body, u.payload);
}

void putReport(std::string& body, const GatewayReport& g) {
    putText(body, g.gateway_eui);
    putText(body, g.datetime);
    putI64(body, g.receivedAtUs);
    putText(body, g.address);
    body += static_cast<char>(g.protocolVersion);
    putU32(body, g.crcFailed);
    putU32(body, g.joinRequests);
    putU32(body, g.otherEntries);
    std::uint32_t fields = 0;
    if (g.status) {
        const GatewayStatus& st = *g.status;
        fields |= kHasStatus;
        if (st.latitude) fields |= kHasLatitude;
        if (st.longitude) fields |= kHasLongitude;
        if (st.altitude) fields |= kHasAltitude;
        if (st.rxnb) fields |= kHasRxnb;
        if (st.rxok) fields |= kHasRxok;
        if (st.rxfw) fields |= kHasRxfw;
        if (st.dwnb) fields |= kHasDwnb;
        if (st.txnb) fields |= kHasTxnb;
        if (st.ackr) fields |= kHasAckr;
    }
    putU32(body, fields);
    if (!g.status) return;
    const GatewayStatus& st = *g.status;
    putText(body, st.time);
    if (st.latitude) putDouble(body, *st.latitude);
    if (st.longitude) putDouble(body, *st.longitude);
    if (st.altitude) putU32(body, static_cast<std::uint32_t>(*st.altitude));
    for (const std::optional<std::uint32_t>* count : {&st.rxnb, &st.rxok, &st.rxfw, &st.dwnb, &st.txnb}) {
        if (*count) putU32(body, **count);
    }
    if (st.ackr) putFloat(body, *st.ackr);
    putText(body, st.extras);
}

bool readUplink(BodyReader& in, Uplink& u) {
    return in.f32(u.rssi) && in.f32(u.snr) && in.text(u.datetime) && in.text(u.device_addr) && in.text(u.network) &&
           in.text(u.fcnt) && in.text(u.gateway_eui) && in.text(u.payload);
}

bool readReport(BodyReader& in, GatewayReport& g) {
    std::uint64_t receivedAt = 0;
    std::uint32_t fields = 0;
    if (!in.text(g.gateway_eui) || !in.text(g.datetime) || !in.u64(receivedAt) || !in.text(g.address) ||
        !in.u8(g.protocolVersion) || !in.u32(g.crcFailed) || !in.u32(g.joinRequests) || !in.u32(g.otherEntries) ||
        !in.u32(fields) || (fields & ~kKnownFields) != 0) {
        return false;
    }
    g.receivedAtUs = static_cast<std::int64_t>(receivedAt);
    if ((fields & kHasStatus) == 0) return fields == 0;
    GatewayStatus& st = g.status.emplace();
    if (!in.text(st.time)) return false;
    const auto optionalDouble = [&](std::uint32_t field, std::optional<double>& v) {
        if ((fields & field) == 0) return true;
        return in.f64(v.emplace());
    };
    if (!optionalDouble(kHasLatitude, st.latitude) || !optionalDouble(kHasLongitude, st.longitude)) return false;
    if ((fields & kHasAltitude) != 0) {
        std::uint32_t altitude = 0;
        if (!in.u32(altitude)) return false;
        st.altitude = static_cast<std::int32_t>(altitude);
    }
    const std::pair<std::uint32_t, std::optional<std::uint32_t>*> counts[] = {
        {kHasRxnb, &st.rxnb}, {kHasRxok, &st.rxok}, {kHasRxfw, &st.rxfw}, {kHasDwnb, &st.dwnb}, {kHasTxnb, &st.txnb}};
    for (const auto& [field, count] : counts) {
        if ((fields & field) != 0 && !in.u32(count->emplace())) return false;
    }
    if ((fields & kHasAckr) != 0 && !in.f32(st.ackr.emplace())) return false;
    return in.text(st.extras);
}

}  // namespace

void appendRecord(std::string& out, const JournalRecord& record) {
    std::string body;
    body.reserve(160);
    const RecordKind kind = std::holds_alternative<Uplink>(record.item) ? RecordKind::Uplink : RecordKind::Gateway;
    body += static_cast<char>(kind);
    putU64(body, record.seq);
    if (const Uplink* u = std::get_if<Uplink>(&record.item)) {
        putUplink(body, *u);
        putI64(body, u->receivedAtUs);
        putText(body, u->datr);
        putText(body, u->codr);
        putU32(body, static_cast<std::uint32_t>(u->size));
        putFloat(body, u->freq);
        putText(body, u->mic);
    } else {
        putReport(body, std::get<GatewayReport>(record.item));
    }
    putU32(out, static_cast<std::uint32_t>(body.size()) | static_cast<std::uint32_t>(kind) << kKindShift);
    putU32(out, crc32c(body));
    out += body;
}

ReadStatus readRecord(std::string_view bytes, std::size_t& offset, JournalRecord& record) {
    if (offset >= bytes.size()) return ReadStatus::End;
    if (bytes.size() - offset < kRecordHeaderSize) return ReadStatus::Torn;
    const std::uint32_t header = readU32(bytes, offset);
    const std::uint32_t checksum = readU32(bytes, offset + 4);
    const std::uint32_t length = header & kLengthMask;
    const auto kind = static_cast<RecordKind>(header >> kKindShift);
    if (length > kMaxBodySize || bytes.size() - offset - kRecordHeaderSize < length) return ReadStatus::Torn;
    const std::string_view body = bytes.substr(offset + kRecordHeaderSize, length);
    if (crc32c(body) != checksum) return ReadStatus::Torn;
    BodyReader in(body);
    JournalRecord r;
    bool ok = false;
    if (kind == RecordKind::FirstUplink) {
        Uplink& u = r.item.emplace<Uplink>();
        ok = in.u64(r.seq) && readUplink(in, u);
    } else if (kind == RecordKind::Uplink || kind == RecordKind::UplinkWithoutMic || kind == RecordKind::Gateway) {
        std::uint8_t kindInBody = 0;
        ok = in.u8(kindInBody) && kindInBody == static_cast<std::uint8_t>(kind) && in.u64(r.seq);
        if (ok && kind != RecordKind::Gateway) {
            Uplink& u = r.item.emplace<Uplink>();
            std::uint64_t receivedAt = 0;
            std::uint32_t size = 0;
            ok = readUplink(in, u) && in.u64(receivedAt) && in.text(u.datr) && in.text(u.codr) && in.u32(size) &&
                 in.f32(u.freq) && (kind == RecordKind::UplinkWithoutMic || in.text(u.mic));
            u.receivedAtUs = static_cast<std::int64_t>(receivedAt);
            u.size = static_cast<std::int32_t>(size);
        } else if (ok) {
            ok = readReport(in, r.item.emplace<GatewayReport>());
        }
    }
    if (!ok || !in.atEnd()) return ReadStatus::Torn;
    record = std::move(r);
    offset += kRecordHeaderSize + length;
    return ReadStatus::Ok;
}

}  // namespace journal_format
