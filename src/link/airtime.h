#pragma once
// Time on air of a received uplink, and the data rate ("datr") and coding rate
// ("codr") texts a packet forwarder reports with each rxpk entry.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace airtime {

enum class Modulation { Unknown, LoRa, FSK };

// A forwarder's data rate. Fields that do not belong to the modulation are 0;
// everything is 0 and the label empty when the text was not understood.
struct DataRate {
    Modulation modulation = Modulation::Unknown;
    int spreading_factor = 0;        // LoRa: 5..12
    std::uint32_t bandwidth_hz = 0;  // LoRa: 125000, 250000, 500000, or on
                                     // 2.4 GHz 203125, 406250, 812500, 1625000
    std::uint32_t bit_rate = 0;      // FSK: bit/s
    std::string label;               // aggregate key: "SF7BW125", "SF12BW812", "FSK50000"

    bool operator==(const DataRate&) const = default;
};

// Reads a datr value exactly as the JSON carries it: the LoRa string
// "SF<5..12>BW<125|250|500|203|406|812|1625>" (upper case, no blanks), or for
// FSK the text of the JSON number, a plain integer 500..300000 bit/s. Anything
// else, LR-FHSS identifiers such as "M0CW137" included, is Unknown. Never
// throws.
DataRate parseDatr(std::string_view text);

// A LoRa coding rate 4/denominator, with or without the long interleaving of
// SX128x 2.4 GHz radios.
struct CodingRate {
    int denominator = 5;  // 5..8
    bool long_interleaving = false;

    bool operator==(const CodingRate&) const = default;
};

// Reads a codr value: "4/5", "4/6", "4/7", "4/8", "4/5LI", "4/6LI", "4/8LI",
// and "4/7LI", which 2.4 GHz forwarders use as a second name of 4/8LI. "OFF"
// (sent with FSK frames) and anything else give nullopt. Never throws.
std::optional<CodingRate> parseCodr(std::string_view text);

// Seconds on air of an uplink of `size_bytes` bytes of PHYPayload (the rxpk
// "size"), or nullopt when the data rate is Unknown, the size exceeds 255, or
// a LoRa frame has no usable coding rate. FSK frames ignore the coding rate.
//
// LoRa: 8 preamble symbols, explicit header, payload CRC on, Semtech's
// formula (SX1276 datasheet 4.1.1.7, AN1200.13); SF5 and SF6 take the
// SX126x/SX128x rule (6.25 instead of 4.25 sync symbols, no 8 header bits in
// the payload term). Low data rate optimisation is on for SF11 and SF12 at
// 125 kHz, as LoRaWAN devices use it, and on 2.4 GHz bandwidths for SF11 and
// SF12, as the SX128x computes it. Long interleaving exists on 2.4 GHz bandwidths only; elsewhere
// it gives nullopt.
//
// FSK: (5 preamble + 3 sync word + 1 length + size + 2 CRC) bytes * 8 / bit rate.
std::optional<double> airtimeSeconds(std::size_t size_bytes, const DataRate& rate,
                                     const std::optional<CodingRate>& coding);
std::optional<double> airtimeSeconds(std::size_t size_bytes, std::string_view datr,
                                     std::string_view codr);

}  // namespace airtime
