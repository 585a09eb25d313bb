// The dashboard's device table against a plain computation over the same
// rows: the overview's counts, the operators' sums, and the device list paged
// through its cursors in every sort, order and filter (ties included), which
// must list each matching device once, in order, whatever RSSI a device
// reported; its hash keeps addresses that differ only in their high bits
// apart.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "web/dashboard_params.h"
#include "web/dashboard_queries.h"
#include "web/device_table.h"

namespace {

using web::DeviceSort;
using web::DeviceTable;
using web::LocalSeconds;

// A device as the tests' plain model holds it: the same fields go into a DeviceTable row and into
// a map by address. The tests filter, sort and sum that map directly and compare the result with
// what the table's own list(), overview() and operators() return, so a change to the table's
// ordering or counting rules has to be made in the model as well.
struct Device {
    std::string addr;
    std::string network;
    std::string gateway;
    LocalSeconds lastHeard;
    std::int64_t packets;
    float rssi;
    float snr;
};

// A fixed time serves as the present, so the ages drawn below and the windows counted by
// overview(kNow) come out the same on whatever day the test runs.
const LocalSeconds kNow = *web::localSecondsOf("2026-12-17 12:00:00");

// Few distinct values, so that sort keys tie often; some devices put twice
// (the later row replaces the earlier).
std::map<std::string, Device> randomDevices(DeviceTable& table, std::uint32_t seed) {
    // The caller's seed fixes the sequence of draws, so a failing run can be repeated. Adding or
    // moving a pick() shifts the draws after it and with them the devices.
    std::mt19937 random(seed);
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    std::map<std::string, Device> devices;
    for (int i = 0; i < 900; ++i) {
        char addr[9];
        // Two bases with 600 offsets each give 1200 possible addresses for 900 draws. The offsets
        // reach 0x257, so the filter prefix fc00a1 covers offsets 256 to 511 of the second base.
        std::snprintf(addr, sizeof addr, "%08x", (pick(2) == 0 ? 0x26000000U : 0xfc00a000U) + static_cast<unsigned>(pick(600)));
        // The ages sit around the overview's limits: 3600 s is inside the hour and 3601 outside, 7
        // days inside the week and 8 outside. The extra 0.001 makes RSSI values that differ as
        // floats but share a sort key: -120 and -119.999 both round to -12000 hundredths.
        Device d{addr,
                 std::vector<std::string>{"Orange", "The Things Network", "Helium", "KPN"}[static_cast<std::size_t>(pick(4))],
                 std::string("b827ebfffe00000") + static_cast<char>('0' + pick(3)),
                 kNow - std::vector<LocalSeconds>{0, 60, 3600, 3601, 86400, 90000, 7 * 86400, 8 * 86400}[static_cast<std::size_t>(pick(8))],
                 pick(5),
                 -120.0F + static_cast<float>(pick(12)) * 0.25F + (pick(3) == 0 ? 0.001F : 0.0F),
                 static_cast<float>(pick(20)) / 2.0F - 5.0F};
        // Upper-case digits name the same device.
        std::string given = d.addr;
        if (pick(4) == 0) std::transform(given.begin(), given.end(), given.begin(), ::toupper);
        EXPECT_TRUE(table.put(DeviceTable::Row{given, d.network, d.gateway, d.lastHeard, d.packets, d.rssi, d.snr}));
        // Keyed by the lower-case address even when put() got upper-case digits. Were the two
        // spellings two devices to the table, its size would exceed the map's.
        devices[d.addr] = d;
    }
    return devices;
}

// The integer a device is expected to sort by. RSSI counts in hundredths, rounded to the nearest
// with halves away from zero, so -117.25 gives -11725; the address, which breaks ties, is left to
// the caller.
std::int64_t keyOf(const Device& d, DeviceSort sort) {
    switch (sort) {
    case DeviceSort::LastHeard: return d.lastHeard;
    case DeviceSort::Packets: return d.packets;
    case DeviceSort::Rssi: return std::llround(static_cast<double>(d.rssi) * 100.0);
    }
    return 0;
}

TEST(DeviceTable, PagesThroughCursorsListEveryMatchingDeviceOnceInOrder) {
    DeviceTable table;
    const auto devices = randomDevices(table, 3);
    // The model and the table must hold the same number of devices before any list is worth
    // comparing.
    ASSERT_EQ(table.size(), devices.size());
    struct Filter {
        std::string prefix;
        std::optional<std::string> network;
        std::optional<std::string> gateway;
    };
    // An empty prefix or an unset optional does not restrict. The last two filters match nothing,
    // since the gateways drawn end in 0, 1 or 2, so their first page must be empty and the last
    // one.
    const std::vector<Filter> filters{{},
                                      {"26", std::nullopt, std::nullopt},
                                      {"fc00a1", std::nullopt, std::nullopt},
                                      {"", "Orange", std::nullopt},
                                      {"", std::nullopt, "b827ebfffe000002"},
                                      {"26", "KPN", "b827ebfffe000001"},
                                      {"", "No Such Operator", std::nullopt},
                                      {"", std::nullopt, "b827ebfffe00000f"}};
    for (const DeviceSort sort : {DeviceSort::LastHeard, DeviceSort::Packets, DeviceSort::Rssi}) {
        for (const bool ascending : {false, true}) {
            for (const Filter& f : filters) {
                std::vector<std::tuple<std::int64_t, std::string>> expected;
                for (const auto& [addr, d] : devices) {
                    if (!addr.starts_with(f.prefix) || (f.network && d.network != *f.network) ||
                        (f.gateway && d.gateway != *f.gateway)) {
                        continue;
                    }
                    expected.emplace_back(keyOf(d, sort), addr);
                }
                // Ties in the key fall back to the address; as fixed-width lower-case hex, its
                // text order is its numeric order.
                std::sort(expected.begin(), expected.end());
                // Reversing the whole list turns the ties round too: a descending list is expected
                // to have descending addresses within one key.
                if (!ascending) std::reverse(expected.begin(), expected.end());
                std::vector<std::string> expectedAddrs;
                for (const auto& e : expected) expectedAddrs.push_back(std::get<1>(e));

                // Through the API's own steps: parameters, cursor text and back.
                web::DeviceListParams params;
                params.prefix = f.prefix;
                params.network = f.network;
                params.gateway = f.gateway;
                params.sort = sort;
                params.ascending = ascending;
                params.limit = 37;
                std::vector<std::string> listed;
                // The bound of 100 pages, 3700 devices, is far above the 900 drawn. It ends the
                // loop if a cursor fails to advance, and the comparison below then fails instead
                // of the test hanging.
                for (int page = 0; page < 100; ++page) {
                    const std::vector<DeviceTable::Position> got = table.list(web::deviceQuery(params));
                    // The query may return one device more than the limit of 37. The 38th is not
                    // shown; its presence only tells that another page follows.
                    ASSERT_LE(got.size(), 38u);
                    const std::size_t shown = std::min<std::size_t>(got.size(), 37);
                    for (std::size_t i = 0; i < shown; ++i) {
                        char addr[9];
                        std::snprintf(addr, sizeof addr, "%08x", got[i].addr);
                        listed.push_back(addr);
                    }
                    if (got.size() <= 37) break;
                    // The cursor names the last device shown, index 36, because the next page
                    // starts after it. Taking the extra device at index 37 would leave that one
                    // out of both pages.
                    web::DeviceCursor cursor{sort, web::cursorValueText(sort, got[36].key), got[36].addr};
                    params.cursor = web::parseCursor(web::cursorText(cursor), sort);
                }
                EXPECT_EQ(listed, expectedAddrs) << static_cast<int>(sort) << (ascending ? " asc " : " desc ")
                                                 << f.prefix << " " << f.network.value_or("-") << " "
                                                 << f.gateway.value_or("-");
            }
        }
    }
}

// A device may report any RSSI a float holds (devicelog keeps what the
// forwarder sent): every one gives a cursor that the API's parser takes
// back, and paging one device at a time lists each device once.
TEST(DeviceTable, PagesByRssiPassEveryValueAFloatHolds) {
    const float kInf = std::numeric_limits<float>::infinity();
    // The list crosses several borders: 21474836 in hundredths still fits a signed 32-bit integer
    // while 3e7 does not, 999999.99F is the same float as 1e6F, and -0.004 rounds to the same
    // hundredth as 0. Infinities and NaN have no hundredths at all, yet their devices must be
    // listed too.
    const std::vector<float> rssis{1e6F,     -1e6F,    999999.99F, 21474836.0F, -21474836.0F, 3e7F, -3e7F, 1e30F,
                                   -1e30F,   kInf,     -kInf,      std::numeric_limits<float>::quiet_NaN(),
                                   -120.5F,  0.0F,     -0.004F,    0.005F};
    DeviceTable table;
    std::set<std::string> expected;
    for (std::size_t i = 0; i < rssis.size(); ++i) {
        char addr[9];
        std::snprintf(addr, sizeof addr, "%08zx", 0x26000000 + i);
        ASSERT_TRUE(table.put(DeviceTable::Row{addr, "KPN", "b827ebfffe000001", kNow, 1, rssis[i], 0.0F}));
        expected.insert(addr);
    }
    for (const char* order : {"desc", "asc"}) {
        // With a limit of 1, a cursor has to be made and parsed between any two neighbouring
        // devices, so each key in the table but the last listed goes through its text form.
        std::map<std::string, std::string> query{{"sort", "rssi"}, {"order", order}, {"limit", "1"}};
        // Captures the query by reference, so the cursor stored at the end of one page is what
        // deviceListParams() reads for the next; on the first page the name is absent and gives
        // nullopt.
        const auto lookup = [&query](const char* name) -> std::optional<std::string> {
            const auto at = query.find(name);
            if (at == query.end()) return std::nullopt;
            return at->second;
        };
        std::vector<std::string> listed;
        // One round more than there are devices: a paging that repeats a device can then list 17
        // for 16 and fail the size check.
        for (std::size_t page = 0; page <= rssis.size(); ++page) {
            web::DeviceListParams params;
            ASSERT_NO_THROW(params = web::deviceListParams(lookup)) << order << " after " << listed.size()
                                                                    << " devices, cursor " << query["cursor"];
            const std::vector<DeviceTable::Position> got = table.list(web::deviceQuery(params));
            ASSERT_FALSE(got.empty());
            char addr[9];
            std::snprintf(addr, sizeof addr, "%08x", got[0].addr);
            listed.push_back(addr);
            if (got.size() == 1) break;
            query["cursor"] = web::cursorText({web::DeviceSort::Rssi, web::cursorValueText(web::DeviceSort::Rssi, got[0].key),
                                               got[0].addr});
        }
        EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected) << order;
        // The set above hides repeats, so the length is compared as well. The order among these
        // extreme values is not checked here.
        EXPECT_EQ(listed.size(), expected.size()) << order;
    }
}

