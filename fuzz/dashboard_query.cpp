// The dashboard API's query parameters as a client may send them ("k=v&k=v",
// any bytes in the values): checked by dashboard_params, turned into the
// device table's question and asked of a small table, and into the gateway
// list's. Only BadParameter may be thrown; an accepted list stays within its
// limit, starts after its cursor, and its own next cursor is accepted again;
// an accepted gateway cursor holds digits and hex only.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "web/dashboard_params.h"
#include "web/dashboard_queries.h"
#include "web/device_table.h"

namespace {

const web::DeviceTable& smallTable() {
    static const web::DeviceTable table = [] {
        web::DeviceTable t;
        const char* addrs[] = {"260b1234", "26000001", "fc00a001", "00000000", "ffffffff", "e0123456", "14000001"};
        // RSSI as forwarders report it, and far beyond (any float).
        const float rssis[] = {-120.0F, -119.75F, 1e6F, -3e9F, -119.0F, std::numeric_limits<float>::quiet_NaN(), 0.005F};
        for (int i = 0; i < 7; ++i) {
            t.put(web::DeviceTable::Row{addrs[i], i % 2 ? "KPN" : "Orange", i % 3 ? "b827ebfffe000001" : "b827ebfffe000002",
                                        1800000000 + i % 3, i % 4, rssis[i], 1.5F});
        }
        return t;
    }();
    return table;
}

// `after` comes strictly before every position of the page in its order.
bool startsAfter(const web::DeviceTable::Query& q, const web::DeviceTable::Position& p) {
    const web::DeviceTable::Position& a = *q.after;
    if (a.key != p.key) return q.ascending ? a.key < p.key : a.key > p.key;
    return q.ascending ? a.addr < p.addr : a.addr > p.addr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy text(data, size);
    std::map<std::string, std::string> values;
    std::string_view rest = text.view();
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        values.emplace(std::string(pair.substr(0, eq)), eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    const auto lookup = [&values](const char* name) -> std::optional<std::string> {
        const auto at = values.find(name);
        if (at == values.end()) return std::nullopt;
        return at->second;
    };

    try {
        web::DeviceListParams params = web::deviceListParams(lookup);
        const web::DeviceTable::Query query = web::deviceQuery(params);
        const auto listed = smallTable().list(query);
        FUZZ_CHECK(listed.size() <= static_cast<std::size_t>(params.limit) + 1);
        for (const auto& p : listed) FUZZ_CHECK(!query.after || startsAfter(query, p));
        if (!listed.empty()) {
            const web::DeviceCursor next{params.sort, web::cursorValueText(params.sort, listed.front().key),
                                         listed.front().addr};
            params.cursor = web::parseCursor(web::cursorText(next), params.sort);
            const web::DeviceTable::Query again = web::deviceQuery(params);
            FUZZ_CHECK(again.after && again.after->key == listed.front().key && again.after->addr == listed.front().addr);
        }
    } catch (const web::BadParameter&) {
    }
    try {
        web::trafficParams(lookup);
    } catch (const web::BadParameter&) {
    }
    try {
        // The gateway list's parameters; an accepted cursor goes to SQL as
        // it is: it must be digits and lower-case hex only, and come back
        // the same through its text.
        const web::GatewayListParams params = web::gatewayListParams(lookup);
        FUZZ_CHECK(params.limit >= 1 && params.limit <= 1000);
        FUZZ_CHECK(fuzz::isLowerHex(params.prefix) && params.prefix.size() <= 16);
        if (params.cursor) {
            FUZZ_CHECK(fuzz::isLowerHex(params.cursor->eui, 16));
            for (const char c : params.cursor->lastSeen) FUZZ_CHECK(c >= '0' && c <= '9');
            const web::GatewayCursor back =
                web::parseGatewayCursor(web::gatewayCursorText(*params.cursor), params.sort);
            FUZZ_CHECK(back.eui == params.cursor->eui && back.lastSeen == params.cursor->lastSeen);
        }
    } catch (const web::BadParameter&) {
    }
    for (const char* name : {"device", "gateway"}) {
        const std::optional<std::string> value = lookup(name);
        if (!value) continue;
        try {
            const std::string checked =
                name[0] == 'd' ? web::deviceAddrParam(*value) : web::gatewayEuiParam(*value);
            FUZZ_CHECK(fuzz::isLowerHex(checked, name[0] == 'd' ? 8 : 16));
        } catch (const web::BadParameter&) {
        }
    }
    return 0;
}
