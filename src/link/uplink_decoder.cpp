// The uplink decoder: receive metadata and LoRaWAN frame of every rxpk entry,
// and the positional lists read from a datagram's first entry.
#include "link/uplink_decoder.h"

#include <exception>
#include <tuple>
#include <utility>

#include "base/functions.h"
#include "base/hex.h"
#include "base/json.h"
#include "base/log.h"
#include "link/netid.h"

namespace {

// The members of one object (an rxpk entry, or one antenna's signal report),
// looked up by key. Text that is not a well-formed object has no members.
class JsonObject {
public:
    explicit JsonObject(std::string_view text)
        : members_(json::members(text).value_or(std::vector<json::Member>{})) {}

    std::optional<std::string_view> raw(std::string_view key) const { return json::find(members_, key); }
    bool has(std::string_view key) const { return raw(key).has_value(); }

    // As getJsonValue reads a value: a string's characters, any other value's
    // text; empty when absent.
    static std::string textOf(std::optional<std::string_view> value) {
        if (!value) return {};
        if (std::optional<std::string> characters = json::stringOf(*value)) return std::move(*characters);
        return std::string(*value);
    }
    std::string text(std::string_view key) const { return textOf(raw(key)); }
    // text(key) when the member is there.
    std::optional<std::string> textIfPresent(std::string_view key) const {
        const std::optional<std::string_view> value = raw(key);
        if (!value) return std::nullopt;
        return textOf(value);
    }

