#include "devices.h"

namespace gwsim {

namespace {

// Multiplying by an odd number is a bijection modulo 2^bits, so distinct
// inputs below 2^bits stay distinct while neighbouring devices get addresses
// that look unrelated, as assigned addresses do.
std::uint32_t scramble(std::uint64_t value, unsigned bits) {
    const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
    return static_cast<std::uint32_t>((value * 0x2545F491ULL + 0x9E37ULL) & mask);
}

}  // namespace

DeviceIdentity deviceIdentity(std::uint64_t device) {
    const std::uint64_t slot = device % 6;
    const std::uint64_t index = device / 6;
    switch (slot) {
        case 0:
            return {0x26000000U | scramble(index, 24), "The Things Network"};
        case 1:
            return {0x04000000U | scramble(index, 24), "Actility"};
        case 2:
            return {0x1E000000U | scramble(index, 24), "Orange"};
        case 3:
            return {0x14000000U | scramble(index, 24), "KPN"};
        case 4:
            if (index < (1U << 17)) return {0xE0020000U | scramble(index, 17), "Digita"};
            return {0x05000000U | scramble(index, 24), "Actility"};
        default:
            if (index < (1U << 10)) return {0xFC004800U | scramble(index, 10), "Netmore"};
            return {0x27000000U | scramble(index, 24), "The Things Network"};
    }
}

std::uint64_t gatewayEui(std::uint32_t gateway) { return 0xB827EBFFFE510000ULL + gateway; }

}  // namespace gwsim
