// base64ToHexArray and base64CharToValue against a decoder written here from
// the alphabet: the same bytes, or std::invalid_argument exactly when a
// character before the first '=' lies outside the standard alphabet. The text
// lives in a heap block of exactly its size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/functions.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every whole byte that the 6-bit groups before the first '=' give; nullopt
// for a character outside the alphabet.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    std::vector<bool> bits;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t value = kAlphabet.find(c);
        if (value == std::string_view::npos) return std::nullopt;
        for (int bit = 5; bit >= 0; --bit) bits.push_back(((value >> bit) & 1U) != 0);
    }
    std::vector<std::uint8_t> bytes;
    for (std::size_t start = 0; start + 8 <= bits.size(); start += 8) {
        unsigned byte = 0;
        for (std::size_t i = 0; i < 8; ++i) byte = (byte << 1) | (bits[start + i] ? 1U : 0U);
        bytes.push_back(static_cast<std::uint8_t>(byte));
    }
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy text(data, size);
    const std::optional<std::vector<std::uint8_t>> expected = decode(text.view());
    try {
        const std::vector<std::uint8_t> bytes = base64ToHexArray(text.view());
        FUZZ_CHECK(expected.has_value());
        FUZZ_CHECK(bytes == *expected);
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!expected.has_value());
    }

    if (size > 0) {
        const char c = text.data()[0];
        const std::size_t position = kAlphabet.find(c);
        try {
            FUZZ_CHECK(base64CharToValue(c) == static_cast<int>(position));
        } catch (const std::invalid_argument&) {
            FUZZ_CHECK(position == std::string_view::npos);
        }
    }
    return 0;
}