    // The characters of a string value; empty when absent or not a string.
    std::string string(std::string_view key) const {
        const std::optional<std::string_view> value = raw(key);
        if (!value) return {};
        return json::stringOf(*value).value_or(std::string());
    }

private:
    std::vector<json::Member> members_;
};

// The antenna whose report a multi-antenna entry ("rsig") is stored with: the
// one with the best finite "lsnr", of equals the one with the stronger
// "rssic", of full equals the first; reports without a finite lsnr rank
// below all with one. nullopt when "rsig" holds no object.
std::optional<JsonObject> bestAntenna(const JsonObject& entry) {
    const std::optional<std::string_view> rsig = entry.raw("rsig");
    if (!rsig) return std::nullopt;
    const std::optional<std::vector<std::string_view>> reports = json::elements(*rsig);
    if (!reports) return std::nullopt;

    std::optional<JsonObject> best;
    std::tuple<bool, float, bool, float> bestRank{};
    for (const std::string_view report : *reports) {
        if (!json::isObject(report)) continue;
        JsonObject antenna(report);
        const std::optional<float> lsnr = finiteFloat(antenna.text("lsnr"));
        const std::optional<float> rssic = finiteFloat(antenna.text("rssic"));
        const std::tuple<bool, float, bool, float> rank{lsnr.has_value(), lsnr.value_or(0.0F), rssic.has_value(),
                                                        rssic.value_or(0.0F)};
        if (best && rank <= bestRank) continue;
        best = std::move(antenna);
        bestRank = rank;
    }
    return best;
}

// The receive metadata of one rxpk entry. `data`: the entry's
// string("data") when the caller has it already.
RxMetadata readRxMetadata(std::string gatewayEui, const JsonObject& entry, std::optional<std::string> data = {}) {
    // What an entry carries depends on its format. A multi-antenna entry
    // (protocol version 2, "rsig") reports chan, rssi ("rssic") and lsnr per
    // antenna and has no rfch; an FSK entry has no lsnr. A value the format
    // does not carry is 0 without a message; a value it carries and that is
    // missing or not a number is 0 with the conversion's message.
    const bool multiAntenna = entry.has("rsig");
    const std::optional<std::string_view> moduValue = entry.raw("modu");
    RxMetadata rx;
    rx.gatewayEui = std::move(gatewayEui);
    rx.modu = JsonObject::textOf(moduValue);
    const bool fsk = moduValue && json::isString(*moduValue) && rx.modu == "FSK";
    const std::optional<JsonObject> antenna = multiAntenna ? bestAntenna(entry) : std::nullopt;
    // The entry's own value of `key`, else the chosen antenna's `antennaKey`.
    const auto signalValue = [&](std::string_view key, std::string_view antennaKey) -> std::optional<std::string> {
        if (std::optional<std::string> own = entry.textIfPresent(key)) return own;
        if (antenna) return antenna->textIfPresent(antennaKey);
        return std::nullopt;
    };

    // Converted in this order, so that the conversions' messages come out in
    // this order too.
    rx.chan = stringToInt(signalValue("chan", "chan").value_or(""));
    rx.codr = entry.text("codr");
    rx.data = data ? std::move(*data) : entry.string("data");
    rx.datr = entry.text("datr");
    rx.freq = stringToFloat(entry.text("freq"));
    const std::optional<std::string> lsnrText = signalValue("lsnr", "lsnr");
    rx.lsnr = !lsnrText && fsk ? 0.0F : stringToFloat(lsnrText.value_or(""));
    const std::optional<std::string> rfchText = entry.textIfPresent("rfch");
    rx.rfch = !rfchText && multiAntenna ? 0 : stringToInt(rfchText.value_or(""));
    rx.rssi = stringToFloat(signalValue("rssi", "rssic").value_or(""));
    rx.size = stringToInt(entry.text("size"));
    rx.stat = stringToInt(entry.text("stat"));
    rx.time = entry.text("time");
    rx.tmst = entry.text("tmst");
    return rx;
}

// The message type of a frame's bytes: 0 for none, else its MType + 1.
int messageTypeOfFrame(const std::vector<std::uint8_t>& frame) {
    if (frame.empty()) return 0;
    return proto::messageTypeOf(static_cast<std::uint8_t>(frame[proto::kOffMhdr] >> proto::kMTypeShift));
}

bool isDataUplink(int messageType) {
    return messageType == proto::kMessageTypeUnconfirmedUp || messageType == proto::kMessageTypeConfirmedUp;
}

// Reads a data frame into `out`. False, after its Error line, for a frame too
// short for its own header (kMinDataFrameSize + FOptsLen bytes): such bytes
// name no device.
bool readDataFrame(const std::vector<std::uint8_t>& frame, FrameFields& out) {
    const std::size_t n = frame.size();
    if (n < proto::kMinDataFrameSize) {
        logMessage(LogLevel::Error, "Uplink Message: Payload size is too small.");
        return false;
    }
    const std::size_t fOptsLen = frame[proto::kOffFCtrl] & proto::kFOptsLenMask;
    if (n < proto::kMinDataFrameSize + fOptsLen) {
        logMessage(LogLevel::Error, "Uplink Message: FOptsLen exceeds payload size.");
        return false;
    }
    // From here n >= 12 + fOptsLen: the header, FOpts and MIC lie in the frame
    // and do not overlap. FPort and FRMPayload are the bytes between FOpts and
    // the MIC; a frame without them has no FPort (-1).
    const std::size_t fPortIndex = proto::kOffFOpts + fOptsLen;
    const std::size_t micIndex = n - proto::kMicSize;
    // DevAddr and FCnt are sent least significant byte first.
    for (std::size_t i = proto::kDevAddrSize; i >= 1; --i) hex::appendByte(out.devAddr, frame[proto::kOffDevAddr + i - 1]);
    out.fCnt = static_cast<std::int32_t>(frame[proto::kOffFCnt] | (frame[proto::kOffFCnt + 1] << 8));
    out.fPort = fPortIndex < micIndex ? frame[fPortIndex] : -1;
    for (std::size_t i = fPortIndex + 1; i < micIndex; ++i) hex::appendByte(out.payload, frame[i]);
    for (std::size_t i = micIndex; i < n; ++i) hex::appendByte(out.mic, frame[i]);
    return true;
}

// The elements of the "rxpk" member of a datagram's JSON object; nullopt when
// the object has none or its value is not a well-formed array.
std::optional<std::vector<std::string_view>> rxpkArray(std::string_view json) {
    std::optional<json::ArrayMember> rxpk = json::arrayMember(json, "rxpk");
    if (!rxpk) return std::nullopt;
    return std::move(rxpk->elements);
}

// The entry a datagram's values are read from: the first of its rxpk array,
// and nothing else of the datagram. Empty (an entry without members) when the
// array is.
std::string_view firstEntry(const std::vector<std::string_view>& entries) {
    return entries.empty() ? std::string_view() : entries.front();
}

}  // namespace

