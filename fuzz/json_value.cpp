// getJsonValue with the key taken from the input too: the first byte gives
// the key's length (at most the bytes that follow), the key follows, the rest
// is the JSON text read. Key and text each live in a heap block of exactly
// their size, so that AddressSanitizer reports any read outside them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/functions.h"
#include "fuzz_support.h"
#include "base/json.h"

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

    // The value is that of the object's member named by the key: a string's
    // characters (escapes decoded), any other value's text as written, which
    // is a well-formed value inside the text, without blanks around it.
    const std::optional<std::string_view> raw = json::member(json, key.view());
    if (!raw) {
        FUZZ_CHECK(value.empty());
        return 0;
    }
    FUZZ_CHECK(raw->data() >= json.data() && raw->data() + raw->size() <= json.data() + json.size());
    FUZZ_CHECK(json::wholeValue(*raw) == raw);
    if (const std::optional<std::string> characters = json::stringOf(*raw)) {
        FUZZ_CHECK(value == *characters);
    } else {
        FUZZ_CHECK(value == *raw);
        FUZZ_CHECK(!value.empty() && !isJsonBlank(value.front()) && !isJsonBlank(value.back()));
    }
    return 0;
}
