// Tests of the datr/codr parsing and of the time on air against published figures.
#include "link/airtime.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using airtime::airtimeSeconds;
using airtime::CodingRate;
using airtime::DataRate;
using airtime::Modulation;
using airtime::parseCodr;
using airtime::parseDatr;

// Sources of the published figures (PHYPayload sizes, 8 preamble symbols,
// explicit header, CRC on, 4/5 unless a row says otherwise):
//  [TTS]   The Things Stack, pkg/toa/toa_test.go
//          (github.com/TheThingsNetwork/lorawan-stack), 10-byte frames.
//  [AVB]   TTN airtime calculator (avbentem.github.io/airtime-calculator),
//          src/lora/Airtime.test.ts of github.com/avbentem/airtime-calculator.
//  [SHEET] "LoRa airtime" spreadsheet from AN1200.13,
//          docs.google.com/spreadsheets/d/1eL1nHxMidIcIdDE_l-DoY3kmE2e8b0YpOBW64WnYxj8,
//          24-byte application payload + 13 bytes of header = 37 bytes,
//          low data rate optimisation "auto" (SF11/SF12 at 125 kHz).
//  [SHEET2] docs.google.com/spreadsheets/d/1voGAtQAjC1qBmaVuP1ApNKs1ekgUjavHuVQIXyYSvNc,
//          SF9, 13 bytes.
//  [TTNC]  The Things Network airtime calculator, SF12BW125 51 bytes
//          (loratools.nl/#/airtime gives the same, 2465 ms truncated).
//  [TANU]  github.com/tanupoo/lorawan_toa, test.py.
//  [BROC]  github.com/brocaar/lorawan, airtime/airtime_test.go.
struct AirtimeCase {
    std::string_view datr;
    std::string_view codr;
    std::size_t size;
    double ms;
    const char* source;
};

void expectAirtime(const AirtimeCase& c, double tolerance_ms) {
    SCOPED_TRACE(std::string(c.datr) + " " + std::string(c.codr) + " " +
                 std::to_string(c.size) + " bytes [" + c.source + "]");
    const auto seconds = airtimeSeconds(c.size, c.datr, c.codr);
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds * 1000.0, c.ms, tolerance_ms);
}

TEST(Airtime, LoRaMatchesPublishedFigures) {
    const std::vector<AirtimeCase> cases = {
        {"SF7BW125", "4/5", 10, 41.216, "TTS"},
        {"SF8BW125", "4/5", 10, 72.192, "TTS"},
        {"SF9BW125", "4/5", 10, 144.384, "TTS"},
        {"SF10BW125", "4/5", 10, 288.768, "TTS"},
        {"SF11BW125", "4/5", 10, 577.536, "TTS, low data rate optimisation on"},
        {"SF12BW125", "4/5", 10, 991.232, "TTS, low data rate optimisation on"},
        {"SF7BW250", "4/5", 10, 20.608, "TTS"},
        {"SF7BW500", "4/5", 10, 10.304, "TTS"},
        {"SF7BW125", "4/6", 10, 45.312, "TTS"},
        {"SF7BW125", "4/7", 10, 49.408, "TTS"},
        {"SF7BW125", "4/8", 10, 53.504, "TTS"},
        // The ceiling steps between 15 and 16 bytes at SF7.
        {"SF7BW125", "4/5", 13, 46.336, "TTS, TTNC"},
        {"SF7BW125", "4/5", 15, 46.336, "TTS"},
        {"SF7BW125", "4/5", 16, 51.456, "TTS"},
        {"SF7BW125", "4/5", 19, 51.456, "TTS"},
        {"SF7BW125", "4/5", 25, 61.696, "AVB"},
        {"SF7BW125", "4/8", 25, 86.272, "AVB"},
        {"SF7BW250", "4/5", 14, 23.168, "AVB"},
        {"SF7BW250", "4/5", 25, 30.848, "AVB"},
        {"SF7BW250", "4/8", 16, 34.944, "AVB"},
        {"SF8BW125", "4/5", 14, 82.432, "AVB"},
        {"SF8BW125", "4/5", 15, 92.672, "AVB"},
        {"SF8BW125", "4/5", 25, 113.152, "AVB"},
        {"SF11BW125", "4/5", 14, 659.456, "AVB"},
        {"SF11BW125", "4/5", 25, 823.296, "AVB"},
        {"SF7BW125", "4/5", 37, 82.176, "SHEET"},
        {"SF8BW125", "4/5", 37, 143.872, "SHEET"},
        {"SF9BW125", "4/5", 37, 267.264, "SHEET"},
        {"SF10BW125", "4/5", 37, 493.568, "SHEET"},
        {"SF11BW125", "4/5", 37, 1069.056, "SHEET"},
        {"SF12BW125", "4/5", 37, 1974.272, "SHEET"},
        {"SF9BW125", "4/5", 13, 164.864, "SHEET2"},
        {"SF12BW125", "4/5", 51, 2465.792, "TTNC"},
        {"SF7BW500", "4/5", 255, 99.904, "TANU"},
    };
    for (const auto& c : cases) expectAirtime(c, 0.1);
}