DecodedEntry decodeEntry(std::string gatewayEui, std::string_view entryText) {
    DecodedEntry decoded;
    try {
        const JsonObject entry(entryText);
        std::string data = entry.string("data");
        const std::vector<std::uint8_t> frame = base64ToHexArray(data);
        decoded.messageType = messageTypeOfFrame(frame);
        if (!isDataUplink(decoded.messageType)) {
            decoded.kind = decoded.messageType == proto::messageTypeOf(proto::kMTypeJoinRequest)
                               ? EntryKind::JoinRequest
                               : EntryKind::NotDataUplink;
            return decoded;
        }
        decoded.rx = readRxMetadata(std::move(gatewayEui), entry, std::move(data));
        // The gateway's CRC check failed: the frame's bytes are corrupt and
        // would store a wrong device, counter or payload.
        if (decoded.rx.stat == proto::kStatCrcFailed) {
            logMessage(LogLevel::Verbose, "Uplink Message with CRC error skipped.");
            decoded.kind = EntryKind::CrcFailed;
            return decoded;
        }
        if (!readDataFrame(frame, decoded.frame)) {
            logMessage(LogLevel::Normal, "Uplink Message processing error, Message skipped!");
            decoded.frame = FrameFields{};
            decoded.kind = EntryKind::Undecodable;
            return decoded;
        }
        logMessage(LogLevel::Verbose, "Uplink Message: Payload successfully processed.");
        decoded.kind = EntryKind::DataUplink;
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Error in handling received Message: ") + e.what());
        decoded.kind = EntryKind::Undecodable;
    }
    return decoded;
}

std::string gatewayEuiOf(const char* buffer, std::size_t length) {
    std::string gatewayEui;
    for (std::size_t i = proto::kOffGatewayEui; i < proto::kHeaderSize && i < length; ++i) {
        hex::appendByte(gatewayEui, static_cast<std::uint8_t>(buffer[i]));
    }
    return gatewayEui;
}

std::string_view datagramJson(const char* buffer, std::size_t length) {
    if (length <= proto::kHeaderSize) return {};
    const std::string_view json(buffer + proto::kHeaderSize, length - proto::kHeaderSize);
    return json.substr(0, json.find('\0'));
}

std::optional<RxpkEntries> splitRxpkEntries(std::string_view json) {
    std::optional<json::ArrayMember> rxpk = json::arrayMember(json, "rxpk");
    if (!rxpk) return std::nullopt;
    for (const std::string_view entry : rxpk->elements) {
        if (!json::isObject(entry)) return std::nullopt;
    }
    RxpkEntries result;
    result.arrayBegin = static_cast<std::size_t>(rxpk->array.data() - json.data());
    result.arrayEnd = result.arrayBegin + rxpk->array.size();
    result.entries = std::move(rxpk->elements);
    return result;
}

