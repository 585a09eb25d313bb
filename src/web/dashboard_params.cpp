// Checking the dashboard API's parameters.
#include "web/dashboard_params.h"

#include <charconv>

namespace web {
namespace {

// Turns the raw query values of the dashboard API into checked ones, and page positions into
// cursor text and back. The request templates in the header call these functions one parameter at
// a time and read the sort first, because a cursor is checked against it. Whatever does not fit
// ends in BadParameter, whose message quotes most refused values through shown(). deviceQuery and
// gatewaysAnswer build on the results without checking the hex text again, so the forms promised
// here must hold.
bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// `what` is the whole message, not a parameter name; callers build it before the check, even when
// the value passes. With minDigits 0 an empty value passes and comes back empty.
std::string lowerHex(std::string_view value, std::size_t minDigits, std::size_t maxDigits, std::string_view what) {
    if (value.size() < minDigits || value.size() > maxDigits) throw BadParameter(std::string(what));
    std::string out;
    for (const char c : value) {
        if (!isHex(c)) throw BadParameter(std::string(what));
        out += static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    }
    return out;
}

// Empty text is refused, so callers need no length check of their own against a lone "-" or a
// missing number.
bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Printable text for a message: at most 40 characters, controls as '?'.
std::string shown(std::string_view value) {
    std::string out;
    // Where char is signed, bytes from 0x80 up are negative: without the cast, every byte of a
    // UTF-8 letter would turn into '?'.
    for (const char c : value.substr(0, 40)) out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    if (value.size() > 40) out += "...";
    return out;
}

const char* sortLetter(DeviceSort sort) {
    switch (sort) {
    case DeviceSort::LastHeard: return "l";
    case DeviceSort::Packets: return "p";
    case DeviceSort::Rssi: return "r";
    }
    return "l";
}

// YYYYMMDDHHMMSS of a time DATETIME holds (days up to 31 in any month:
// the database compares such a text without complaint).
bool isTimeDigits(std::string_view v) {
    // The length is checked first, since field() reads fixed positions. In "20240229235959"
    // field(4) is 02, field(6) 29 and field(8) 23; the year may be any four digits.
    if (v.size() != 14 || !allDigits(v)) return false;
    const auto field = [v](std::size_t at) { return (v[at] - '0') * 10 + (v[at + 1] - '0'); };
    return field(4) >= 1 && field(4) <= 12 && field(6) >= 1 && field(6) <= 31 && field(8) <= 23 && field(10) <= 59 &&
           field(12) <= 59;
}

}  // namespace

// The fallback is not held to min and max: trafficParams gives `top` the range 1 to 1000 with
// fallback 0, so 0 can only mean that the parameter was absent.
int intParam(std::string_view name, const std::optional<std::string>& value, int min, int max, int fallback) {
    if (!value) return fallback;
    const std::string message =
        std::string(name) + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    const std::string_view text = *value;
    long long parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars stops at the first character it cannot use, so "12abc" gives 12 with `end` at the
    // 'a'; only the comparison with the text's end refuses it. The range check on the long long
    // comes before the narrowing to int.
    if (text.empty() || text.size() > 12 || error != std::errc() || end != text.data() + text.size() || parsed < min ||
        parsed > max) {
        throw BadParameter(message + ", not \"" + shown(text) + "\"");
    }
    return static_cast<int>(parsed);
}

std::string deviceAddrParam(std::string_view value) {
    return lowerHex(value, 8, 8, "a device address is 8 hex digits, not \"" + shown(value) + "\"");
}

std::string gatewayEuiParam(std::string_view value) {
    return lowerHex(value, 16, 16, "a gateway EUI is 16 hex digits, not \"" + shown(value) + "\"");
}

std::string prefixParam(const std::optional<std::string>& value) {
    if (!value) return {};
    // Absent and empty both give "", which deviceQuery takes as a prefix of 0 digits.
    return lowerHex(*value, 0, 8, "prefix must be up to 8 hex digits, not \"" + shown(*value) + "\"");
}

std::optional<std::string> networkParam(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    // devicelog's network column holds operator names (VARCHAR(64) in the
    // history): anything longer names no operator.
    if (value->size() > 256) throw BadParameter("network must be an operator's name (at most 256 bytes)");
    return value;
}

DeviceSort sortParam(const std::optional<std::string>& value) {
    // An empty value counts as absent, so "sort=" gets the default instead of an error.
    if (!value || value->empty() || *value == "last_heard") return DeviceSort::LastHeard;
    if (*value == "packets") return DeviceSort::Packets;
    if (*value == "rssi") return DeviceSort::Rssi;
    throw BadParameter("sort must be last_heard, packets or rssi, not \"" + shown(*value) + "\"");
}

bool ascendingParam(const std::optional<std::string>& value) {
    if (!value || value->empty() || *value == "desc") return false;
    if (*value == "asc") return true;
    throw BadParameter("order must be asc or desc, not \"" + shown(*value) + "\"");
}

bool byGatewayParam(const std::optional<std::string>& value) {
    if (!value || value->empty() || *value == "network") return false;
    if (*value == "gateway") return true;
    throw BadParameter("by must be network or gateway, not \"" + shown(*value) + "\"");
}

std::string cursorText(const DeviceCursor& cursor) {
    return std::string(sortLetter(cursor.sort)) + "_" + cursor.value + "_" + std::to_string(cursor.id);
}

DeviceCursor parseCursor(std::string_view text, DeviceSort sort) {
    const BadParameter bad("cursor is not one this list gave (start again without it)");
    const std::size_t first = text.find('_');
    const std::size_t last = text.rfind('_');
    // Equal positions mean a single '_', so no value between two. A further '_' inside the value
    // is left to the digit checks below.
    if (first == std::string_view::npos || last == first || text.substr(0, first) != sortLetter(sort)) throw bad;
    DeviceCursor cursor;
    cursor.sort = sort;
    // In "p_1500_255" first is 1 and last is 6, so the value is the 4 characters from position 2,
    // "1500", and the id is "255".
    cursor.value = std::string(text.substr(first + 1, last - first - 1));
    const std::string_view id = text.substr(last + 1);
    // 18 digits always fit an int64, so the from_chars below cannot overflow and its result needs
    // no check. deviceQuery later holds the id to 32 bits.
    if (!allDigits(id) || id.size() > 18) throw bad;
    std::from_chars(id.data(), id.data() + id.size(), cursor.id);
    const std::string_view v = cursor.value;
    switch (sort) {
    case DeviceSort::LastHeard:
        if (v.size() != 14 || !allDigits(v)) throw bad;
        break;
    case DeviceSort::Packets:
        // The 18 characters include the sign.
        if (v.size() > 18 || !allDigits(v.starts_with('-') ? v.substr(1) : v)) throw bad;
        break;
    case DeviceSort::Rssi: {
        const std::string_view unsignedPart = v.starts_with('-') ? v.substr(1) : v;
        const std::size_t dot = unsignedPart.find('.');
        const std::string_view whole = unsignedPart.substr(0, dot);
        // Without a point the fraction stands as "0" to pass the check below. "-97.25" splits into
        // "97" and "25"; "97." and ".5" are refused for their empty part.
        const std::string_view fraction = dot == std::string_view::npos ? "0" : unsignedPart.substr(dot + 1);
        if (whole.size() > kRssiCursorDigits || !allDigits(whole) || fraction.size() > 2 || !allDigits(fraction)) {
            throw bad;
        }
        break;
    }
    }
    return cursor;
}

std::string gatewayPrefixParam(const std::optional<std::string>& value) {
    if (!value) return {};
    return lowerHex(*value, 0, 16, "prefix must be up to 16 hex digits of a gateway EUI, not \"" + shown(*value) + "\"");
}

GatewaySort gatewaySortParam(const std::optional<std::string>& value) {
    if (!value || value->empty() || *value == "last_seen") return GatewaySort::LastSeen;
    if (*value == "gateway_eui") return GatewaySort::Eui;
    throw BadParameter("sort must be last_seen or gateway_eui, not \"" + shown(*value) + "\"");
}

std::string gatewayCursorText(const GatewayCursor& cursor) {
    // The EUI alone fixes a place in this order; by last_seen, gateways can share a second, so the
    // EUI must go along to break the tie.
    if (cursor.sort == GatewaySort::Eui) return "e_" + cursor.eui;
    return "s_" + cursor.lastSeen + "_" + cursor.eui;
}

GatewayCursor parseGatewayCursor(std::string_view text, GatewaySort sort) {
    const BadParameter bad("cursor is not one this list gave (start again without it)");
    GatewayCursor cursor;
    cursor.sort = sort;
    const std::string_view head = sort == GatewaySort::Eui ? "e_" : "s_";
    if (!text.starts_with(head)) throw bad;
    text.remove_prefix(head.size());
    if (sort == GatewaySort::LastSeen) {
        const std::size_t sep = text.find('_');
        // The time must be valid, not just 14 digits, because gatewaysAnswer cuts it up into a
        // DATETIME literal.
        if (sep == std::string_view::npos || !isTimeDigits(text.substr(0, sep))) throw bad;
        cursor.lastSeen = std::string(text.substr(0, sep));
        text.remove_prefix(sep + 1);
    }
    if (text.size() != 16) throw bad;
    for (const char c : text) {
        // Upper case is refused, not folded as in gatewayEuiParam: cursors carry lower-case
        // digits. gatewaysAnswer puts this text between quotes in its SQL, so no other character
        // may pass.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) throw bad;
    }
    cursor.eui = std::string(text);
    return cursor;
}

}  // namespace web
