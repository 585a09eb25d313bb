// The number conversions on the same text: stringToInt and hexStringToUint32
// against the C library's strtoll and strtoull under the rules their comments
// give, stringToFloat for what it may return. The text lives in a heap block
// of exactly its size; their messages on standard error are discarded.

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "base/functions.h"
#include "fuzz_support.h"

namespace {

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// std::stoi's result, or 0 where it would throw.
std::int32_t expectedInt(std::string_view text) {
    const std::string terminated(text);  // strtoll stops at the first NUL as the conversion does
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(terminated.c_str(), &end, 10);
    if (end == terminated.c_str() || errno == ERANGE) return 0;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

// Hexadecimal with an optional 0x after leading white space, no sign, and
// 4294967295 for what does not fit.
std::uint32_t expectedHex(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size() && isCSpace(text[pos])) ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) return 0;
    const std::string terminated(text.substr(pos));
    errno = 0;
    const unsigned long long value = std::strtoull(terminated.c_str(), nullptr, 16);
    if (errno == ERANGE || value > std::numeric_limits<std::uint32_t>::max()) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::ExactCopy text(data, size);

    FUZZ_CHECK(stringToInt(text.view()) == expectedInt(text.view()));
    FUZZ_CHECK(hexStringToUint32(text.view()) == expectedHex(text.view()));

    // Text that is not a number, or one out of the float range, gives 0;
    // anything else gives what strtof reads, non-finite values included.
    const float value = stringToFloat(text.view());
    if (std::isnan(value)) FUZZ_CHECK(text.view().find_first_of("nN") != std::string_view::npos);
    if (std::isinf(value)) FUZZ_CHECK(text.view().find_first_of("iI") != std::string_view::npos);
    return 0;
}