// With the same low data rate optimisation setting, a frame has the same
// number of symbols at every bandwidth and its time scales exactly with
// 1/BW; these rows carry a published figure to a bandwidth no source lists.
TEST(Airtime, LoRaMatchesPublishedFiguresScaledToOtherBandwidths) {
    const std::vector<AirtimeCase> cases = {
        {"SF8BW500", "4/5", 10, 72.192 / 4, "TTS SF8BW125"},
        // 16.384 ms per symbol at 250 kHz, but the optimisation is LoRaWAN's
        // at 125 kHz only: 65.25 symbols (8 + 9 * 5 + 12.25), as TTS counts them.
        {"SF12BW250", "4/5", 51, 65.25 * 16.384, "TTS rule, SF12BW125 symbols without optimisation"},
        // 8.192 ms per symbol at 500 kHz: optimisation off, the figures of a
        // 125 kHz frame computed with it forced off.
        {"SF12BW500", "4/5", 64, 2465.792 / 4, "TANU SF12BW125 without optimisation"},
        {"SF12BW500", "4/5", 13, 1155.072 / 4, "BROC SF12BW125 without optimisation"},
        // The SX128x applies the optimisation at SF11 and SF12 whatever the
        // bandwidth, and without long interleaving counts symbols as above.
        {"SF7BW812", "4/5", 10, 41.216 * 125000 / 812500, "TTS SF7BW125"},
        {"SF12BW812", "4/5", 51, 2465.792 * 125000 / 812500, "TTNC SF12BW125"},
    };
    for (const auto& c : cases) expectAirtime(c, 0.001);
}

// Long interleaving on 2.4 GHz, from The Things Stack's
// pkg/toa/toa_2400.tti_test.go (lorawan-stack commit ac5092a8), computed there
// with the SX1280 datasheet 7.4.4 long interleaving formula, the bandwidths
// taken as 203000, 406000, 812000 and 1625000 Hz and, but for one figure, the
// CRC off. The formula sees the payload and its CRC only as a count of bits,
// so the CRC-less frame of N bytes is the CRC-carrying frame of N - 2 bytes
// (for N - 2 >= 2, past the header block's share of the payload bits); the
// time is rescaled to the radio's true bandwidth. Symbols last 20 to 630 µs
// here, so the tolerance is 1 µs.
struct Lora2g4Case {
    std::string_view datr;
    std::string_view codr;
    std::size_t size_without_crc;  // as published
    bool published_with_crc;
    double published_ns;
    double published_bw_hz;
};

