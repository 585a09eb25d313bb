#pragma once
// One decoded data uplink as the device log stores it: the values of its row,
// taken when the datagram was received.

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
    std::int64_t receivedAtUs = 0;  // when the datagram was read, microseconds since the Unix epoch; 0: unknown
};

// The direction every stored uplink carries.
inline constexpr const char* kUplinkDir = "up";
