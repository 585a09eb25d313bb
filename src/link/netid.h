#pragma once
// The operator of a LoRaWAN device address: the DevAddr ranges of the NetIDs
// (LoRaWAN Backend Interfaces) with the name each NetID is assigned to, built
// into the program.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One DevAddr range of the operator table, both bounds inclusive.
struct NetIdRange {
    std::uint32_t first;
    std::uint32_t last;
    std::string_view label;
};

// The operator table: 267 ranges, ascending and pairwise disjoint.
std::span<const NetIdRange> netIdRanges();

// Operator label of a DevAddr given as hexadecimal text (converted with
// hexStringToUint32), or "unassigned" when no range holds the address.
std::string getNetId(std::string_view devaddr);
