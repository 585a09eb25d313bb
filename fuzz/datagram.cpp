// One received datagram in, every decoded uplink and its status report out: decodeDatagram with the
// database replaced at the writer's boundary by a sink that checks each uplink
// as the device log would store it. The same bytes then go through each
// step of the path on its own (datagramJson, splitRxpkEntries, and the
// first-entry functions gatewayRxData, lorawanMessageType and
// lorawanUplinkMessage on each entry's own datagram), and what each returns
// is checked against its documented form.
//
// The datagram lives in a heap block of exactly its length, so that
// AddressSanitizer reports any read past `length`.

#include <cmath>
#include <cstddef>
#include <vector>
#include <cstring>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.h"
#include "wire.h"
#include "base/column_limits.h"
#include "base/json.h"
#include "link/gateway_status.h"
#include "link/netid.h"
#include "link/uplink_decoder.h"

namespace {

const std::string kReceivedAt = "2024-05-01 10:00:00";

// A frame counter as the device log stores it: decimal, no sign, no leading
// zero, 0 to 65535 (two bytes of the frame).
bool isFCntText(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return false;
    std::uint32_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value <= 65535;
}

// What reaches the device log: every value in the form its column takes, and
// finite signal values (a text that is not a finite number reads as 0), so
// that the server never refuses the row.
void checkUplink(const Uplink& u) {
    FUZZ_CHECK(std::isfinite(u.rssi) && std::isfinite(u.snr));
    FUZZ_CHECK(u.datetime == kReceivedAt);
    FUZZ_CHECK(fuzz::isLowerHex(u.device_addr, 8));
    FUZZ_CHECK(fuzz::isLowerHex(u.gateway_eui, 16));
    FUZZ_CHECK(isFCntText(u.fcnt));
    FUZZ_CHECK(fuzz::isHexBytes(u.payload));
    FUZZ_CHECK(!u.network.empty());
}

template <class T>
bool holds(const DecodedList& list, std::size_t position) {
    return std::holds_alternative<T>(list[position]);
}

// The header bytes 4 to 11 present in the datagram, as lower-case hex.
std::string euiOf(const char* buffer, std::size_t length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = proto::kOffGatewayEui; i < proto::kHeaderSize && i < length; ++i) {
        const auto byte = static_cast<std::uint8_t>(buffer[i]);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

void checkGatewayRx(const DecodedList& rx, const char* buffer, std::size_t length) {
    FUZZ_CHECK(rx.size() == GatewayRxCount);
    FUZZ_CHECK(holds<bool>(rx, RxReturnValid));
    for (const std::size_t text : {RxGatewayEui, RxCodr, RxData, RxDatr, RxModu, RxTime, RxTmst}) {
        FUZZ_CHECK(holds<std::string>(rx, text));
    }
    for (const std::size_t number : {RxChan, RxRfch, RxSize, RxStat}) FUZZ_CHECK(holds<std::int32_t>(rx, number));
    for (const std::size_t number : {RxFreq, RxLsnr, RxRssi}) FUZZ_CHECK(holds<float>(rx, number));
    FUZZ_CHECK(std::get<std::string>(rx[RxGatewayEui]) == euiOf(buffer, length));
    if (std::get<bool>(rx[RxReturnValid])) return;
    for (const std::size_t text : {RxCodr, RxData, RxDatr, RxModu, RxTime, RxTmst}) {
        FUZZ_CHECK(std::get<std::string>(rx[text]).empty());
    }
    for (const std::size_t number : {RxChan, RxRfch, RxSize, RxStat}) {
        FUZZ_CHECK(std::get<std::int32_t>(rx[number]) == 0);
    }
    for (const std::size_t number : {RxFreq, RxLsnr, RxRssi}) FUZZ_CHECK(std::get<float>(rx[number]) == 0.0F);
}

void checkUplinkMessage(const DecodedList& up) {
    FUZZ_CHECK(up.size() == UplinkCount);
    FUZZ_CHECK(holds<bool>(up, UpReturnValid));
    FUZZ_CHECK(holds<std::string>(up, UpDevAddr));
    FUZZ_CHECK(holds<std::int32_t>(up, UpFPort));
    FUZZ_CHECK(holds<std::int32_t>(up, UpFCnt));
    FUZZ_CHECK(holds<std::string>(up, UpEncHexPayload));
    FUZZ_CHECK(holds<std::string>(up, UpEncHexMic));
    const std::int32_t fPort = std::get<std::int32_t>(up[UpFPort]);
    const std::int32_t fCnt = std::get<std::int32_t>(up[UpFCnt]);
    if (std::get<bool>(up[UpReturnValid])) {
        FUZZ_CHECK(fuzz::isLowerHex(std::get<std::string>(up[UpDevAddr]), 8));
        FUZZ_CHECK(fPort >= -1 && fPort <= 255);  // -1: a frame without FPort
        FUZZ_CHECK(fCnt >= 0 && fCnt <= 65535);
        FUZZ_CHECK(fuzz::isHexBytes(std::get<std::string>(up[UpEncHexPayload])));
        FUZZ_CHECK(fuzz::isLowerHex(std::get<std::string>(up[UpEncHexMic]), 8));
    } else {
        FUZZ_CHECK(std::get<std::string>(up[UpDevAddr]).empty());
        FUZZ_CHECK(fPort == 0 && fCnt == 0);
        FUZZ_CHECK(std::get<std::string>(up[UpEncHexPayload]).empty());
        FUZZ_CHECK(std::get<std::string>(up[UpEncHexMic]).empty());
    }
}

// The split lies inside `json`: the array from '[' to its ']', each entry an
// object text inside the array, in order and without overlap. Each entry's
// datagram is the header and {"rxpk":[entry]}: nothing else of the datagram.
void checkSplit(const char* buffer, std::string_view json, const RxpkEntries& split) {
    FUZZ_CHECK(split.arrayBegin < split.arrayEnd && split.arrayEnd <= json.size());
    FUZZ_CHECK(json[split.arrayBegin] == '[' && json[split.arrayEnd - 1] == ']');
    const char* previousEnd = json.data() + split.arrayBegin + 1;
    std::string single;
    for (std::size_t i = 0; i < split.entries.size(); ++i) {
        const std::string_view entry = split.entries[i];
        FUZZ_CHECK(entry.size() >= 2 && entry.front() == '{' && entry.back() == '}');
        FUZZ_CHECK(entry.data() >= previousEnd && entry.data() + entry.size() < json.data() + split.arrayEnd);
        previousEnd = entry.data() + entry.size();

        wire::entryDatagram(single, std::string_view(buffer, proto::kHeaderSize), entry);
        const std::string_view built = single;
        FUZZ_CHECK(built.substr(0, proto::kHeaderSize) == std::string_view(buffer, proto::kHeaderSize));
        FUZZ_CHECK(built.substr(proto::kHeaderSize) == R"({"rxpk":[)" + std::string(entry) + "]}");
    }
}

// The path decodes each entry once; it must give exactly what the three
// decoders give on the datagram that holds the entry alone.
void checkSameAsEntryDatagrams(const char* buffer, const RxpkEntries& split, const std::vector<Uplink>& decoded) {
    std::vector<Uplink> expected;
    std::string single;
    for (const std::string_view entry : split.entries) {
        wire::entryDatagram(single, std::string_view(buffer, proto::kHeaderSize), entry);
        int type = 0;
        try {
            type = lorawanMessageType(single.data(), single.size());
        } catch (const std::invalid_argument&) {
            continue;
        }
        if (type != proto::kMessageTypeUnconfirmedUp && type != proto::kMessageTypeConfirmedUp) continue;
        const DecodedList rx = gatewayRxData(single.data(), single.size());
        if (std::get<bool>(rx[RxReturnValid]) && std::get<std::int32_t>(rx[RxStat]) == proto::kStatCrcFailed) continue;
        const DecodedList up = lorawanUplinkMessage(single.data(), single.size());
        if (!std::get<bool>(rx[RxReturnValid]) || !std::get<bool>(up[UpReturnValid])) continue;
        Uplink u;
        u.device_addr = std::get<std::string>(up[UpDevAddr]);
        u.fcnt = std::to_string(std::get<std::int32_t>(up[UpFCnt]));
        u.payload = std::get<std::string>(up[UpEncHexPayload]);
        u.rssi = std::get<float>(rx[RxRssi]);
        u.snr = std::get<float>(rx[RxLsnr]);
        u.gateway_eui = std::get<std::string>(rx[RxGatewayEui]);
        expected.push_back(std::move(u));
    }
    FUZZ_CHECK(expected.size() == decoded.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Uplink& a = expected[i];
        const Uplink& b = decoded[i];
        FUZZ_CHECK(a.device_addr == b.device_addr && a.fcnt == b.fcnt && a.payload == b.payload &&
                   a.gateway_eui == b.gateway_eui);
        FUZZ_CHECK(std::memcmp(&a.rssi, &b.rssi, sizeof a.rssi) == 0 && std::memcmp(&a.snr, &b.snr, sizeof a.snr) == 0);
        FUZZ_CHECK(b.network == getNetId(b.device_addr));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy datagram(data, size);
    const char* buffer = datagram.data();

    // The whole path; it never throws, so an exception ends the run as a crash.
    std::vector<Uplink> decoded;
    std::size_t betweenCalls = 0;
    const DatagramCounts counts = decodeDatagram(
        buffer, size, Reception{kReceivedAt, 1714557600000000},
        [&](Uplink&& uplink) {
            checkUplink(uplink);
            decoded.push_back(std::move(uplink));
        },
        [&] { ++betweenCalls; });
    const std::size_t uplinks = decoded.size();
    FUZZ_CHECK(counts.uplinks == uplinks);

    const std::string_view json = datagramJson(buffer, size);
    if (size <= proto::kHeaderSize) {
        FUZZ_CHECK(json.empty());
        FUZZ_CHECK(uplinks == 0 && betweenCalls == 0);
    } else {
        // The JSON text starts right after the header and ends at the first NUL.
        FUZZ_CHECK(json.data() == buffer + proto::kHeaderSize);
        FUZZ_CHECK(json.size() <= size - proto::kHeaderSize);
        FUZZ_CHECK(json.find('\0') == std::string_view::npos);
        FUZZ_CHECK(json.size() == size - proto::kHeaderSize || buffer[proto::kHeaderSize + json.size()] == '\0');

        // At most one uplink per entry; the caller is let in after every
        // kEntriesBetweenCalls entries of a bundle.
        const std::optional<RxpkEntries> split = splitRxpkEntries(json);
        const std::size_t entries = split ? split->entries.size() : 0;
        if (split) checkSplit(buffer, json, *split);
        if (split && static_cast<std::uint8_t>(buffer[proto::kOffIdentifier]) == proto::kPushData) {
            checkSameAsEntryDatagrams(buffer, *split, decoded);
        }
        // Only PUSH_DATA carries uplinks.
        const bool pushData = static_cast<std::uint8_t>(buffer[proto::kOffIdentifier]) == proto::kPushData;
        if (!pushData) {
            FUZZ_CHECK(uplinks == 0 && betweenCalls == 0);
        } else if (entries > 1) {
            FUZZ_CHECK(uplinks <= entries);
            FUZZ_CHECK(counts.uplinks + counts.crcFailed + counts.joinRequests + counts.notDataUplinks +
                           counts.undecodable ==
                       entries);
            FUZZ_CHECK(betweenCalls == (entries - 1) / kEntriesBetweenCalls);
        } else {
            FUZZ_CHECK(uplinks <= 1);
            FUZZ_CHECK(betweenCalls == 0);
        }
    }

    // The status report: every value within its range, extras an object
    // (fuzz/stat.cpp checks it in full).
    if (const std::optional<GatewayStatus> st = readGatewayStatus(datagramJson(buffer, size))) {
        FUZZ_CHECK(st->time.empty() || isDatetimeText(st->time));
        FUZZ_CHECK(isValidUtf8(st->extras));
        FUZZ_CHECK(st->latitude.has_value() == st->longitude.has_value());
        if (st->latitude) FUZZ_CHECK(std::fabs(*st->latitude) <= 90 && std::fabs(*st->longitude) <= 180);
        if (st->ackr) FUZZ_CHECK(*st->ackr >= 0 && *st->ackr <= 100);
        FUZZ_CHECK(st->extras.empty() || (st->extras.front() == '{' && st->extras.back() == '}' &&
                                          json::isObject(st->extras)));
    }

    checkGatewayRx(gatewayRxData(buffer, size), buffer, size);
    try {
        const int type = lorawanMessageType(buffer, size);
        FUZZ_CHECK(type >= 0 && type <= 8);
    } catch (const std::invalid_argument&) {
        // Frame data that is not base64: documented.
    }
    checkUplinkMessage(lorawanUplinkMessage(buffer, size));
    return 0;
}
