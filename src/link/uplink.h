#pragma once
// One decoded data uplink: the values of its devicelog row, and the details of
// its reception that the history keeps (time, data rate, size, frequency).

#include <cstdint>
#include <memory>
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
    // FPort, -1 for a frame without one. Not journalled: set by the decoder
    // for those that read an uplink before the journal (the MQTT feed).
    std::int32_t fPort = -1;

    // The rxpk entry's details that only the MQTT feed publishes. Filled by
    // the decoder only when asked for (Reception::keepRadio), never journalled;
    // held by a pointer so that an uplink without them (the feed off) costs
    // its queues no more than one.
    struct Radio {
        std::string phyPayload;  // base64, as the rxpk "data"
        std::string time;        // the gateway's UTC time of reception, ISO 8601; empty when it sent none
        std::string tmst;        // the gateway's microsecond counter, as its digits; empty when none
        std::string modu;        // "LORA" or "FSK"
        std::int32_t chan = 0;   // concentrator IF channel
        std::int32_t rfch = 0;   // RF chain
        std::int32_t stat = 0;   // CRC: 1 good, -1 failed, 0 none
    };
    std::shared_ptr<const Radio> radio;
};

// The direction every stored uplink carries.
inline constexpr const char* kUplinkDir = "up";
