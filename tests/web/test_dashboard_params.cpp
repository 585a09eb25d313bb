// The dashboard API's parameter checks, its device cursor, its hour axis and
// the basic authentication's hash and comparison.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/basic_auth.h"
#include "web/dashboard_params.h"
#include "web/dashboard_queries.h"

namespace {

using web::BadParameter;
using web::DeviceSort;

// Feeds request text to the dashboard's parameter functions and checks both the typed result and
// the refusal, which is a BadParameter exception. Single values come first, then cursors written
// and parsed back, then whole parameter lists read through a lookup function that returns nothing
// for an absent name. The last tests cover hour arithmetic on datetime text and the comparison of
// credentials with a stored hash. No server or database is needed.
TEST(DashboardParams, IntegersInTheirRangeOnly) {
    // The numbers are minimum, maximum and default. The default stands in only for an absent
    // parameter; an empty one is refused below.
    EXPECT_EQ(web::intParam("limit", std::nullopt, 1, 200, 50), 50);
    EXPECT_EQ(web::intParam("limit", "1", 1, 200, 50), 1);
    EXPECT_EQ(web::intParam("limit", "200", 1, 200, 50), 200);
    // The whole text must be plain digits, so signs, blanks and trailing text are refused, not
    // skipped. Twenty nines exceed 64 bits and must be refused rather than wrap into the range.
    for (const std::string bad : {"", "0", "201", "-1", "+5", " 5", "5 ", "1.5", "1e2", "0x10", "abc",
                                  "99999999999999999999", "5;DROP"}) {
        EXPECT_THROW(web::intParam("limit", bad, 1, 200, 50), BadParameter) << bad;
    }
}

TEST(DashboardParams, HexAddressesAndPrefixes) {
    // Either case is accepted and lower case returned, so later comparisons see one spelling.
    EXPECT_EQ(web::deviceAddrParam("26AbCdEf"), "26abcdef");
    EXPECT_EQ(web::gatewayEuiParam("B827EBFFFE510000"), "b827ebfffe510000");
    EXPECT_EQ(web::prefixParam(std::string("2")), "2");
    EXPECT_EQ(web::prefixParam(std::string("")), "");
    // An address needs exactly eight hex digits: seven and nine both fail.
    for (const std::string bad : {"", "2600000", "260000000", "2600000g", "26'00000", "2600 000"}) {
        EXPECT_THROW(web::deviceAddrParam(bad), BadParameter) << bad;
    }
    // A prefix may be short or empty, but not longer than the eight digits of an address. Percent
    // and underscore are wildcards in SQL LIKE and must not get through. The last string needs its
    // explicit length, because a bare literal would end at the NUL byte.
    for (const std::string& bad : {std::string("123456789"), std::string("26%"), std::string("26_"), std::string("2'"),
                                  std::string("2\0", 2)}) {
        EXPECT_THROW(web::prefixParam(bad), BadParameter) << bad;
    }
    EXPECT_THROW(web::gatewayEuiParam("b827ebfffe51000"), BadParameter);
}

TEST(DashboardParams, CursorsRoundTripAndRefuseAnythingElse) {
    // A cursor holds the sort, the last row's value in that sort and its id, which separates rows
    // of equal value. The value stays text, so -57.50 returns with both decimals.
    const std::vector<web::DeviceCursor> good{{DeviceSort::LastHeard, "20261217095958", 12},
                                             {DeviceSort::Packets, "17", 3},
                                             {DeviceSort::Rssi, "-57.50", 1234567},
                                             {DeviceSort::Rssi, "-21474836.48", 1},
                                             {DeviceSort::Rssi, "1000000.00", 2}};
    for (const web::DeviceCursor& cursor : good) {
        // The parser is told which sort the request uses, since a value from one sort has no
        // meaning in another.
        const web::DeviceCursor back = web::parseCursor(web::cursorText(cursor), cursor.sort);
        EXPECT_EQ(back.value, cursor.value);
        EXPECT_EQ(back.id, cursor.id);
    }
    // Each entry breaks one rule: a 13-digit time, a missing or negative id, a third decimal, too
    // many digits, an exponent, or a sign without digits.
    const std::vector<std::pair<std::string, DeviceSort>> bad{
        {"p_17_3", DeviceSort::LastHeard},  // another sort's
        {"l_2026121709595_1", DeviceSort::LastHeard},
        {"l_2026-12-17_1", DeviceSort::LastHeard},
        {"l_20261217095958_", DeviceSort::LastHeard},
        {"l_20261217095958_-1", DeviceSort::LastHeard},
        {"p_1 OR 1=1_3", DeviceSort::Packets},
        {"r_-57.505_1", DeviceSort::Rssi},
        {"r_123456789_1", DeviceSort::Rssi},
        {"r_1e3_1", DeviceSort::Rssi},
        {"r_-_1", DeviceSort::Rssi},
        {"", DeviceSort::Packets},
    };
    for (const auto& [text, sort] : bad) EXPECT_THROW(web::parseCursor(text, sort), BadParameter) << text;
}

TEST(DashboardParams, GatewayCursorsRoundTripAndRefuseAnythingElse) {
    using web::GatewaySort;
    // The EUI is already unique, so a cursor in EUI order carries no time and lastSeen stays
    // empty.
    const std::vector<web::GatewayCursor> good{{GatewaySort::LastSeen, "20261217095958", "b827ebfffe510000"},
                                              {GatewaySort::Eui, "", "00800000a0000b0b"}};
    for (const web::GatewayCursor& cursor : good) {
        const web::GatewayCursor back = web::parseGatewayCursor(web::gatewayCursorText(cursor), cursor.sort);
        EXPECT_EQ(back.lastSeen, cursor.lastSeen);
        EXPECT_EQ(back.eui, cursor.eui);
    }
    // Month 13 and hour 24 have the right number of digits and still fail, so the time is checked
    // as a date. An upper-case EUI is refused here, although gatewayEuiParam would lower it.
    const std::vector<std::pair<std::string, GatewaySort>> bad{
        {"e_b827ebfffe510000", GatewaySort::LastSeen},  // another sort's
        {"s_20261217095958_b827ebfffe510000", GatewaySort::Eui},
        {"s_20261317095958_b827ebfffe510000", GatewaySort::LastSeen},
        {"s_20261217245958_b827ebfffe510000", GatewaySort::LastSeen},
        {"s_2026121709595_b827ebfffe510000", GatewaySort::LastSeen},
        {"s_20261217095958_B827EBFFFE510000", GatewaySort::LastSeen},
        {"s_20261217095958_b827ebfffe51000", GatewaySort::LastSeen},
        {"s_20261217095958b827ebfffe510000", GatewaySort::LastSeen},
        {"e_b827ebfffe51000'", GatewaySort::Eui},
        {"e_", GatewaySort::Eui},
        {"", GatewaySort::Eui},
    };
    for (const auto& [text, sort] : bad) EXPECT_THROW(web::parseGatewayCursor(text, sort), BadParameter) << text;
}

TEST(DashboardParams, GatewayListParametersFromAQuery) {
    // The lookup plays the part of the query string. The cursor must suit the chosen sort, so its
    // e_ form goes with gateway_eui.
    const auto params = web::gatewayListParams([](const char* name) -> std::optional<std::string> {
        const std::string n = name;
        if (n == "prefix") return "B827eb";
        if (n == "sort") return "gateway_eui";
        if (n == "order") return "asc";
        if (n == "limit") return "1000";
        if (n == "cursor") return "e_b827eb0000000000";
        return std::nullopt;
    });
    EXPECT_EQ(params.prefix, "b827eb");
    EXPECT_EQ(params.sort, web::GatewaySort::Eui);
    EXPECT_TRUE(params.ascending);
    EXPECT_EQ(params.limit, 1000);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(params.cursor);
    EXPECT_EQ(params.cursor->eui, "b827eb0000000000");
    // With nothing given, the list is sorted by last seen, descending, 100 at a time and
    // unfiltered.
    const auto defaults = web::gatewayListParams([](const char*) -> std::optional<std::string> { return std::nullopt; });
    EXPECT_EQ(defaults.sort, web::GatewaySort::LastSeen);
    EXPECT_FALSE(defaults.ascending);
    EXPECT_EQ(defaults.limit, 100);
    EXPECT_EQ(defaults.prefix, "");
    // The first has 17 digits, one more than a full EUI.
    for (const std::string bad : {"b827ebfffe5100000", "b8 27", "b8%"}) {
        EXPECT_THROW(web::gatewayPrefixParam(bad), BadParameter) << bad;
    }
}

TEST(DashboardParams, ListParametersFromAQuery) {
    // No limit is given, so this also pins the default of 50 for devices, which differs from the
    // 100 for gateways.
    const auto params = web::deviceListParams([](const char* name) -> std::optional<std::string> {
        const std::string n = name;
        if (n == "prefix") return "26A";
        if (n == "network") return "The Things Network";
        if (n == "sort") return "rssi";
        if (n == "order") return "asc";
        return std::nullopt;
    });
    EXPECT_EQ(params.prefix, "26a");
    EXPECT_EQ(params.network, "The Things Network");
    EXPECT_EQ(params.sort, DeviceSort::Rssi);
    EXPECT_TRUE(params.ascending);
    EXPECT_EQ(params.limit, 50);
    EXPECT_FALSE(params.gateway || params.cursor);
}

TEST(DashboardParams, HoursCountOverDaysMonthsAndYears) {
    EXPECT_EQ(web::addHours("2026-12-31 23:00:00", 1), "2027-01-01 00:00:00");
    EXPECT_EQ(web::addHours("2024-03-01 00:00:00", -1), "2024-02-29 23:00:00");
    // 719 hours are 29 days and 23 hours: back to 18 November 10:00, then to 17 November 11:00.
    EXPECT_EQ(web::addHours("2026-12-17 10:00:00", -719), "2026-11-17 11:00:00");
    EXPECT_EQ(web::addHours("2026-03-29 01:00:00", 1), "2026-03-29 02:00:00");  // no daylight-saving gap
    // A window ends with the hour of `now` and counts back the clock's hours.
    const auto windowStart = [](const char* now, int hours) { return web::windowStart(*localSecondsOf(now), hours); };
    // The current hour counts as one of the window's hours, so the start lies hours - 1 before it:
    // 1 gives the current hour itself, and 25 goes back 24.
    EXPECT_EQ(windowStart("2026-12-17 10:59:59", 1), "2026-12-17 10:00:00");
    EXPECT_EQ(windowStart("2027-01-01 00:00:00", 25), "2026-12-31 00:00:00");
    EXPECT_EQ(windowStart("2026-03-29 03:10:00", 3), "2026-03-29 01:00:00");
    EXPECT_EQ(windowStart("2026-12-17 10:00:00", 720), "2026-11-17 11:00:00");
}

TEST(BasicAuth, HashAndConstantTimeComparison) {
    // The digest is 64 lower-case hex digits, the form in which the stored hash is compared.
    EXPECT_EQ(web::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(web::sha256Hex("secret"), "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411");
    const std::string hash = "2bb1b87d13acad6621975845e70f331de99e587ba9d7a8235e210fccde5a0411";
    // The first two arguments are what the client sent, the last two the expected user and the
    // hash of the password. Both must match exactly, including case.
    EXPECT_TRUE(web::credentialsMatch("admin", "secret", "admin", hash));
    EXPECT_FALSE(web::credentialsMatch("admin", "Secret", "admin", hash));
    EXPECT_FALSE(web::credentialsMatch("Admin", "secret", "admin", hash));
    EXPECT_FALSE(web::credentialsMatch("admin", "", "admin", hash));
    // Different lengths are unequal even when one text begins with the other; two empty texts are
    // equal.
    EXPECT_FALSE(web::equalInConstantTime("abc", "abcd"));
    EXPECT_TRUE(web::equalInConstantTime("", ""));
}

}  // namespace
