// The gateway status reader: a PUSH_DATA's JSON text in, its "stat" report
// out, read once in the time zone furthest east (UTC+14) and once in the one
// furthest west (UTC-12), where the DATETIME range ends first. Every value
// must fit its column of quellmere_gateway, as the database in strict mode
// would take it: a time a DATETIME holds, a position on the globe, an
// altitude an INT holds, an ack ratio in percent, and extras that are a JSON
// object in valid UTF-8 within a TEXT column.
//
// The text lives in a heap block of exactly its length, so that
// AddressSanitizer reports any read past it.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/column_limits.h"
#include "fuzz_support.h"
#include "link/gateway_status.h"

namespace {

void checkStatus(const GatewayStatus& st) {
    FUZZ_CHECK(st.time.empty() || isDatetimeText(st.time));
    FUZZ_CHECK(st.latitude.has_value() == st.longitude.has_value());
    if (st.latitude) {
        FUZZ_CHECK(std::isfinite(*st.latitude) && std::isfinite(*st.longitude));
        FUZZ_CHECK(std::fabs(*st.latitude) <= 90 && std::fabs(*st.longitude) <= 180);
        FUZZ_CHECK(!(*st.latitude == 0 && *st.longitude == 0));
    } else {
        FUZZ_CHECK(!st.altitude.has_value());
    }
    if (st.altitude) FUZZ_CHECK(*st.altitude > -100000 && *st.altitude < 100000);
    if (st.ackr) FUZZ_CHECK(std::isfinite(*st.ackr) && *st.ackr >= 0 && *st.ackr <= 100);
    if (st.extras.empty()) return;
    // 4 KiB of members and the braces.
    FUZZ_CHECK(st.extras.size() <= 4096 + 2 && st.extras.size() <= kTextColumnBytes);
    FUZZ_CHECK(isValidUtf8(st.extras));
    const nlohmann::json extras = nlohmann::json::parse(st.extras, nullptr, false);
    FUZZ_CHECK(!extras.is_discarded() && extras.is_object() && !extras.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy text(data, size);
    std::optional<GatewayStatus> first;
    for (const char* zone : {"<+14>-14", "<-12>12"}) {
        setenv("TZ", zone, 1);
        tzset();
        const std::optional<GatewayStatus> st = readGatewayStatus(text.view());
        if (st) checkStatus(*st);
        // The zone changes nothing but the time.
        if (!first) {
            first = st;
            continue;
        }
        FUZZ_CHECK(st.has_value() == first.has_value());
        if (st) {
            FUZZ_CHECK(st->extras == first->extras && st->latitude == first->latitude &&
                       st->altitude == first->altitude && st->rxnb == first->rxnb && st->ackr == first->ackr);
        }
    }
    return 0;
}