DatagramCounts decodeDatagram(const char* buffer, std::size_t length, const Reception& received,
                              const UplinkSink& sink, const std::function<void()>& between) {
    DatagramCounts counts;
    if (length <= proto::kHeaderSize) return counts;
    // Only PUSH_DATA carries uplinks; the other datagrams are answered (or
    // not) and decoded no further.
    if (static_cast<std::uint8_t>(buffer[proto::kOffIdentifier]) != proto::kPushData) return counts;
    try {
        const std::string_view json = datagramJson(buffer, length);
        const std::optional<RxpkEntries> split = splitRxpkEntries(json);
        if (!split) {
            // A datagram with a status object alone is well-formed; one that
            // cannot be read, or whose rxpk cannot, is not.
            const std::optional<std::string_view> whole = json::wholeValue(json);
            counts.malformed = !whole || !json::isObject(*whole) || json::member(*whole, "rxpk").has_value();
            return counts;
        }
        const std::string gatewayEui = gatewayEuiOf(buffer, length);
        for (std::size_t i = 0; i < split->entries.size(); ++i) {
            if (between && i > 0 && i % kEntriesBetweenCalls == 0) between();
            DecodedEntry entry = decodeEntry(gatewayEui, split->entries[i]);
            switch (entry.kind) {
            case EntryKind::DataUplink: break;
            case EntryKind::CrcFailed: ++counts.crcFailed; continue;
            case EntryKind::JoinRequest: ++counts.joinRequests; continue;
            case EntryKind::NotDataUplink: ++counts.notDataUplinks; continue;
            case EntryKind::Undecodable: ++counts.undecodable; continue;
            }
            ++counts.uplinks;
            Uplink uplink;
            uplink.device_addr = std::move(entry.frame.devAddr);
            uplink.payload = std::move(entry.frame.payload);
            uplink.network = getNetId(uplink.device_addr);
            uplink.fcnt = std::to_string(entry.frame.fCnt);
            uplink.rssi = entry.rx.rssi;
            uplink.snr = entry.rx.lsnr;
            uplink.gateway_eui = std::move(entry.rx.gatewayEui);
            uplink.datetime = received.datetime;
            uplink.receivedAtUs = received.atUs;
            uplink.datr = std::move(entry.rx.datr);
            uplink.codr = std::move(entry.rx.codr);
            uplink.size = entry.rx.size;
            uplink.freq = entry.rx.freq;
            uplink.mic = std::move(entry.frame.mic);
            uplink.fPort = entry.frame.fPort;
            if (received.keepRadio) {
                uplink.radio = std::make_shared<const Uplink::Radio>(
                    Uplink::Radio{std::move(entry.rx.data), std::move(entry.rx.time), std::move(entry.rx.tmst),
                                  std::move(entry.rx.modu), entry.rx.chan, entry.rx.rfch, entry.rx.stat});
            }
            if (logEnabled(LogLevel::Normal)) {
                logMessage(LogLevel::Normal, uplink.datetime + " -> Uplink Message from Device '" +
                                                 uplink.device_addr + "' via Gateway '" + uplink.gateway_eui +
                                                 "' received.");
            }
            sink(std::move(uplink));
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Error in handling received Message: ") + e.what());
    }
    return counts;
}

DecodedList gatewayRxData(const char* buffer, std::size_t length) {
    std::string gatewayEui = gatewayEuiOf(buffer, length);
    const std::optional<std::vector<std::string_view>> entries = rxpkArray(datagramJson(buffer, length));
    if (!entries) {
        return {false, gatewayEui, std::int32_t{0}, std::string(), std::string(), std::string(), 0.0F, 0.0F,
                std::string(), std::int32_t{0}, 0.0F, std::int32_t{0}, std::int32_t{0}, std::string(), std::string()};
    }
    RxMetadata rx = readRxMetadata(std::move(gatewayEui), JsonObject(firstEntry(*entries)));
    return {true,    std::move(rx.gatewayEui), rx.chan, std::move(rx.codr), std::move(rx.data),
            std::move(rx.datr), rx.freq,      rx.lsnr, std::move(rx.modu), rx.rfch,
            rx.rssi, rx.size,                 rx.stat, std::move(rx.time), std::move(rx.tmst)};
}

int lorawanMessageType(const char* buffer, std::size_t length) {
    const std::optional<std::vector<std::string_view>> entries = rxpkArray(datagramJson(buffer, length));
    if (!entries) return 0;
    return messageTypeOfFrame(base64ToHexArray(JsonObject(firstEntry(*entries)).string("data")));
}

DecodedList lorawanUplinkMessage(const char* buffer, std::size_t length) {
    bool returnValid = false;
    FrameFields fields;
    try {
        const std::optional<std::vector<std::string_view>> entries = rxpkArray(datagramJson(buffer, length));
        const std::string data = entries ? JsonObject(firstEntry(*entries)).string("data") : std::string();
        if (!entries) {
            logMessage(LogLevel::Normal, "UDP Message: No rxpk field found in buffer.");
        } else if (data.empty()) {
            logMessage(LogLevel::Error, "Uplink Message: Base64 data string is empty.");
        } else if (readDataFrame(base64ToHexArray(data), fields)) {
            logMessage(LogLevel::Verbose, "Uplink Message: Payload successfully processed.");
            returnValid = true;
        } else {
            fields = FrameFields{};
        }
    } catch (const std::exception& e) {
        logMessage(LogLevel::Error, std::string("Uplink Message: ") + e.what());
    } catch (...) {
        logMessage(LogLevel::Error, "Uplink Message: Unknown error in lorawanUplinkMessage.");
    }
    return {returnValid, std::move(fields.devAddr), fields.fPort, fields.fCnt, std::move(fields.payload),
            std::move(fields.mic)};
}
