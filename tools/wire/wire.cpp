#include "wire.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/hex.h"

namespace wire {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends `value` as `count` bytes, least significant first.
void appendLittleEndian(Bytes& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    }
}

// Appends `value` as `count` bytes, most significant first.
void appendBigEndian(Bytes& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = count; i-- > 0;) out.push_back(static_cast<std::uint8_t>((value >> (8 * i)) & 0xFF));
}

// Appends a datagram header to `out`, whose capacity the caller has sized for
// the whole datagram.
void appendHeader(Bytes& out, std::uint16_t token, std::uint8_t identifier, std::uint64_t gatewayEui,
                  std::uint8_t version) {
    out.push_back(version);
    appendBigEndian(out, token, proto::kOffIdentifier - proto::kOffToken);
    out.push_back(identifier);
    appendBigEndian(out, gatewayEui, proto::kGatewayEuiSize);
}

// `value` as `bytes` bytes, most significant first, in hex.
std::string bigEndianHex(std::uint64_t value, std::size_t bytes) {
    Bytes big;
    appendBigEndian(big, value, bytes);
    return hex::text(big);
}

}  // namespace

// ---------------------------------------------------------------------------

Bytes dataFrame(const DataFrame& frame) {
    if (frame.fopts.size() > proto::kFOptsLenMask) throw std::invalid_argument("FOpts holds at most 15 bytes");
    Bytes out;
    out.reserve(proto::kOffFOpts + frame.fopts.size() + 1 + frame.payload.size() + proto::kMicSize);
    out.push_back(frame.mhdr);
    appendLittleEndian(out, frame.devAddr, proto::kDevAddrSize);
    const auto fOptsLen = static_cast<std::uint8_t>(frame.fopts.size());
    out.push_back(static_cast<std::uint8_t>((frame.fctrl & ~proto::kFOptsLenMask) | fOptsLen));
    appendLittleEndian(out, frame.fcnt, proto::kOffFOpts - proto::kOffFCnt);
    out.insert(out.end(), frame.fopts.begin(), frame.fopts.end());
    if (frame.fport) out.push_back(*frame.fport);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    out.insert(out.end(), frame.mic.begin(), frame.mic.end());
    return out;
}

Bytes joinRequest(const JoinRequest& request) {
    Bytes out;
    out.reserve(kJoinRequestSize);
    out.push_back(proto::kMhdrJoinRequest);
    appendLittleEndian(out, request.joinEui, 8);
    appendLittleEndian(out, request.devEui, 8);
    appendLittleEndian(out, request.devNonce, 2);
    out.insert(out.end(), request.mic.begin(), request.mic.end());
    return out;
}

// ---------------------------------------------------------------------------

RxpkEntry rxpk(std::span<const std::uint8_t> phyPayload, RxpkEntry meta) {
    meta.data = base64Encode(phyPayload);
    meta.size = phyPayload.size();
    return meta;
}

std::string rxpkJson(const RxpkEntry& e) {
    std::string out;
    out.reserve(220 + e.data.size());
    out += "{\"tmst\":" + std::to_string(e.tmst);
    if (e.time) out += ",\"time\":\"" + *e.time + "\"";
    out += ",\"chan\":" + std::to_string(e.chan);
    out += ",\"rfch\":" + std::to_string(e.rfch);
    out += ",\"freq\":" + e.freq;
    out += ",\"stat\":" + std::to_string(e.stat);
    out += ",\"modu\":\"LORA\"";
    out += ",\"datr\":\"" + e.datr + "\"";
    out += ",\"codr\":\"" + e.codr + "\"";
    out += ",\"lsnr\":" + e.lsnr;
    out += ",\"rssi\":" + e.rssi;
    out += ",\"size\":" + std::to_string(e.size);
    out += ",\"data\":\"" + e.data + "\"}";
    return out;
}

std::string pushJson(std::span<const RxpkEntry> entries) {
    std::string json = "{\"rxpk\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) json += ',';
        json += rxpkJson(entries[i]);
    }
    json += "]}";
    return json;
}

// ---------------------------------------------------------------------------

Bytes header(std::uint16_t token, std::uint8_t identifier, std::uint64_t gatewayEui, std::uint8_t version) {
    Bytes out;
    out.reserve(proto::kHeaderSize);
    appendHeader(out, token, identifier, gatewayEui, version);
    return out;
}

Bytes pullData(std::uint16_t token, std::uint64_t gatewayEui, std::uint8_t version) {
    return header(token, proto::kPullData, gatewayEui, version);
}

