// Reading of a forwarder's status report.
#include "link/gateway_status.h"

#include <string.h>

#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "base/column_limits.h"
#include "base/functions.h"
#include "base/json.h"

namespace {

// Bytes of members kept in extras, at most: a report's few extensions fit
// many times over, and the TEXT column sixteen times.
constexpr std::size_t kMaxExtras = 4096;
static_assert(kMaxExtras < kTextColumnBytes);

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int number(std::string_view digits) {
    int value = 0;
    for (const char c : digits) value = value * 10 + (c - '0');
    return value;
}

// "YYYY-MM-DD hh:mm:ss GMT" or "YYYY-MM-DDThh:mm:ss[.frac](Z|+hh:mm|-hh:mm)"
// of a day the calendar has, as UTC seconds; nullopt for anything else. (A
// leap second, :60, is the next minute's first.)
std::optional<std::time_t> parseStatusTime(std::string_view t) {
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
    const std::string_view fields[] = {t.substr(0, 4), t.substr(5, 2), t.substr(8, 2),
                                       t.substr(11, 2), t.substr(14, 2), t.substr(17, 2)};
    for (const std::string_view f : fields) {
        if (!isDigits(f)) return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = number(fields[0]) - 1900;
    tm.tm_mon = number(fields[1]) - 1;
    tm.tm_mday = number(fields[2]);
    tm.tm_hour = number(fields[3]);
    tm.tm_min = number(fields[4]);
    tm.tm_sec = number(fields[5]);
    if (tm.tm_mday < 1 || tm.tm_mday > daysInMonth(tm.tm_year + 1900, tm.tm_mon + 1) || tm.tm_hour > 23 ||
        tm.tm_min > 59 || tm.tm_sec > 60) {
        return std::nullopt;
    }
    std::string_view rest = t.substr(19);
    long offsetSeconds = 0;
    if (t[10] == ' ') {
        if (rest != " GMT" && rest != " UTC") return std::nullopt;
    } else if (t[10] == 'T') {
        if (!rest.empty() && rest.front() == '.') {
            std::size_t n = 1;
            while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
            if (n == 1) return std::nullopt;
            rest.remove_prefix(n);
        }
        if (rest == "Z") {
        } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':' &&
                   isDigits(rest.substr(1, 2)) && isDigits(rest.substr(4, 2))) {
            offsetSeconds = (number(rest.substr(1, 2)) * 3600L + number(rest.substr(4, 2)) * 60L) *
                            (rest[0] == '-' ? -1 : 1);
        } else {
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    const std::time_t utc = timegm(&tm);
    if (utc == static_cast<std::time_t>(-1)) return std::nullopt;
    return utc - offsetSeconds;
}

// A JSON number as the forwarders write them: finite, or nullopt.
std::optional<double> finiteNumber(std::string_view value) {
    double d = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), d);
    if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

// A count: a whole number from 0 to 2^32 - 1 (written as an integer or as a
// float with no fraction).
std::optional<std::uint32_t> count(std::string_view value) {
    const std::optional<double> d = finiteNumber(value);
    if (!d || *d < 0 || *d > std::numeric_limits<std::uint32_t>::max() || std::floor(*d) != *d) return std::nullopt;
    return static_cast<std::uint32_t>(*d);
}

// Whether a member that is no field of the protocol is kept in extras: its
// key and value must be strict JSON (RFC 8259), so that extras stay a JSON
// object and valid UTF-8, which the utf8mb4 column needs. One that is not
// (bytes that are no UTF-8, a bare NaN, a control character in a string) is
// dropped alone: the members are a forwarder's separate values ("temp",
// "pfrm"), and one that is garbled tells nothing about the others, as a
// counter that is no number leaves the other counters be.
bool isStrictJsonMember(const json::Member& m) {
    return nlohmann::json::accept(m.key.begin(), m.key.end()) && nlohmann::json::accept(m.value.begin(), m.value.end());
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Whether `json` has a key "stat" whose value is an object: a status report
// comes every 30 s or so, and looking a member up walks the whole rxpk array,
// so every other datagram is passed over by this quick look. (A key written
// with escapes, which no forwarder does, is not seen.)
bool mayHoldStatus(std::string_view json) {
    constexpr std::string_view kKey = "\"stat\"";
    // memmem: JSON is full of quotes, on which a search for the key's first
    // character would stop every few bytes.
    const auto find = [&](std::size_t from) -> std::size_t {
        if (from >= json.size()) return std::string_view::npos;
        const void* hit = ::memmem(json.data() + from, json.size() - from, kKey.data(), kKey.size());
        return hit == nullptr ? std::string_view::npos
                              : static_cast<std::size_t>(static_cast<const char*>(hit) - json.data());
    };
    for (std::size_t at = find(0); at != std::string_view::npos; at = find(at + kKey.size())) {
        std::size_t i = at + kKey.size();
        while (i < json.size() && isBlank(json[i])) ++i;
        if (i >= json.size() || json[i] != ':') continue;
        ++i;
        while (i < json.size() && isBlank(json[i])) ++i;
        if (i < json.size() && json[i] == '{') return true;
    }
    return false;
}

}  // namespace

std::optional<GatewayStatus> readGatewayStatus(std::string_view json) {
    if (!mayHoldStatus(json)) return std::nullopt;
    const std::optional<std::string_view> stat = json::member(json, "stat");
    if (!stat || !json::isObject(*stat)) return std::nullopt;
    const std::optional<std::vector<json::Member>> members = json::members(*stat);
    if (!members) return std::nullopt;

    GatewayStatus status;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<double> altitude;
    std::string extras;
    for (const json::Member& m : *members) {
        const std::optional<std::string> key = json::stringOf(m.key);
        if (!key) continue;
        const std::string_view v = m.value;
        if (*key == "time") {
            if (const std::optional<std::string> text = json::stringOf(v)) {
                if (const std::optional<std::time_t> when = parseStatusTime(*text)) {
                    // The column's range holds for local time, so it is
                    // checked after the conversion.
                    std::string local = formatLocalTimestamp(*when);
                    if (isDatetimeText(local)) status.time = std::move(local);
                }
            }
        } else if (*key == "lati") {
            latitude = finiteNumber(v);
        } else if (*key == "long") {
            longitude = finiteNumber(v);
        } else if (*key == "alti") {
            altitude = finiteNumber(v);
        } else if (*key == "rxnb") {
            status.rxnb = count(v);
        } else if (*key == "rxok") {
            status.rxok = count(v);
        } else if (*key == "rxfw") {
            status.rxfw = count(v);
        } else if (*key == "dwnb") {
            status.dwnb = count(v);
        } else if (*key == "txnb") {
            status.txnb = count(v);
        } else if (*key == "ackr") {
            if (const std::optional<double> d = finiteNumber(v); d && *d >= 0 && *d <= 100) {
                status.ackr = static_cast<float>(*d);
            }
        } else if (extras.size() + m.key.size() + v.size() < kMaxExtras && isStrictJsonMember(m)) {
            // Kept as written: the key token and the value's text are JSON.
            extras += extras.empty() ? "{" : ",";
            extras.append(m.key);
            extras += ':';
            extras.append(v);
        }
    }
    if (!extras.empty()) status.extras = extras + "}";
    const bool onTheGlobe = latitude && longitude && std::fabs(*latitude) <= 90 && std::fabs(*longitude) <= 180;
    if (onTheGlobe && !(*latitude == 0 && *longitude == 0)) {
        status.latitude = latitude;
        status.longitude = longitude;
        if (altitude && std::fabs(*altitude) < 100000) status.altitude = static_cast<std::int32_t>(std::lround(*altitude));
    }
    return status;
}
