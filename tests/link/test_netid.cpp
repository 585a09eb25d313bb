// Operator lookup of a device address: the table's contents and layout, and
// the search over it at every range boundary.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <string_view>

#include "link/netid.h"
#include "store/schema.h"

namespace {

std::string hex8(std::uint32_t address) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", address);
    return text;
}

std::size_t countLabel(std::string_view label) {
    std::size_t count = 0;
    for (const NetIdRange& range : netIdRanges()) count += range.label == label ? 1U : 0U;
    return count;
}

TEST(NetIdTable, HoldsTheRegisteredCountsOfRangesAndLabels) {
    std::set<std::string_view> distinct;
    std::size_t longest = 0;
    for (const NetIdRange& range : netIdRanges()) {
        distinct.insert(range.label);
        longest = std::max(longest, range.label.size());
        for (const char c : range.label) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F && c != '"') << "label " << range.label;
        }
    }
    EXPECT_EQ(netIdRanges().size(), 267U);
    EXPECT_EQ(distinct.size(), 143U);
    EXPECT_EQ(countLabel("unassigned"), 86U);
    EXPECT_EQ(countLabel("RESERVED"), 3U);
    EXPECT_EQ(countLabel("Private/experimental nodes"), 2U);
    EXPECT_EQ(longest, 74U);
    // Every label fits the history's name column.
    EXPECT_LE(longest, kNameColumnChars);
}

// Each NetID type is a run of equally sized blocks at a fixed stride. A table
// with a block misplaced, a wrong size or an entry too many or too few fails here.
TEST(NetIdTable, GroupsFollowTheDevAddrLayoutOfTheirNetIdType) {
    struct Group {
        const char* name;
        std::uint32_t firstStart;
        std::uint32_t stride;
        std::uint32_t blockSize;
        std::size_t entries;
    };
    const Group groups[] = {
        {"type 0", 0x00000000, 0x02000000, 0x02000000, 64},
        {"type 3", 0xE0020000, 0x00020000, 0x00020000, 55},
        {"type 6", 0xFC000000, 0x00000400, 0x00000400, 120},
        // NwkID = low 17 bits of NetIDs 0xE00000, 0xE00010, ...: one block of 128 every 0x800.
        {"type 7", 0xFE000000, 0x00000800, 0x00000080, 28},
    };
    const auto ranges = netIdRanges();
    std::size_t index = 0;
    for (const Group& group : groups) {
        SCOPED_TRACE(group.name);
        for (std::size_t n = 0; n < group.entries; ++n, ++index) {
            ASSERT_LT(index, ranges.size());
            const std::uint32_t start = group.firstStart + static_cast<std::uint32_t>(n) * group.stride;
            EXPECT_EQ(ranges[index].first, start) << "entry " << n;
            EXPECT_EQ(ranges[index].last, start + group.blockSize - 1) << "entry " << n;
        }
    }
    EXPECT_EQ(index, ranges.size());
}

// Both ends of every range give its label; the addresses just outside a range
// give the neighbour's label or "unassigned".
TEST(NetIdLookup, FindsEveryRangeAtBothEndsAndNothingBetweenThem) {
    const auto ranges = netIdRanges();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const NetIdRange& range = ranges[i];
        EXPECT_EQ(getNetId(hex8(range.first)), range.label) << hex8(range.first);
        EXPECT_EQ(getNetId(hex8(range.last)), range.label) << hex8(range.last);
        const bool adjoinsNext = i + 1 < ranges.size() && ranges[i + 1].first == range.last + 1;
        if (!adjoinsNext && range.last != 0xFFFFFFFF) {
            EXPECT_EQ(getNetId(hex8(range.last + 1)), "unassigned") << hex8(range.last + 1);
        }
        const bool adjoinsPrevious = i > 0 && ranges[i - 1].last + 1 == range.first;
        if (!adjoinsPrevious && range.first != 0) {
            EXPECT_EQ(getNetId(hex8(range.first - 1)), "unassigned") << hex8(range.first - 1);
        }
    }
}

TEST(NetIdLookup, NamesTheOperatorOfKnownAddresses) {
    struct Case {
        const char* devaddr;
        const char* label;
    };
    const Case cases[] = {
        // Type 0: first and last address, NwkIDs that share a label, case of the hex digits.
        {"00000000", "Private/experimental nodes"},
        {"01ffffff", "Private/experimental nodes"},
        {"02000000", "Private/experimental nodes"},
        {"04000000", "Actility"},
        {"26011234", "The Things Network"},
        {"260B1234", "The Things Network"},
        {"260b1234", "The Things Network"},
        {"7fffffff", "Birdz"},
        // Hole: types 1 and 2, and NwkID 0 of type 3.
        {"80000000", "unassigned"},
        {"dfffffff", "unassigned"},
        {"e0000000", "unassigned"},
        {"e001ffff", "unassigned"},
        // Type 3.
        {"e0020000", "Digita"},
        {"e06fffff", "Vorboss Limited"},
        {"e0700000", "unassigned"},
        {"fbffffff", "unassigned"},
        // Near-duplicate labels stay distinct.
        {"70000000", "Charter Communicaton"},
        {"e0500000", "Charter Communication"},
        {"12000000", "SENET"},
        {"e0200000", "Senet"},
        {"2a000000", "Cisco Systems"},
        {"e02c0000", "Cisco"},
        {"7c000000", "Unidata S.P.A."},
        {"e0100000", "Unidata"},
        {"fc016000", "The Things Network Foundation"},
        {"44000000", "Comcast"},
        {"e0380000", "MachineQ/Comcast"},
        // Type 6.
        {"fc000000", "RESERVED"},
        {"fc0003ff", "RESERVED"},
        {"fc000400", "unassigned"},
        {"fc01b000", "Institute Digital Engineering at Technical University Wurzburg-Schweinfurt"},
        {"fc01dfff", "Chirp Wireless"},
        {"fc01e000", "unassigned"},
        {"fdffffff", "unassigned"},
        // Type 7: 128 addresses every 0x800, unassigned in between.
        {"fe000000", "RESERVED"},
        {"fe00007f", "RESERVED"},
        {"fe000080", "unassigned"},
        {"fe0000ff", "unassigned"},
        {"fe000100", "unassigned"},
        {"fe000800", "RESERVED"},
        {"fe000880", "unassigned"},
        {"fe001000", "Techtenna b.v."},
        {"fe00107f", "Techtenna b.v."},
        {"fe001080", "unassigned"},
        {"fe001800", "LNX Solutions"},
        {"fe002000", "Cometa Sas"},
        {"fe000d80", "unassigned"},
        {"fe000dff", "unassigned"},
        {"fe009000", "Actility"},
        {"fe00d800", "Actility"},
        {"fe00d87f", "Actility"},
        {"fe00d880", "unassigned"},
        {"fe00e000", "unassigned"},
        {"ffffffff", "unassigned"},
        // Text that does not convert is address 0; a value over 32 bits is all ones.
        {"", "Private/experimental nodes"},
        {"zz", "Private/experimental nodes"},
        {"100000000", "unassigned"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getNetId(c.devaddr), c.label) << "devaddr '" << c.devaddr << "'";
    }
}

}  // namespace
