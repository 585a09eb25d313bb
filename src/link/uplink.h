#pragma once
// One decoded data uplink: the values of its devicelog row, and the details of
// its reception that the history keeps (time, data rate, size, frequency).

#include <cstdint>
#include <string>

struct Uplink {
    std::string datetime;     // local time of reception, "%Y-%m-%d %H:%M:%S"
    std::string device_addr;  // 8 lower-case hex digits
    std::string network;      // operator label of the DevAddr
    std::string fcnt;         // frame counter as decimal text
    float rssi = 0.0F;
    float snr = 0.0F;
    std::string gateway_eui;  // 16 lower-case hex digits
    std::string payload;      // FRMPayload as lower-case hex text, possibly empty

    std::int64_t receivedAtUs = 0;  // reception, microseconds since the Unix epoch; 0: not known
    std::string datr;               // "SF7BW125", or an FSK bit rate; empty: not known
    std::string codr;               // "4/5"; empty for FSK or not known
    std::int32_t size = 0;          // PHYPayload bytes as the gateway reported them
    float freq = 0.0F;              // MHz
    // The frame's MIC as 8 lower-case hex digits; empty: not known (a
    // journal record of an earlier version). Copies of one frame heard by
    // several gateways carry the same DevAddr, FCnt and MIC.
    std::string mic;
};

// The direction every stored uplink carries.
inline constexpr const char* kUplinkDir = "up";
