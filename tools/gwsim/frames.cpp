/*
 * Builds what a simulated gateway sends and judges what comes back. buildDataFrame or
 * buildJoinRequest lays out a frame, rxpkEntryJson wraps it in base64 and JSON with its receive
 * metadata, and buildPushData joins such entries behind the 12-byte header that PULL_DATA uses
 * alone. For an answer, ackToken gives the token by which the caller finds the datagram, and that
 * datagram's identifier then goes to checkAck. Payloads and MICs are copied as given; nothing is
 * encrypted or computed from a key. The functions share no mutable state, so the same arguments
 * give the same bytes.
 */
#include "frames.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace gwsim {

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";

// Multiplying by an odd number is a bijection modulo 2^bits, so distinct
// inputs below 2^bits stay distinct while neighbouring devices get addresses
// that look unrelated, as assigned addresses do.
std::uint32_t scramble(std::uint64_t value, unsigned bits) {
    // Keeps the result inside the address part, so OR-ing it onto a range prefix cannot disturb
    // the prefix. For index 0 and 10 bits, 0x9E37 & 0x3FF is 0x237, which gives device 5 the
    // DevAddr 0xFC004A37.
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    return static_cast<std::uint32_t>((value * 0x2545F491ULL + 0x9E37ULL) & mask);
}

// Fills from the right, so short values keep their leading zeros: 0x2A with 4 digits gives "002a".
// Bits above `digits` * 4 are dropped.
std::string hexDigits(std::uint64_t value, int digits) {
    std::string text(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kHexDigits[value & 0x0F];
        value >>= 4;
    }
    return text;
}

}  // namespace

void appendLittleEndian(Bytes& out, std::uint64_t value, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
        value >>= 8;
    }
}

Bytes buildDataFrame(const DataFrame& frame) {
    if (frame.fopts.size() > 15) throw std::invalid_argument("FOpts holds at most 15 bytes");
    Bytes out;
    out.reserve(13 + frame.fopts.size() + frame.payload.size());
    out.push_back(frame.confirmed ? kMhdrConfirmedUp : kMhdrUnconfirmedUp);
    appendLittleEndian(out, frame.devAddr, 4);
    // The low four bits carry the FOpts length, which is why 15 is the limit above. Masking the
    // flags keeps stray low bits out of it: 0x80 with one FOpts byte gives 0x81.
    out.push_back(static_cast<std::uint8_t>((frame.fctrlFlags & 0xF0) | frame.fopts.size()));
    appendLittleEndian(out, frame.fcnt, 2);
    out.insert(out.end(), frame.fopts.begin(), frame.fopts.end());
    // Written even when the payload is empty, so the shortest frame is 1 + 4 + 1 + 2 + 1 + 4 = 13
    // bytes.
    out.push_back(frame.fport);
    out.insert(out.end(), frame.payload.begin(), frame.payload.end());
    out.insert(out.end(), frame.mic.begin(), frame.mic.end());
    return out;
}

Bytes buildJoinRequest(const JoinRequest& request) {
    Bytes out;
    out.reserve(23);
    out.push_back(kMhdrJoinRequest);
    appendLittleEndian(out, request.joinEui, 8);
    appendLittleEndian(out, request.devEui, 8);
    appendLittleEndian(out, request.devNonce, 2);
    out.insert(out.end(), request.mic.begin(), request.mic.end());
    return out;
}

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
        // One or two bytes are left, placed at the top of the 24-bit group with zeros below. The
        // single byte 0x4D gives "TQ==".
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
        out += kBase64Alphabet[(v >> 18) & 0x3F];
        out += kBase64Alphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// The strings in `meta` are inserted without escaping, so they must hold no quotes or backslashes.
