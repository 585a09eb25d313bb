// getJsonValue with the key taken from the input too: the first byte gives
// the key's length (at most the bytes that follow), the key follows, the rest
// is the text searched. Key and text each live in a heap block of exactly
// their size, so that AddressSanitizer reports any read outside them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"

namespace {

bool isJsonBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    fuzz::quietOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t keySize = std::min<std::size_t>(data[0], size - 1);
    const fuzz::ExactCopy key(data + 1, keySize);
    const fuzz::ExactCopy text(data + 1 + keySize, size - 1 - keySize);
    const std::string_view json = text.view();

    const std::string value = getJsonValue(json, key.view());
    if (value.empty()) return 0;

    // A value is only found behind its quoted key, is a piece of the text
    // that starts inside or after that key (the ':' searched for may be one of
    // the key's own characters), and is trimmed of blanks.
    const std::string quotedKey = "\"" + std::string(key.view()) + "\"";
    const std::size_t keyPos = json.find(quotedKey);
    FUZZ_CHECK(keyPos != std::string_view::npos);
    FUZZ_CHECK(json.find(value, keyPos + 1) != std::string_view::npos);
    FUZZ_CHECK(!isJsonBlank(value.front()) && !isJsonBlank(value.back()));
    return 0;
}