namespace {

// The header, then `json` as it is: the layout of PUSH_DATA and TX_ACK.
Bytes headerAndJson(std::uint16_t token, std::uint8_t identifier, std::uint64_t gatewayEui, std::string_view json,
                    std::uint8_t version) {
    Bytes out;
    out.reserve(proto::kHeaderSize + json.size());
    appendHeader(out, token, identifier, gatewayEui, version);
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

}  // namespace

Bytes pushDataJson(std::uint16_t token, std::uint64_t gatewayEui, std::string_view json, std::uint8_t version) {
    return headerAndJson(token, proto::kPushData, gatewayEui, json, version);
}

Bytes pushData(std::uint16_t token, std::uint64_t gatewayEui, std::span<const RxpkEntry> entries,
               std::uint8_t version) {
    return pushDataJson(token, gatewayEui, pushJson(entries), version);
}

Bytes pullResp(std::uint16_t token, std::string_view json, std::uint8_t version) {
    Bytes out;
    out.reserve(proto::kPullRespHeaderSize + json.size());
    out.push_back(version);
    out.push_back(static_cast<std::uint8_t>(token >> 8));
    out.push_back(static_cast<std::uint8_t>(token & 0xFF));
    out.push_back(proto::kPullResp);
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

std::string txpkJson(std::span<const std::uint8_t> phyPayload) {
    return "{\"txpk\":{\"imme\":true,\"freq\":869.525,\"rfch\":0,\"powe\":14,\"modu\":\"LORA\","
           "\"datr\":\"SF9BW125\",\"codr\":\"4/5\",\"ipol\":true,\"size\":" +
           std::to_string(phyPayload.size()) + ",\"data\":\"" + base64Encode(phyPayload) + "\"}}";
}

void entryDatagram(std::string& out, std::string_view datagram, std::string_view entry) {
    out.assign(datagram.substr(0, proto::kHeaderSize));
    out += R"({"rxpk":[)";
    out += entry;
    out += "]}";
}

Bytes txAck(std::uint16_t token, std::uint64_t gatewayEui, std::string_view json, std::uint8_t version) {
    return headerAndJson(token, proto::kTxAck, gatewayEui, json, version);
}

// ---------------------------------------------------------------------------

Bytes ackFor(std::span<const std::uint8_t> datagram) {
    const std::optional<proto::Ack> ack = proto::ackFor(datagram);
    if (!ack) throw std::invalid_argument("the datagram is due no answer");
    return Bytes(ack->begin(), ack->end());
}

AckStatus checkAck(std::string_view answer, std::uint8_t sentIdentifier) {
    if (answer.size() != proto::kAckSize) return AckStatus::WrongLength;
    if (static_cast<std::uint8_t>(answer[proto::kOffVersion]) != kVersion) return AckStatus::WrongVersion;
    if (static_cast<std::uint8_t>(answer[proto::kOffIdentifier]) != proto::ackIdentifierFor(sentIdentifier)) {
        return AckStatus::WrongIdentifier;
    }
    return AckStatus::Ok;
}

std::uint16_t ackToken(std::string_view answer) {
    if (answer.size() < proto::kOffIdentifier) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(answer[proto::kOffToken]) << 8) |
                                      static_cast<std::uint8_t>(answer[proto::kOffToken + 1]));
}

// ---------------------------------------------------------------------------

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += kBase64Alphabet[(v >> 18) & 0x3F];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += kBase64Alphabet[(v >> 6) & 0x3F];
        out += kBase64Alphabet[v & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kBase64Alphabet[(v >> 18) & 0x3F];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::string hexText(std::span<const std::uint8_t> bytes) { return hex::text(bytes); }

std::string devAddrText(std::uint32_t devAddr) { return bigEndianHex(devAddr, proto::kDevAddrSize); }
std::string euiText(std::uint64_t eui) { return bigEndianHex(eui, proto::kGatewayEuiSize); }

std::string decimalText(double value, int decimals) {
    const int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
    if (length < 0) throw std::invalid_argument("a number that cannot be written");
    std::string text(static_cast<std::size_t>(length), '\0');
    std::snprintf(text.data(), text.size() + 1, "%.*f", decimals, value);
    return text;
}

std::string statJson(const StatReport& r) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(r.time);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char time[64];
    std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d GMT", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return std::string(R"({"stat":{"time":")") + time + R"(","lati":)" + decimalText(r.latitude, 5) +
           R"(,"long":)" + decimalText(r.longitude, 5) + R"(,"alti":)" + std::to_string(r.altitude) +
           R"(,"rxnb":)" + std::to_string(r.rxnb) + R"(,"rxok":)" + std::to_string(r.rxok) + R"(,"rxfw":)" +
           std::to_string(r.rxfw) + R"(,"ackr":)" + decimalText(r.ackr, 1) + R"(,"dwnb":)" +
           std::to_string(r.dwnb) + R"(,"txnb":)" + std::to_string(r.txnb) + "}}";
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    auto fraction = micros % 1000000;
    if (fraction < 0) {
        fraction += 1000000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long>(fraction));
    return text;
}

}  // namespace wire