// Addresses that differ only in their high bits (any sender picks its
// DevAddr) still spread over the table: the slot comes from the high bits of
// the product, so no probe chain grows with them. The low bits alone would
// put every one of these in the same slot.
TEST(DeviceTable, AddressesThatDifferInTheirHighBitsOnlyDoNotShareAProbeChain) {
    for (const int shift : {12, 16, 20}) {
        DeviceTable table;
        constexpr std::uint32_t kDevices = 4096;
        // 4096 values take 12 bits, so even shifted by 20 they fill the 32-bit address without
        // overflow and stay distinct. The numeric address is passed separately, which is why the
        // row's own text is empty.
        for (std::uint32_t i = 0; i < kDevices; ++i) table.put(i << shift, DeviceTable::Row{{}, "KPN", "g", kNow, 1, -90, 0});
        ASSERT_EQ(table.size(), kDevices);
        std::size_t longest = 0;
        std::size_t all = 0;
        for (std::uint32_t i = 0; i < kDevices; ++i) {
            const std::size_t probes = table.probes(i << shift);
            longest = std::max(longest, probes);
            all += probes;
        }
        EXPECT_LE(longest, 24u) << "addresses i << " << shift;
        // Allows two probes per lookup on average, 8192 in total; the check before it bounds the
        // worst single lookup.
        EXPECT_LE(all, 2 * kDevices) << "addresses i << " << shift;
    }
}

