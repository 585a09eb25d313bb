#pragma once
// The simulated devices and gateways: the fixed map from a device's number to
// its DevAddr and operator, and from a gateway's number to its EUI.

#include <cstdint>
#include <string_view>

namespace gwsim {

// The simulated device with number `device`: its DevAddr and the operator
// label its DevAddr range carries. Device numbers go round six operators:
//   n % 6 == 0  The Things Network  0x26000000/7 (NetID type 0)
//   n % 6 == 1  Actility            0x04000000/7 (type 0)
//   n % 6 == 2  Orange              0x1E000000/7 (type 0)
//   n % 6 == 3  KPN                 0x14000000/7 (type 0)
//   n % 6 == 4  Digita              0xE0020000/15 (type 3, NwkID 0x01)
//   n % 6 == 5  Netmore             0xFC004800/22 (type 6, NwkID 0x12)
// Within a range the address part is a bijective scramble of n / 6, so the
// DevAddrs of distinct device numbers are distinct. The type-3 range holds
// 131072 devices and the type-6 range 1024; later devices of those two slots
// go to the upper halves of the Actility and The Things Network ranges.
struct DeviceIdentity {
    std::uint32_t devAddr;
    std::string_view network;
};
DeviceIdentity deviceIdentity(std::uint64_t device);

// EUI of simulated gateway `gateway`.
std::uint64_t gatewayEui(std::uint32_t gateway);

}  // namespace gwsim