TEST(Airtime, LongInterleavingMatchesPublishedFigures) {
    const std::vector<Lora2g4Case> cases = {
        {"SF7BW812", "4/5LI", 10, true, 6029600, 812000},
        {"SF5BW812", "4/5LI", 10, false, 1665000, 812000},
        {"SF6BW812", "4/5LI", 10, false, 3093600, 812000},
        {"SF7BW812", "4/5LI", 10, false, 5556700, 812000},
        {"SF8BW812", "4/5LI", 10, false, 10482800, 812000},
        {"SF9BW812", "4/5LI", 10, false, 19073900, 812000},
        {"SF10BW812", "4/5LI", 10, false, 36886700, 812000},
        {"SF11BW812", "4/5LI", 10, false, 73773400, 812000},
        {"SF12BW812", "4/5LI", 10, false, 142502500, 812000},
        {"SF12BW812", "4/5LI", 20, false, 192945800, 812000},
        {"SF12BW812", "4/5LI", 50, false, 344275900, 812000},
        {"SF12BW812", "4/5LI", 100, false, 596492600, 812000},
        {"SF12BW812", "4/5LI", 230, false, 1252256200, 812000},
        {"SF7BW203", "4/5LI", 10, false, 22226600, 203000},
        {"SF7BW406", "4/5LI", 10, false, 11113300, 406000},
        {"SF7BW1625", "4/5LI", 10, false, 2776600, 1625000},
        {"SF7BW812", "4/6LI", 10, false, 6029600, 812000},
        {"SF7BW812", "4/8LI", 10, false, 6817700, 812000},
        {"SF7BW812", "4/7LI", 10, false, 6817700, 812000},  // second name of 4/8LI
    };
    for (const auto& c : cases) {
        const std::size_t size = c.published_with_crc ? c.size_without_crc : c.size_without_crc - 2;
        SCOPED_TRACE(std::string(c.datr) + " " + std::string(c.codr) + " " + std::to_string(size) +
                     " bytes");
        const DataRate rate = parseDatr(c.datr);
        const double expected_ms = c.published_ns / 1e6 * c.published_bw_hz / rate.bandwidth_hz;
        const auto seconds = airtimeSeconds(size, c.datr, c.codr);
        ASSERT_TRUE(seconds.has_value());
        EXPECT_NEAR(*seconds * 1000.0, expected_ms, 0.001);
    }
}

TEST(Airtime, FskCountsPreambleSyncLengthAndCrcBytes) {
    // [TTS] TestFSK: 200 bytes at 50 kbit/s, 33.760 ms.
    const auto seconds = airtimeSeconds(200, "50000", "OFF");
    ASSERT_TRUE(seconds.has_value());
    EXPECT_NEAR(*seconds * 1000.0, 33.760, 0.1);
    // An FSK frame has no LoRa coding rate; whatever the forwarder put there
    // does not matter.
    EXPECT_EQ(airtimeSeconds(200, "50000", ""), seconds);
}

TEST(Airtime, NoFigureWithoutAKnownRateCodingRateAndSize) {
    struct Case {
        std::size_t size;
        std::string_view datr;
        std::string_view codr;
    };
    const std::vector<Case> cases = {
        {20, "M0CW137", "2/3"},       // LR-FHSS
        {20, "", "4/5"},              // no datr
        {20, "SF7BW125 ", "4/5"},     // damaged datr
        {20, "SF7BW125", "OFF"},      // LoRa with no coding rate
        {20, "SF7BW125", ""},
        {20, "SF7BW125", "4/5LI"},    // long interleaving below 1 GHz
        {256, "SF7BW125", "4/5"},     // larger than the length byte allows
        {256, "50000", "OFF"},
        {static_cast<std::size_t>(-1), "SF12BW125", "4/5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " '" + std::string(c.datr) + "' '" +
                     std::string(c.codr) + "'");
        EXPECT_EQ(airtimeSeconds(c.size, c.datr, c.codr), std::nullopt);
    }
    EXPECT_TRUE(airtimeSeconds(255, "SF12BW125", "4/8").has_value());
    EXPECT_TRUE(airtimeSeconds(0, "SF12BW125", "4/5").has_value());
}

TEST(Airtime, StructOverloadRejectsRatesTheParserCannotProduce) {
    // A rate assembled by hand, not by parseDatr, must not divide by zero or
    // shift by a negative count.
    DataRate rate;
    rate.modulation = Modulation::LoRa;
    rate.spreading_factor = 40;
    rate.bandwidth_hz = 125000;
    EXPECT_EQ(airtimeSeconds(20, rate, CodingRate{}), std::nullopt);
    rate.spreading_factor = 7;
    rate.bandwidth_hz = 0;
    EXPECT_EQ(airtimeSeconds(20, rate, CodingRate{}), std::nullopt);
    rate.bandwidth_hz = 125000;
    EXPECT_EQ(airtimeSeconds(20, rate, CodingRate{3, false}), std::nullopt);
    DataRate fsk;
    fsk.modulation = Modulation::FSK;
    EXPECT_EQ(airtimeSeconds(20, fsk, std::nullopt), std::nullopt);
}

