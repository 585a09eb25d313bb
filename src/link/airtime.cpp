// Parsing of forwarder data rate and coding rate texts, and the time on air
// of LoRa and FSK frames computed from them.
#include "link/airtime.h"

#include <array>

namespace airtime {
namespace {

// A plain decimal integer, no sign, no leading zero, at most `max`.
std::optional<std::uint32_t> parseDecimal(std::string_view text, std::uint32_t max) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    if (text.size() > 1 && text.front() == '0') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10U + static_cast<std::uint32_t>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

struct LoRaBandwidth {
    std::string_view text;  // as the forwarder writes it after "BW"
    std::uint32_t hz;
    bool band_2g4;
};

// The 2.4 GHz bandwidths are written rounded down to whole kHz; the radio's
// real ones are 1625 kHz / 2^n.
constexpr std::array<LoRaBandwidth, 7> kBandwidths{{
    {"125", 125000, false},
    {"250", 250000, false},
    {"500", 500000, false},
    {"203", 203125, true},
    {"406", 406250, true},
    {"812", 812500, true},
    {"1625", 1625000, true},
}};

const LoRaBandwidth* findBandwidth(std::uint32_t hz) {
    for (const auto& bw : kBandwidths) {
        if (bw.hz == hz) return &bw;
    }
    return nullptr;
}

// The span of the FSK modems of LoRa radios (SX126x from 600 bit/s, SX127x up
// to 300 kbit/s); a value outside it is damaged, not a bit rate.
constexpr std::uint32_t kMinFskBitRate = 500;
constexpr std::uint32_t kMaxFskBitRate = 300000;

DataRate parseLoRa(std::string_view text) {
    // text starts with "SF"
    std::string_view rest = text.substr(2);
    std::size_t digits = 0;
    while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
        ++digits;
    }
    const auto sf = parseDecimal(rest.substr(0, digits), 12);
    if (!sf || *sf < 5) return {};
    rest = rest.substr(digits);
    if (rest.substr(0, 2) != "BW") return {};
    rest = rest.substr(2);
    for (const auto& bw : kBandwidths) {
        if (rest == bw.text) {
            DataRate rate;
            rate.modulation = Modulation::LoRa;
            rate.spreading_factor = static_cast<int>(*sf);
            rate.bandwidth_hz = bw.hz;
            rate.label = std::string(text);
            return rate;
        }
    }
    return {};
}

// Symbols of a LoRa frame in quarter symbols (the sync word takes 4.25 or 6.25),
// per Semtech's SX126x and SX128x drivers; for SF7..SF12 without long
// interleaving this is exactly AN1200.13's
//   8 + max(ceil((8PL - 4SF + 28 + 16 - 20IH) / (4(SF - 2DE))) (CR + 4), 0).
std::int64_t loraQuarterSymbols(std::int64_t size, std::int64_t sf, bool low_dr_optimize,
                                const CodingRate& coding) {
    const std::int64_t payload_bits = 8 * size;
    const std::int64_t bits = payload_bits + 16;  // payload CRC
    const std::int64_t bits_per_symbol = sf - (low_dr_optimize ? 2 : 0);
    std::int64_t payload_symbols = 8;  // the header block, always at CR 4/8
    if (coding.long_interleaving) {
        // SX1280 datasheet 7.4.4: the header block carries some payload bits.
        std::int64_t header_space = ((sf - (sf < 7 ? 5 : 7)) / 2) * 8;
        if (bits > header_space && payload_bits < header_space) header_space = payload_bits;
        const std::int64_t remaining = bits > header_space ? bits - header_space : 0;
        const std::int64_t numerator = remaining * coding.denominator;
        const std::int64_t denominator = 4 * bits_per_symbol;
        payload_symbols += (numerator + denominator - 1) / denominator;
    } else {
        std::int64_t numerator = bits - 4 * sf + 20;  // 20: explicit header
        if (sf >= 7) numerator += 8;
        if (numerator < 0) numerator = 0;
        const std::int64_t denominator = 4 * bits_per_symbol;
        payload_symbols += ((numerator + denominator - 1) / denominator) * coding.denominator;
    }
    const std::int64_t preamble_quarters = 4 * (8 + 4 + (sf <= 6 ? 2 : 0)) + 1;
    return preamble_quarters + 4 * payload_symbols;
}

}  // namespace

DataRate parseDatr(std::string_view text) {
    if (text.substr(0, 2) == "SF") return parseLoRa(text);
    if (const auto bit_rate = parseDecimal(text, kMaxFskBitRate); bit_rate && *bit_rate >= kMinFskBitRate) {
        DataRate rate;
        rate.modulation = Modulation::FSK;
        rate.bit_rate = *bit_rate;
        rate.label = "FSK" + std::string(text);
        return rate;
    }
    return {};
}

std::optional<CodingRate> parseCodr(std::string_view text) {
    if (text.size() != 3 && text.size() != 5) return std::nullopt;
    if (text[0] != '4' || text[1] != '/' || text[2] < '5' || text[2] > '8') return std::nullopt;
    CodingRate coding;
    coding.denominator = text[2] - '0';
    if (text.size() == 5) {
        if (text.substr(3) != "LI") return std::nullopt;
        coding.long_interleaving = true;
        // The SX128x has no 4/7 with long interleaving: its 4/8LI is named
        // "LI_4_7" in the gateway HAL, hence the second name.
        if (coding.denominator == 7) coding.denominator = 8;
    }
    return coding;
}

std::optional<double> airtimeSeconds(std::size_t size_bytes, const DataRate& rate,
                                     const std::optional<CodingRate>& coding) {
    if (size_bytes > 255) return std::nullopt;
    const auto size = static_cast<std::int64_t>(size_bytes);
    switch (rate.modulation) {
        case Modulation::FSK: {
            if (rate.bit_rate == 0) return std::nullopt;
            const std::int64_t bits = (5 + 3 + 1 + size + 2) * 8;
            return static_cast<double>(bits) / static_cast<double>(rate.bit_rate);
        }
        case Modulation::LoRa: {
            const LoRaBandwidth* bw = findBandwidth(rate.bandwidth_hz);
            if (bw == nullptr || !coding) return std::nullopt;
            if (rate.spreading_factor < 5 || rate.spreading_factor > 12) return std::nullopt;
            if (coding->denominator < 5 || coding->denominator > 8) return std::nullopt;
            if (coding->long_interleaving && !bw->band_2g4) return std::nullopt;
            const std::int64_t sf = rate.spreading_factor;
            const std::int64_t chips = std::int64_t{1} << sf;  // chips per symbol
            // On for SF11 and SF12 at 125 kHz, as LoRaWAN regional parameters
            // and network servers have devices use it (and as the SX128x
            // computes it on 2.4 GHz); a radio would also turn it on for SF12
            // at 250 kHz (its symbol lasts 16.4 ms), which no LoRaWAN region
            // uses.
            const bool low_dr_optimize = sf >= 11 && (bw->band_2g4 || bw->hz == 125000);
            const std::int64_t quarters = loraQuarterSymbols(size, sf, low_dr_optimize, *coding);
            return static_cast<double>(quarters * chips) / (4.0 * static_cast<double>(bw->hz));
        }
        case Modulation::Unknown:
            break;
    }
    return std::nullopt;
}

std::optional<double> airtimeSeconds(std::size_t size_bytes, std::string_view datr,
                                     std::string_view codr) {
    return airtimeSeconds(size_bytes, parseDatr(datr), parseCodr(codr));
}

}  // namespace airtime