// A read of devicelog into the table as it stands: the devices put after
// mark() stay (changed or new), the others go at sweep(), and every device
// kept is found at its address again.
TEST(DeviceTable, ASweepRemovesTheDevicesNotPutSinceTheMark) {
    DeviceTable table;
    const auto row = [](std::int64_t packets) { return DeviceTable::Row{{}, "KPN", "g", kNow, packets, -90, 0}; };
    for (std::uint32_t i = 0; i < 1000; ++i) table.put(0x26000000 + i, row(1));
    // Room is made while 1000 devices are already held, so the rows put before it must still be
    // found at their addresses afterwards.
    table.reserve(5000);
    table.mark();
    for (std::uint32_t i = 0; i < 1000; i += 5) table.put(0x26000000 + i, row(2));  // 200 read again
    for (std::uint32_t i = 0; i < 50; ++i) table.put(0x27000000 + i, row(3));      // 50 new
    // Of the 1000 old devices 200 were put again, so 800 go; with the 50 new ones 250 remain.
    EXPECT_EQ(table.sweep(), 800u);
    ASSERT_EQ(table.size(), 250u);
    DeviceTable::Query all;
    all.sort = web::DeviceSort::Packets;
    all.count = 10000;
    std::map<std::uint32_t, std::int64_t> listed;
    // Sorted by packets, the key is the packet count, which tells the rows apart: 2 for one read
    // again, 3 for a new one, 1 for a row that should have gone or been replaced.
    for (const auto& p : table.list(all)) listed[p.addr] = p.key;
    ASSERT_EQ(listed.size(), 250u);
    for (std::uint32_t i = 0; i < 1000; i += 5) EXPECT_EQ(listed[0x26000000 + i], 2) << i;
    for (std::uint32_t i = 0; i < 50; ++i) EXPECT_EQ(listed[0x27000000 + i], 3) << i;
    // Found where they are: putting them again adds none.
    for (const auto& [addr, packets] : listed) table.put(addr, row(packets));
    EXPECT_EQ(table.size(), 250u);
    // Without a mark, or after unmark(), a sweep removes nothing.
    EXPECT_EQ(table.sweep(), 0u);
    // Nothing is put between these two calls, so if the mark still held, the sweep would take all
    // 250 devices.
    table.mark();
    table.unmark();
    EXPECT_EQ(table.sweep(), 0u);
    EXPECT_EQ(table.size(), 250u);
}

