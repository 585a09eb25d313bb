#pragma once
// Hexadecimal text of bytes as the program writes it everywhere (gateway EUI,
// DevAddr, payload, MIC): two lower-case digits per byte, no separator, no
// prefix. Header-only, so that the tools build their expectations with the
// very same code.

#include <cstdint>
#include <span>
#include <string>

namespace hex {

inline constexpr char kDigits[] = "0123456789abcdef";

inline void appendByte(std::string& text, std::uint8_t byte) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
}

// The bytes in the order given.
inline std::string text(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) appendByte(out, b);
    return out;
}

}  // namespace hex