DataRate lora(int sf, std::uint32_t hz, const char* label) {
    DataRate rate;
    rate.modulation = Modulation::LoRa;
    rate.spreading_factor = sf;
    rate.bandwidth_hz = hz;
    rate.label = label;
    return rate;
}

DataRate fsk(std::uint32_t bit_rate, const char* label) {
    DataRate rate;
    rate.modulation = Modulation::FSK;
    rate.bit_rate = bit_rate;
    rate.label = label;
    return rate;
}

TEST(ParseDatr, ReadsLoRaAndFskRates) {
    struct Case {
        std::string_view text;
        DataRate expected;
    };
    const std::vector<Case> cases = {
        {"SF7BW125", lora(7, 125000, "SF7BW125")},
        {"SF12BW125", lora(12, 125000, "SF12BW125")},
        {"SF7BW250", lora(7, 250000, "SF7BW250")},
        {"SF8BW500", lora(8, 500000, "SF8BW500")},
        {"SF5BW125", lora(5, 125000, "SF5BW125")},
        {"SF12BW812", lora(12, 812500, "SF12BW812")},
        {"SF9BW203", lora(9, 203125, "SF9BW203")},
        {"SF10BW406", lora(10, 406250, "SF10BW406")},
        {"SF6BW1625", lora(6, 1625000, "SF6BW1625")},
        {"50000", fsk(50000, "FSK50000")},
        {"500", fsk(500, "FSK500")},
        {"300000", fsk(300000, "FSK300000")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parseDatr(c.text), c.expected);
    }
}

TEST(ParseDatr, AnythingElseIsUnknown) {
    const std::vector<std::string_view> cases = {
        "",
        "SF",
        "SF7",
        "SF7BW",
        "SFBW125",
        "BW125",
        "SF99BW125",
        "SF4BW125",
        "SF13BW125",
        "SF123BW125",
        "SF07BW125",
        "SF7BW0125",
        "SF7BW12",
        "SF7BW1250",
        "SF7BW800",    // 2.4 GHz forwarders accept it in txpk, never write it in rxpk
        "SF7BW125.0",
        "sf7bw125",    // forwarders write upper case; "SF7BW125" is the aggregate key
        "SF7bw125",
        "SF7BW125 ",
        " SF7BW125",
        "SF7 BW125",
        std::string_view("SF7BW125\0", 9),
        "M0CW137",     // LR-FHSS
        "M0CW1523",
        "0",
        "4",
        "499",
        "050000",
        "-50000",
        "+50000",
        "50000.0",
        "5e4",
        "50000 ",
        "300001",
        "4294967296",
        "99999999999999999999999999",
        "FSK50000",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE("'" + std::string(text) + "'");
        EXPECT_EQ(parseDatr(text), DataRate{});
    }
}

TEST(ParseCodr, ReadsLoRaCodingRates) {
    struct Case {
        std::string_view text;
        CodingRate expected;
    };
    const std::vector<Case> cases = {
        {"4/5", {5, false}},   {"4/6", {6, false}},   {"4/7", {7, false}},
        {"4/8", {8, false}},   {"4/5LI", {5, true}},  {"4/6LI", {6, true}},
        {"4/8LI", {8, true}},  {"4/7LI", {8, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(parseCodr(c.text), c.expected);
    }
}

TEST(ParseCodr, AnythingElseIsNone) {
    const std::vector<std::string_view> cases = {
        "", "OFF", "4", "4/", "4/4", "4/9", "4/10", "5/4", "1/3", "2/3", "4/5 ",
        " 4/5", "4-5", "4/5li", "4/5L", "4/5LIX", "4/5XX", std::string_view("4/5\0", 4),
    };
    for (const auto& text : cases) {
        SCOPED_TRACE("'" + std::string(text) + "'");
        EXPECT_EQ(parseCodr(text), std::nullopt);
    }
}

}  // namespace
