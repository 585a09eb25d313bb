// CRC-32C (Castagnoli), with the processor's instruction where there is one.
#include "store/crc32c.h"

#include <array>
#include <cstring>

namespace {

constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0x82F63B78U ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}();
static_assert(kCrcTable[1] == 0xF26B8303U, "CRC-32C (Castagnoli, reflected) table");

}  // namespace

std::uint32_t crc32cTable(std::string_view bytes) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (const char b : bytes) c = kCrcTable[(c ^ static_cast<std::uint8_t>(b)) & 0xFFU] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
namespace {

// The processor's CRC-32C instruction (SSE 4.2), eight bytes at a time: every
// record is summed when written and again when read.
__attribute__((target("sse4.2"))) std::uint32_t crc32cInstruction(std::string_view bytes) {
    std::uint64_t c = 0xFFFFFFFFU;
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, sizeof word);
        c = __builtin_ia32_crc32di(c, word);
    }
    auto c32 = static_cast<std::uint32_t>(c);
    for (; n > 0; --n, ++p) c32 = __builtin_ia32_crc32qi(c32, static_cast<unsigned char>(*p));
    return c32 ^ 0xFFFFFFFFU;
}

const bool kHasCrcInstruction = __builtin_cpu_supports("sse4.2") != 0;

}  // namespace

std::uint32_t crc32c(std::string_view bytes) {
    return kHasCrcInstruction ? crc32cInstruction(bytes) : crc32cTable(bytes);
}
#else
std::uint32_t crc32c(std::string_view bytes) {
    return crc32cTable(bytes);
}
#endif

