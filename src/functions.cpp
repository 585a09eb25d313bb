#include "functions.h"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <limits>
#include <locale.h>
#include <stdexcept>

namespace {

// The threshold holds Normal before the first statement of the program runs,
// so messages written while the configuration is read are filtered by it.
LogLevel currentLogLevel = LogLevel::Normal;

constexpr const char* kLogLevelRange = "Log level must be between 0 (Silent) and 3 (Verbose).";

bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isJsonBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

void logMessage(LogLevel level, std::string_view message) {
    if (static_cast<int>(level) > static_cast<int>(currentLogLevel)) return;
    std::cout << message << '\n';
    std::cout.flush();
}

LogLevel parseLogLevel(int level) {
    if (level < 0 || level > 3) throw std::invalid_argument(kLogLevelRange);
    return static_cast<LogLevel>(level);
}

void setLogLevel(int level) {
    currentLogLevel = parseLogLevel(level);
}

void initializeLogger(int logLevelValue) {
    try {
        parseLogLevel(logLevelValue);
        setLogLevel(logLevelValue);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error initializing logger: ") + e.what());
    }
}

std::string getLocalTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

std::string getJsonValue(std::string_view jsonData, std::string_view keyName) {
    std::string searchKey;
    searchKey.reserve(keyName.size() + 2);
    searchKey += '"';
    searchKey += keyName;
    searchKey += '"';

    const std::size_t keyPos = jsonData.find(searchKey);
    if (keyPos == std::string_view::npos) return {};
    const std::size_t colonPos = jsonData.find(':', keyPos);
    if (colonPos == std::string_view::npos) return {};
    const std::size_t valueStart = colonPos + 1;

    std::string_view value;
    const char first = valueStart < jsonData.size() ? jsonData[valueStart] : '\0';
    const bool atEnd = valueStart >= jsonData.size();
    if (!atEnd && first == '"') {
        const std::size_t close = jsonData.find('"', valueStart + 1);
        if (close == std::string_view::npos) return {};
        value = jsonData.substr(valueStart + 1, close - valueStart - 1);
    } else if (!atEnd && (first == '[' || first == '{')) {
        const char openBrace = first;
        const char closeBrace = first == '[' ? ']' : '}';
        int braceCount = 1;
        std::size_t pos = valueStart + 1;
        while (pos < jsonData.size() && braceCount > 0) {
            if (jsonData[pos] == openBrace) ++braceCount;
            else if (jsonData[pos] == closeBrace) --braceCount;
            ++pos;
        }
        value = jsonData.substr(valueStart, pos - valueStart);
    } else {
        const std::size_t end = jsonData.find_first_of(",}", valueStart);
        if (end == std::string_view::npos) return {};
        value = jsonData.substr(valueStart, end - valueStart);
    }

    while (!value.empty() && isJsonBlank(value.front())) value.remove_prefix(1);
    while (!value.empty() && isJsonBlank(value.back())) value.remove_suffix(1);
    return std::string(value);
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
        std::cerr << "Ungültiger String: Kann nicht in einen Integer konvertiert werden. Rückgabe: 0" << std::endl;
        return 0;
    }
    if (!negative) value = -value;
    if (outOfRange || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        std::cerr << "Wert außerhalb des gültigen Bereichs für einen Integer. Rückgabe: 0" << std::endl;
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

float stringToFloat(std::string_view str) {
    // strtof needs a terminated text and reads the decimal point of a locale:
    // the "C" locale keeps it a full stop whatever the environment says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(str);
    char* end = nullptr;
    errno = 0;
    const float value = strtof_l(text.c_str(), &end, cLocale);
    if (end == text.c_str()) {
        std::cerr << text << "Ungültiger String: Kann nicht in einen Float konvertiert werden. Rückgabe: 0.0"
                  << std::endl;
        return 0.0F;
    }
    if (errno == ERANGE) {
        std::cerr << "Wert außerhalb des gültigen Bereichs für einen Float. Rückgabe: 0.0" << std::endl;
        return 0.0F;
    }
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

std::string getNetId(std::string_view devaddr) {
    (void)hexStringToUint32(devaddr);
    return "unassigned";
}
