#include "base/functions.h"
#include "base/log.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <locale.h>
#include <stdexcept>

#include "base/log.h"
#include "base/json.h"

namespace {

// Writes one line to standard error whole: a datagram of many entries can
// give thousands of these lines.
void errorLine(std::string_view first, std::string_view second = {}) {
    std::string line;
    line.reserve(first.size() + second.size());
    line.append(first);
    line.append(second);
    writeConsoleLine(ConsoleStream::Err, line);
}

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string getLocalTimestamp() {
    return formatLocalTimestamp(std::time(nullptr));
}

std::string formatLocalTimestamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

std::string getJsonValue(std::string_view jsonData, std::string_view keyName) {
    const std::optional<std::string_view> value = json::member(jsonData, keyName);
    if (!value) return {};
    if (std::optional<std::string> text = json::stringOf(*value)) return std::move(*text);
    return std::string(*value);
}

std::uint32_t hexStringToUint32(std::string_view hexStr) {
    std::size_t pos = 0;
    while (pos < hexStr.size() && isCSpace(hexStr[pos])) ++pos;
    // A sign is not part of a DevAddr; text that starts with one has no digits.
    if (pos + 1 < hexStr.size() && hexStr[pos] == '0' && (hexStr[pos + 1] == 'x' || hexStr[pos + 1] == 'X') &&
        pos + 2 < hexStr.size() && hexDigitValue(hexStr[pos + 2]) >= 0) {
        pos += 2;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; pos < hexStr.size(); ++pos) {
        const int digit = hexDigitValue(hexStr[pos]);
        if (digit < 0) break;
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            overflow = true;
            value = 0;  // keep scanning digits without growing further
        }
    }
    if (overflow) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

std::int32_t stringToInt(std::string_view str) {
    std::size_t pos = 0;
    while (pos < str.size() && isCSpace(str[pos])) ++pos;
    bool negative = false;
    if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
        negative = str[pos] == '-';
        ++pos;
    }
    const std::size_t digitsStart = pos;
    // Accumulated as a negative number so that INT32_MIN fits exactly.
    std::int64_t value = 0;
    bool outOfRange = false;
    for (; pos < str.size() && str[pos] >= '0' && str[pos] <= '9'; ++pos) {
        if (!outOfRange) {
            value = value * 10 - (str[pos] - '0');
            if (value < std::numeric_limits<std::int32_t>::min() - std::int64_t{1}) outOfRange = true;
        }
    }
    if (pos == digitsStart) {
        errorLine("Ungültiger String: Kann nicht in einen Integer konvertiert werden. Rückgabe: 0");
        return 0;
    }
    if (!negative) value = -value;
    if (outOfRange || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        errorLine("Wert außerhalb des gültigen Bereichs für einen Integer. Rückgabe: 0");
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

namespace {

enum class FloatRead { Ok, Invalid, OutOfRange };

FloatRead readFloat(std::string_view str, float& value) {
    // strtof needs a terminated text and reads the decimal point of a locale:
    // the "C" locale keeps it a full stop whatever the environment says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(str);
    char* end = nullptr;
    errno = 0;
    value = strtof_l(text.c_str(), &end, cLocale);
    if (end == text.c_str()) return FloatRead::Invalid;
    if (errno == ERANGE) return FloatRead::OutOfRange;
    // strtof reads "nan", "inf" and "infinity"; none of them is a reading the
    // device log can store.
    if (!std::isfinite(value)) return FloatRead::Invalid;
    return FloatRead::Ok;
}

}  // namespace

float stringToFloat(std::string_view str) {
    float value = 0.0F;
    switch (readFloat(str, value)) {
        case FloatRead::Ok:
            return value;
        case FloatRead::Invalid:
            errorLine(str, "Ungültiger String: Kann nicht in einen Float konvertiert werden. Rückgabe: 0.0");
            return 0.0F;
        case FloatRead::OutOfRange:
            break;
    }
    errorLine("Wert außerhalb des gültigen Bereichs für einen Float. Rückgabe: 0.0");
    return 0.0F;
}

std::optional<float> finiteFloat(std::string_view str) {
    float value = 0.0F;
    if (readFloat(str, value) != FloatRead::Ok) return std::nullopt;
    return value;
}

int base64CharToValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    throw std::invalid_argument("Ungültiges Base64-Zeichen");
}

std::vector<std::uint8_t> base64ToHexArray(std::string_view base64String) {
    std::vector<std::uint8_t> hexArray;
    hexArray.reserve(base64String.size() * 3 / 4);
    std::uint32_t val = 0;
    int bits = -8;
    for (const char c : base64String) {
        if (c == '=') break;
        val = (val << 6) + static_cast<std::uint32_t>(base64CharToValue(c));
        bits += 6;
        if (bits >= 0) {
            hexArray.push_back(static_cast<std::uint8_t>((val >> bits) & 0xFFU));
            bits -= 8;
        }
    }
    return hexArray;
}

