#pragma once
// The dashboard API's parameters, checked: every function returns the value
// or throws BadParameter with a message for people (the API answers it as
// 400). Nothing that fails these checks reaches a query.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace web {

class BadParameter : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// An integer parameter in [min, max], `fallback` when absent; "", signs
// other than a leading '-', blanks, fractions and overlong digits are refused.
int intParam(std::string_view name, const std::optional<std::string>& value, int min, int max, int fallback);

// 8 hex digits, any case; returned in lower case.
std::string deviceAddrParam(std::string_view value);
// 16 hex digits, any case; returned in lower case.
std::string gatewayEuiParam(std::string_view value);

enum class DeviceSort { LastHeard, Packets, Rssi };

// A position in the device list after which the next page starts: the sort
// key's value of the last row shown and its DevAddr as a number (`id`). As
// text (the API's opaque "next"): "<l|p|r>_<value>_<id>"; value is
// YYYYMMDDHHMMSS for last_heard, an integer for packets, a decimal with up
// to 2 places and up to kRssiCursorDigits before the point for rssi (the
// device table keeps RSSI as 32-bit hundredths: at most 21474836.47).
inline constexpr std::size_t kRssiCursorDigits = 8;
struct DeviceCursor {
    DeviceSort sort = DeviceSort::LastHeard;
    std::string value;
    std::int64_t id = 0;
};
std::string cursorText(const DeviceCursor& cursor);
// Refuses a cursor of another sort than `sort`.
DeviceCursor parseCursor(std::string_view text, DeviceSort sort);

struct DeviceListParams {
    std::string prefix;                  // 0 to 8 lower-case hex digits
    std::optional<std::string> network;  // exact operator name (any text up to 64 characters)
    std::optional<std::string> gateway;  // 16 lower-case hex digits
    DeviceSort sort = DeviceSort::LastHeard;
    bool ascending = false;
    int limit = 50;  // 1 to 200
    std::optional<DeviceCursor> cursor;
};

enum class GatewaySort { LastSeen, Eui };

// A position in the gateway list after which the next page starts: the last
// row's EUI and, sorted by last_seen, its last_seen. As text (the API's
// opaque "next"): "s_<YYYYMMDDHHMMSS>_<eui>" or "e_<eui>".
struct GatewayCursor {
    GatewaySort sort = GatewaySort::LastSeen;
    std::string lastSeen;  // YYYYMMDDHHMMSS, a valid time; sorted by last_seen only
    std::string eui;       // 16 lower-case hex digits
};
std::string gatewayCursorText(const GatewayCursor& cursor);
// Refuses a cursor of another sort than `sort`.
GatewayCursor parseGatewayCursor(std::string_view text, GatewaySort sort);

struct GatewayListParams {
    std::string prefix;  // 0 to 16 lower-case hex digits: the EUIs that start with them
    GatewaySort sort = GatewaySort::LastSeen;
    bool ascending = false;
    int limit = 100;  // 1 to 1000
    std::optional<GatewayCursor> cursor;
};

struct TrafficParams {
    int hours = 48;  // 1 to 720
    bool byGateway = false;
    int top = 0;  // 1 to 1000: the busiest this many apart, the rest summed; 0: every one
};

// A lookup of query parameters by name.
template <typename Lookup>
DeviceListParams deviceListParams(Lookup query);
template <typename Lookup>
TrafficParams trafficParams(Lookup query);
template <typename Lookup>
GatewayListParams gatewayListParams(Lookup query);

// Pieces of the above, for the templates.
std::string prefixParam(const std::optional<std::string>& value);
std::optional<std::string> networkParam(const std::optional<std::string>& value);
DeviceSort sortParam(const std::optional<std::string>& value);
bool ascendingParam(const std::optional<std::string>& value);
bool byGatewayParam(const std::optional<std::string>& value);
std::string gatewayPrefixParam(const std::optional<std::string>& value);
GatewaySort gatewaySortParam(const std::optional<std::string>& value);

template <typename Lookup>
DeviceListParams deviceListParams(Lookup query) {
    DeviceListParams p;
    p.prefix = prefixParam(query("prefix"));
    p.network = networkParam(query("network"));
    if (const std::optional<std::string> gateway = query("gateway"); gateway && !gateway->empty()) {
        p.gateway = gatewayEuiParam(*gateway);
    }
    p.sort = sortParam(query("sort"));
    p.ascending = ascendingParam(query("order"));
    p.limit = intParam("limit", query("limit"), 1, 200, 50);
    if (const std::optional<std::string> cursor = query("cursor"); cursor && !cursor->empty()) {
        p.cursor = parseCursor(*cursor, p.sort);
    }
    return p;
}

template <typename Lookup>
GatewayListParams gatewayListParams(Lookup query) {
    GatewayListParams p;
    p.prefix = gatewayPrefixParam(query("prefix"));
    p.sort = gatewaySortParam(query("sort"));
    p.ascending = ascendingParam(query("order"));
    p.limit = intParam("limit", query("limit"), 1, 1000, 100);
    if (const std::optional<std::string> cursor = query("cursor"); cursor && !cursor->empty()) {
        p.cursor = parseGatewayCursor(*cursor, p.sort);
    }
    return p;
}

template <typename Lookup>
TrafficParams trafficParams(Lookup query) {
    TrafficParams p;
    p.hours = intParam("hours", query("hours"), 1, 720, 48);
    p.byGateway = byGatewayParam(query("by"));
    p.top = intParam("top", query("top"), 1, 1000, 0);
    return p;
}

}  // namespace web