TEST(DeviceTable, OverviewAndOperatorsEqualAPlainComputation) {
    DeviceTable table;
    const auto devices = randomDevices(table, 5);
    DeviceTable::Overview expected;
    struct Sums {
        std::int64_t devices = 0;
        std::int64_t packets = 0;
        double rssi = 0;
        double snr = 0;
        LocalSeconds last = 0;
    };
    std::map<std::string, Sums> byOperator;
    for (const auto& [addr, d] : devices) {
        ++expected.devices;
        // The comparison adds 0 or 1, and the limit belongs to the window: a device heard exactly
        // 3600 s ago counts as active in the hour.
        expected.activeHour += d.lastHeard >= kNow - 3600;
        expected.activeDay += d.lastHeard >= kNow - 86400;
        expected.activeWeek += d.lastHeard >= kNow - 7 * 86400;
        Sums& s = byOperator[d.network];
        ++s.devices;
        s.packets += d.packets;
        s.rssi += d.rssi;
        s.snr += d.snr;
        s.last = std::max(s.last, d.lastHeard);
    }
    const DeviceTable::Overview o = table.overview(kNow);
    EXPECT_EQ(o.devices, expected.devices);
    EXPECT_EQ(o.activeHour, expected.activeHour);
    EXPECT_EQ(o.activeDay, expected.activeDay);
    EXPECT_EQ(o.activeWeek, expected.activeWeek);
    EXPECT_EQ(o.operators, static_cast<std::int64_t>(byOperator.size()));
    // These two make sure the random rows exercise the windows: some device is inside the hour and
    // some device is older than a week.
    EXPECT_GT(o.activeHour, 0);
    EXPECT_LT(o.activeWeek, o.devices);

    const auto operators = table.operators();
    ASSERT_EQ(operators.size(), byOperator.size());
    for (std::size_t i = 0; i < operators.size(); ++i) {
        const auto& op = operators[i];
        const Sums& s = byOperator.at(op.network);
        EXPECT_EQ(op.devices, s.devices) << op.network;
        EXPECT_EQ(op.packets, s.packets) << op.network;
        // The means are expected rounded to hundredths, so -117.256 would read -117.26; the model
        // rounds its own in the same way before comparing.
        EXPECT_DOUBLE_EQ(op.rssiMean, std::round(s.rssi / static_cast<double>(s.devices) * 100) / 100);
        EXPECT_DOUBLE_EQ(op.snrMean, std::round(s.snr / static_cast<double>(s.devices) * 100) / 100);
        EXPECT_EQ(op.lastHeard, s.last);
        if (i > 0) {
            // Operators come with the most devices first; the order of two with equal counts is
            // left open.
            EXPECT_GE(operators[i - 1].devices, op.devices);
        }
    }
}

