// The MQTT feed's topics and JSON payloads (nlohmann/json builds every text).
#include "feed/mqtt_messages.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <exception>

#include <nlohmann/json.hpp>

#include "link/airtime.h"

namespace feed {

namespace {

using nlohmann::json;

// A float as the forwarder wrote it (one or two decimals), not as its binary
// value prints (9.8F is 9.800000190734863).
double rounded(float value, double scale = 100.0) {
    // Scaled, rounded to a whole number and scaled back in double: 9.8F becomes 980.00002, then
    // 980, then 9.8, which the JSON writer prints as 9.8.
    return std::round(static_cast<double>(value) * scale) / scale;
}

// Base64 of the 4 bytes of a 32-bit counter, most significant first: the
// "context" a gateway bridge gives a reception (its tmst).
std::string counterContext(std::uint32_t counter) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Taken by shifts, so the order does not depend on the host. Counter 0x01020304 gives the
    // bytes 01 02 03 04 and the text "AQIDBA==".
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
                               static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    std::string out;
    out += alphabet[b[0] >> 2];
    out += alphabet[((b[0] & 0x03) << 4) | (b[1] >> 4)];
    out += alphabet[((b[1] & 0x0f) << 2) | (b[2] >> 6)];
    out += alphabet[b[2] & 0x3f];
    out += alphabet[b[3] >> 2];
    // The fourth byte has two bits left; four zero bits fill up the sextet, and the two padding
    // signs complete the group of four characters.
    out += alphabet[(b[3] & 0x03) << 4];
    out += "==";
    return out;
}

// Reads a decimal text as a 32-bit counter: "4294967295" is the largest accepted, "4294967296"
// gives nullopt.
std::optional<std::uint32_t> counterOf(const std::string& digits) {
    // Checked before std::stoull, which would throw on no digits and take a sign or leading
    // blanks. Ten digits are at most 9999999999, so the conversion cannot overflow either.
    if (digits.empty() || digits.size() > 10 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const unsigned long long value = std::stoull(digits);
    if (value > 0xffffffffULL) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// The bridges' names of LoRa coding rates; empty when unknown.
std::string codeRateName(std::string_view codr) {
    const std::optional<airtime::CodingRate> rate = airtime::parseCodr(codr);
    if (!rate) return "";
    // Denominator 5 gives "CR_4_5", or "CR_LI_4_5" with long interleaving.
    return std::string(rate->long_interleaving ? "CR_LI_4_" : "CR_4_") + std::to_string(rate->denominator);
}

// {"lora":{...}} or {"fsk":{...}} of a data rate text; null when unknown.
json modulationOf(std::string_view datr, std::string_view codr) {
    const airtime::DataRate rate = airtime::parseDatr(datr);
    if (rate.modulation == airtime::Modulation::LoRa) {
        json lora = {{"bandwidth", rate.bandwidth_hz}, {"spreadingFactor", rate.spreading_factor}};
        const std::string codeRate = codeRateName(codr);
        // An unknown coding rate only leaves codeRate out; bandwidth and spreading factor are
        // still published.
        if (!codeRate.empty()) lora["codeRate"] = codeRate;
        return {{"lora", lora}};
    }
    if (rate.modulation == airtime::Modulation::FSK) return {{"fsk", {{"datarate", rate.bit_rate}}}};
    // Callers test for null and then leave the modulation member out of txInfo.
    return nullptr;
}

// A datr member of a txpk: a LoRa text, or an FSK bit rate as a number.
std::string datrText(const json& datr) {
    if (datr.is_string()) return datr.get<std::string>();
    // A bit rate of 50000 becomes "50000", so that modulationOf takes both kinds as text. Any
    // other JSON type falls through to an empty text.
    if (datr.is_number_unsigned()) return std::to_string(datr.get<std::uint64_t>());
    return "";
}

}  // namespace

std::string topicOf(const std::string& prefix, std::string_view rest) {
    // Without this case an empty prefix would give a topic starting with a slash, which MQTT
    // treats as a different topic with an empty first level.
    if (prefix.empty()) return std::string(rest);
    std::string topic;
    topic.reserve(prefix.size() + 1 + rest.size());
    topic += prefix;
    topic += '/';
    topic += rest;
    return topic;
}

// onlineGatewayOf takes the state/conn form of this topic apart again by position, so the two must
// keep the same layout.
std::string gatewayTopic(const std::string& prefix, const std::string& gatewayEui, std::string_view suffix) {
    std::string rest = "gateway/";
    rest += gatewayEui;
    rest += '/';
    rest += suffix;
    return topicOf(prefix, rest);
}

std::uint32_t frequencyHz(double mhz) {
    // Written as a negation so that NaN is refused along with zero and negative values. 4294 MHz
    // is 4,294,000,000 Hz, which still fits 32 bits; above it the answer is 0.
    if (!(mhz > 0.0) || mhz > 4294.0) return 0;
    const double hz = mhz * 1e6;
    const double step = hz < 1e9 ? 100.0 : 1000.0;
    // 868.1 held as a float is 868.0999756 MHz, or 868099975.6 Hz; divided by 100 it rounds to
    // 8681000, which gives 868100000 Hz.
    return static_cast<std::uint32_t>(std::llround(hz / step) * static_cast<long long>(step));
}

std::string utcText(std::int64_t atUs) {
    // Whole seconds go through the calendar conversion, the remainder is printed as the six
    // decimals: 1714557600123456 gives 2024-05-01T10:00:00 and .123456. Expects a time not before
    // the epoch.
    const std::time_t seconds = static_cast<std::time_t>(atUs / 1000000);
    std::tm tm{};
    // The _r form fills the local tm instead of a shared static one, so threads can format times
    // at once.
    gmtime_r(&seconds, &tm);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(atUs % 1000000));
    return text;
}

std::string upEventJson(const Uplink& uplink, std::uint32_t uplinkId) {
    json txInfo = {{"frequency", frequencyHz(static_cast<double>(uplink.freq))}};
    if (json modulation = modulationOf(uplink.datr, uplink.codr); !modulation.is_null()) {
        txInfo["modulation"] = std::move(modulation);
    }
    json rxInfo = {{"gatewayId", uplink.gateway_eui}, {"uplinkId", uplinkId}};
    // gwTime is the gateway's own clock and nsTime the time of receipt here; each is left out when
    // it is not known.
    if (uplink.radio && !uplink.radio->time.empty()) rxInfo["gwTime"] = uplink.radio->time;
    if (uplink.receivedAtUs > 0) rxInfo["nsTime"] = utcText(uplink.receivedAtUs);
    // rssi goes out as a whole number here, -57.6 as -58, while uplinkJson keeps two decimals.
    rxInfo["rssi"] = static_cast<int>(std::lround(uplink.rssi));
    rxInfo["snr"] = rounded(uplink.snr);
    json out = json::object();
    // These fields exist only when the uplink was decoded with its radio part; without it the
    // event has no phyPayload, channel, context or crcStatus.
    if (uplink.radio) {
        const Uplink::Radio& radio = *uplink.radio;
        rxInfo["channel"] = radio.chan;
        rxInfo["rfChain"] = radio.rfch;
        if (const std::optional<std::uint32_t> tmst = counterOf(radio.tmst)) rxInfo["context"] = counterContext(*tmst);
        // 1 and -1 are the two results of a CRC check; every other value is published as NO_CRC.
        rxInfo["crcStatus"] = radio.stat == 1 ? "CRC_OK" : radio.stat == -1 ? "BAD_CRC" : "NO_CRC";
        out["phyPayload"] = radio.phyPayload;
    }
    out["txInfo"] = std::move(txInfo);
    out["rxInfo"] = std::move(rxInfo);
    return out.dump();
}

std::string uplinkJson(const Uplink& uplink) {
    json out = {{"devAddr", uplink.device_addr}};
    // fcnt is held as text. When std::stoul throws, on text without a number or one too large, the
    // text itself is published and the uplink is not lost.
    try {
        out["fCnt"] = std::stoul(uplink.fcnt);
    } catch (const std::exception&) {
        out["fCnt"] = uplink.fcnt;
    }
    // A negative fPort stands for a frame without one; port 0 is a real port and is published.
    if (uplink.fPort >= 0) out["fPort"] = uplink.fPort;
    out["operator"] = uplink.network;
    out["gateway"] = uplink.gateway_eui;
    out["rssi"] = rounded(uplink.rssi);
    out["snr"] = rounded(uplink.snr);
    out["dataRate"] = uplink.datr;
    if (!uplink.codr.empty()) out["codeRate"] = uplink.codr;
    out["frequency"] = frequencyHz(static_cast<double>(uplink.freq));
    out["size"] = uplink.size;
    // A negative size would turn into a huge std::size_t in the cast below.
    if (uplink.size >= 0) {
        if (const std::optional<double> seconds =
                airtime::airtimeSeconds(static_cast<std::size_t>(uplink.size), uplink.datr, uplink.codr)) {
            // Rounded to whole microseconds, then given in milliseconds: 0.0566124 s becomes 56612
            // and is published as 56.612.
            out["airtimeMs"] = std::round(*seconds * 1e6) / 1e3;
        }
    }
    if (!uplink.mic.empty()) out["mic"] = uplink.mic;
    out["time"] = utcText(uplink.receivedAtUs);
    return out.dump();
}

std::optional<std::string> statsJson(const GatewayReport& report) {
    if (!report.status) return std::nullopt;
    const GatewayStatus& status = *report.status;
    json out = {{"gatewayId", report.gateway_eui}, {"time", utcText(report.receivedAtUs)}};
    // A position needs both coordinates; an altitude alone is not published.
    if (status.latitude && status.longitude) {
        json location = {{"latitude", *status.latitude}, {"longitude", *status.longitude}};
        if (status.altitude) location["altitude"] = *status.altitude;
        out["location"] = std::move(location);
    }
    // The bridges' counters: rxnb, rxok, dwnb, txnb; the rest as metadata texts.
    out["rxPacketsReceived"] = status.rxnb.value_or(0);
    // Counters the forwarder left out are published as 0, so these four fields are always present.
    out["rxPacketsReceivedOk"] = status.rxok.value_or(0);
    out["txPacketsReceived"] = status.dwnb.value_or(0);
    out["txPacketsEmitted"] = status.txnb.value_or(0);
    json metadata = json::object();
    if (status.rxfw) metadata["rxfw"] = std::to_string(*status.rxfw);
    // Metadata values are texts. The JSON writer gives the short form "66.7", where std::to_string
    // would give "66.700000".
    if (status.ackr) metadata["ackr"] = json(rounded(*status.ackr, 10.0)).dump();
    if (!metadata.empty()) out["metadata"] = std::move(metadata);
    return out.dump();
}

// onlineGatewayOf reads this payload back after a connect, so the member name and the word ONLINE
// must change in both places.
std::string gatewayConnJson(const std::string& gatewayEui, bool online) {
    return json{{"gatewayId", gatewayEui}, {"state", online ? "ONLINE" : "OFFLINE"}}.dump();
}

std::string ownConnJson(bool online) { return json{{"state", online ? "ONLINE" : "OFFLINE"}}.dump(); }

std::optional<std::string> onlineGatewayOf(const std::string& prefix, std::string_view topic,
                                           std::string_view payload) {
    const std::string head = topicOf(prefix, "gateway/");
    static constexpr std::string_view tail = "/state/conn";
    // The length is compared first, which keeps the substr offsets below inside the topic. Without
    // a prefix it must be 8 + 16 + 11 = 35 characters.
    if (topic.size() != head.size() + 16 + tail.size() || topic.substr(0, head.size()) != head ||
        topic.substr(head.size() + 16) != tail) {
        return std::nullopt;
    }
    const std::string eui(topic.substr(head.size(), 16));
    // Only lower-case digits match, so an EUI written in upper case gives nullopt.
    if (eui.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value that is not an object. An empty
    // payload, which clears a retained message in MQTT, ends the same way.
    const json state = json::parse(payload, nullptr, false);
    if (!state.is_object() || !state.contains("state") || state["state"] != "ONLINE") return std::nullopt;
    return eui;
}

std::optional<std::string> downJson(const std::string& gatewayEui, std::uint16_t token, std::string_view text,
                                    std::string* why) {
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("txpk") || !doc["txpk"].is_object()) {
        if (why != nullptr) *why = doc.is_discarded() ? "its JSON is not well-formed" : "it has no txpk object";
        return std::nullopt;
    }
    const json& txpk = doc["txpk"];
    json txInfo = json::object();
    // Each member is tested for presence and type before it is read: operator[] on a const object
    // needs an existing key, and get throws on a wrong type. A member that fails is left out and
    // the rest is still published.
    if (txpk.contains("freq") && txpk["freq"].is_number()) txInfo["frequency"] = frequencyHz(txpk["freq"].get<double>());
    if (txpk.contains("powe") && txpk["powe"].is_number_integer()) txInfo["power"] = txpk["powe"].get<int>();
    const std::string datr = txpk.contains("datr") ? datrText(txpk["datr"]) : "";
    const std::string codr = txpk.contains("codr") && txpk["codr"].is_string() ? txpk["codr"].get<std::string>() : "";
    json modulation = modulationOf(datr, codr);
    // contains is false on a null value, so an unknown modulation passes by here and is left out
    // below.
    if (modulation.contains("lora")) {
        modulation["lora"]["polarizationInversion"] = txpk.contains("ipol") && txpk["ipol"].is_boolean() && txpk["ipol"].get<bool>();
    }
    if (!modulation.is_null()) txInfo["modulation"] = std::move(modulation);
    if (txpk.contains("rfch") && txpk["rfch"].is_number_unsigned()) txInfo["antenna"] = txpk["rfch"].get<unsigned>();
    // When it is sent: at once, at a GPS time, or at a count of the gateway's
    // microsecond counter (context + a delay of nothing).
    if (txpk.contains("imme") && txpk["imme"].is_boolean() && txpk["imme"].get<bool>()) {
        // The first match decides: imme set to true wins over tmms, and tmms over tmst. When none
        // applies the frame has no timing.
        txInfo["timing"] = {{"immediately", json::object()}};
    } else if (txpk.contains("tmms") && txpk["tmms"].is_number_unsigned()) {
        const std::uint64_t ms = txpk["tmms"].get<std::uint64_t>();
        char duration[32];
        // The remainder is padded to three digits: 5007 ms is "5.007s", not "5.7s".
        std::snprintf(duration, sizeof duration, "%llu.%03llus", static_cast<unsigned long long>(ms / 1000),
                      static_cast<unsigned long long>(ms % 1000));
        txInfo["timing"] = {{"gpsEpoch", {{"timeSinceGpsEpoch", duration}}}};
    } else if (txpk.contains("tmst") && txpk["tmst"].is_number_unsigned() &&
               txpk["tmst"].get<std::uint64_t>() <= 0xffffffffULL) {
        txInfo["timing"] = {{"delay", {{"delay", "0s"}}}};
        // Same encoding as the context upEventJson gives a reception, so both refer to the
        // gateway's counter in one form.
        txInfo["context"] = counterContext(static_cast<std::uint32_t>(txpk["tmst"].get<std::uint64_t>()));
    }
    json item = json::object();
    if (txpk.contains("data") && txpk["data"].is_string()) item["phyPayload"] = txpk["data"];
    item["txInfo"] = std::move(txInfo);
    json out = {{"downlinkId", token}, {"gatewayId", gatewayEui}, {"items", json::array({std::move(item)})}};
    return out.dump();
}

std::string ackJson(const std::string& gatewayEui, std::uint16_t token, std::string_view text) {
    // The forwarder's error names are the bridges' status names; no error
    // (or an empty TX_ACK) is OK.
    std::string status = "OK";
    // An empty text is not JSON, so it skips the parser. Text without a txpk_ack object also
    // leaves the status at OK.
    if (!text.empty()) {
        const json doc = json::parse(text, nullptr, false);
        if (doc.is_object() && doc.contains("txpk_ack") && doc["txpk_ack"].is_object()) {
            const json& ack = doc["txpk_ack"];
            if (ack.contains("error") && ack["error"].is_string() && ack["error"] != "NONE") {
                status = ack["error"].get<std::string>();
            }
        }
    }
    // json::array makes the list explicit; nested braces of name and value alone could be taken
    // for an object.
    json out = {{"gatewayId", gatewayEui}, {"downlinkId", token}, {"items", json::array({{{"status", status}}})}};
    return out.dump();
}

}  // namespace feed