// `freq` goes in without quotes and must therefore read as a JSON number.
std::string rxpkEntryJson(const RxMetadata& meta, std::span<const std::uint8_t> phyPayload) {
    char lsnr[32];
    std::snprintf(lsnr, sizeof lsnr, "%.1f", meta.lsnr);
    std::string out;
    out.reserve(220 + phyPayload.size() * 4 / 3);
    out += "{\"tmst\":" + std::to_string(meta.tmst);
    out += ",\"time\":\"" + meta.time + "\"";
    out += ",\"chan\":" + std::to_string(meta.chan);
    out += ",\"rfch\":" + std::to_string(meta.rfch);
    out += ",\"freq\":" + meta.freq;
    out += ",\"stat\":" + std::to_string(meta.stat);
    out += ",\"modu\":\"LORA\"";
    out += ",\"datr\":\"" + meta.datr + "\"";
    out += ",\"codr\":\"" + meta.codr + "\"";
    out += ",\"lsnr\":";
    out += lsnr;
    out += ",\"rssi\":" + std::to_string(meta.rssi);
    out += ",\"size\":" + std::to_string(phyPayload.size());
    out += ",\"data\":\"" + base64Encode(phyPayload) + "\"}";
    return out;
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<std::time_t>(micros / 1000000);
    auto fraction = micros % 1000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative fraction. Borrowing
    // a second mends it: -1 microsecond becomes second -1 and fraction 999999, printed as
    // 1969-12-31T23:59:59.999999Z.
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

Bytes datagramHeader(std::uint16_t token, std::uint8_t identifier, std::uint64_t gatewayEui) {
    Bytes out;
    out.reserve(12);
    out.push_back(kProtocolVersion);
    out.push_back(static_cast<std::uint8_t>(token >> 8));
    out.push_back(static_cast<std::uint8_t>(token & 0xFF));
    out.push_back(identifier);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((gatewayEui >> shift) & 0xFF));
    return out;
}

Bytes buildPushData(std::uint16_t token, std::uint64_t gatewayEui, std::span<const std::string> entries) {
    Bytes out = datagramHeader(token, kPushData, gatewayEui);
    std::string json = "{\"rxpk\":[";
    // Entries must already be complete JSON objects. With none, the text is {"rxpk":[]}.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) json += ',';
        json += entries[i];
    }
    json += "]}";
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

Bytes buildPullData(std::uint16_t token, std::uint64_t gatewayEui) {
    return datagramHeader(token, kPullData, gatewayEui);
}

AckStatus checkAck(std::string_view answer, std::uint8_t sentIdentifier) {
    if (answer.size() != 4) return AckStatus::WrongLength;
    if (static_cast<std::uint8_t>(answer[0]) != kProtocolVersion) return AckStatus::WrongVersion;
    // An identifier other than PULL_DATA is taken as PUSH_DATA.
    const std::uint8_t expected = sentIdentifier == kPullData ? kPullAck : kPushAck;
    if (static_cast<std::uint8_t>(answer[3]) != expected) return AckStatus::WrongIdentifier;
    return AckStatus::Ok;
}

std::uint16_t ackToken(std::string_view answer) {
    // 0 is also a valid token, so the caller has to check the length itself to tell the two apart.
    if (answer.size() < 3) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(answer[1]) << 8) | static_cast<std::uint8_t>(answer[2]));
}

DeviceIdentity deviceIdentity(std::uint64_t device) {
    const std::uint64_t slot = device % 6;
    const std::uint64_t index = device / 6;
    switch (slot) {
        case 0:
            return {0x26000000U | scramble(index, 24), "The Things Network"};
        case 1:
            return {0x04000000U | scramble(index, 24), "Actility"};
        case 2:
            return {0x1E000000U | scramble(index, 24), "Orange"};
        case 3:
            return {0x14000000U | scramble(index, 24), "KPN"};
        case 4:
            // The 17-bit range is full at index 131072. Device 786436 (6 * 131072 + 4) is the
            // first to move on to 0x05000000, which slot 1 leaves free because its addresses begin
            // with 0x04.
            if (index < (1U << 17)) return {0xE0020000U | scramble(index, 17), "Digita"};
            return {0x05000000U | scramble(index, 24), "Actility"};
        default:
            if (index < (1U << 10)) return {0xFC004800U | scramble(index, 10), "Netmore"};
            return {0x27000000U | scramble(index, 24), "The Things Network"};
    }
}

std::string devAddrText(std::uint32_t devAddr) { return hexDigits(devAddr, 8); }
std::string euiText(std::uint64_t eui) { return hexDigits(eui, 16); }

std::uint64_t gatewayEui(std::uint32_t gateway) { return 0xB827EBFFFE510000ULL + gateway; }

}  // namespace gwsim