TEST(DeviceTable, RefusesAddressesThatAreNotEightHexDigits) {
    DeviceTable table;
    // Several of these are eight characters long, so a length check alone would accept them. The
    // signed ones would also pass a parser such as strtoul.
    for (const char* addr : {"", "2600000", "260000000", "2600000g", "-2600000", "+2600000", "2600 000"}) {
        EXPECT_FALSE(table.put(DeviceTable::Row{addr, "x", "g", 0, 1, 0, 0})) << addr;
    }
    EXPECT_EQ(table.size(), 0u);
}

TEST(DeviceTable, TimesAndCursorValuesGoBothWays) {
    // 2024 has a leap day and 2100 has none, so a missing century rule would put the last date one
    // day off.
    for (const char* text : {"1970-01-01 00:00:00", "2026-12-17 23:59:59", "2024-02-29 12:00:00", "2100-03-01 00:00:01"}) {
        const auto seconds = web::localSecondsOf(text);
        ASSERT_TRUE(seconds) << text;
        EXPECT_EQ(web::datetimeText(*seconds), text);
    }
    EXPECT_EQ(web::localSecondsOf("1970-01-02 00:00:00"), 86400);
    for (const char* bad : {"", "2026-12-17", "2026-13-01 00:00:00", "2026-12-17T10:00:00", "2026-12-17 24:00:00",
                            "2026-1a-17 10:00:00", "+026-12-17 10:00:00"}) {
        EXPECT_FALSE(web::localSecondsOf(bad)) << bad;
    }
    // RSSI text keeps two decimals and its sign: -50 must give -0.50, although -50 / 100 in
    // integers is 0 and would lose the minus.
    const std::vector<std::tuple<DeviceSort, std::int64_t, std::string>> cases{
        {DeviceSort::LastHeard, kNow, "20261217120000"},
        {DeviceSort::Packets, 0, "0"},
        {DeviceSort::Packets, 2147483647, "2147483647"},
        {DeviceSort::Rssi, -11725, "-117.25"},
        {DeviceSort::Rssi, -50, "-0.50"},
        {DeviceSort::Rssi, 5, "0.05"},
    };
    for (const auto& [sort, key, text] : cases) {
        EXPECT_EQ(web::cursorValueText(sort, key), text);
        EXPECT_EQ(web::cursorKey(sort, text), key) << text;
    }
    // Parsing is wider than printing: one decimal is read as tenths, so -117.5 gives -11750. A
    // month of 13 or a missing digit before the point gives no key.
    EXPECT_EQ(web::cursorKey(DeviceSort::Rssi, "-117.5"), -11750);
    EXPECT_FALSE(web::cursorKey(DeviceSort::LastHeard, "20261317120000"));
    EXPECT_FALSE(web::cursorKey(DeviceSort::Rssi, "-.5"));
}

}  // namespace
