/*
 * Turns text into numbers, bytes and timestamps, filters log lines by level and finds the operator
 * a DevAddr belongs to. The number readers answer unusable text with a fixed value: stringToInt
 * and stringToFloat also print an error line, finiteFloat gives nullopt, and hexStringToUint32
 * stays silent. The Base64 decoder and the log level setters throw instead. getNetId reads its
 * address with hexStringToUint32 and searches a constant table whose order is proved at compile
 * time. The log threshold is the one value that calls change; setLogLevel writes it and logEnabled
 * reads it.
 */
#include "functions.h"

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

#include "console_output.h"
#include "json.h"

namespace {

// Writes one line to standard error whole: a datagram of many entries can
// give thousands of these lines.
void errorLine(std::string_view first, std::string_view second = {}) {
    // Both parts are joined first so that one call writes them and no other output can come
    // between. The log threshold is not asked here, so these errors are written at level Silent
    // too.
    std::string line;
    line.reserve(first.size() + second.size());
    line.append(first);
    line.append(second);
    writeConsoleLine(ConsoleStream::Err, line);
}

// The threshold holds Normal before the first statement of the program runs,
// so messages written while the configuration is read are filtered by it.
LogLevel currentLogLevel = LogLevel::Normal;

// Must agree with the bounds tested in parseLogLevel.
constexpr const char* kLogLevelRange = "Log level must be between 0 (Silent) and 3 (Verbose).";

// The six characters std::isspace knows in the "C" locale, tested directly: the result does not
// depend on the locale, and a negative char, such as a UTF-8 byte where char is signed, is
// allowed, which std::isspace does not permit.
bool isCSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Gives 0 to 15, or -1 for anything else, so callers can use a negative result as the end of the
// digits. 'b' and 'B' both give 11.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool logEnabled(LogLevel level) {
    // A higher number means more talkative: with the threshold at 1, levels 0 and 1 pass and 2 and
    // 3 are held back.
    return static_cast<int>(level) <= static_cast<int>(currentLogLevel);
}

// The message is already built when it arrives here; a caller whose text is costly to build can
// ask logEnabled first.
void logMessage(LogLevel level, std::string_view message) {
    if (!logEnabled(level)) return;
    writeConsoleLine(ConsoleStream::Out, message);
}

LogLevel parseLogLevel(int level) {
    // Tested before the cast, because the cast itself would accept any number: a 7 would become a
    // threshold that lets every level through.
    if (level < 0 || level > 3) throw std::invalid_argument(kLogLevelRange);
    return static_cast<LogLevel>(level);
}

void setLogLevel(int level) {
    // When parseLogLevel throws, the assignment does not happen and the old threshold stays. The
    // variable has no lock, so the level must not be changed while another thread is logging.
    currentLogLevel = parseLogLevel(level);
}

void initializeLogger(int logLevelValue) {
    try {
        parseLogLevel(logLevelValue);
        setLogLevel(logLevelValue);
    } catch (const std::exception& e) {
        // A bad level reaches the caller as std::runtime_error, with the allowed range in its
        // text, and not as the std::invalid_argument that setLogLevel throws.
        throw std::runtime_error(std::string("Error initializing logger: ") + e.what());
    }
}

std::string getLocalTimestamp() {
    return formatLocalTimestamp(std::time(nullptr));
}

std::string formatLocalTimestamp(std::time_t when) {
    std::tm local{};
    // Converts to the time zone of the process and fills the local tm, not a static one shared
    // between threads.
    localtime_r(&when, &local);
    char text[32];
    // strftime returns the length without the terminator, 19 for a year of four digits such as
    // "2024-05-01 10:00:00". It returns 0 when the text does not fit, which would give an empty
    // string.
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return std::string(text, n);
}

std::string getJsonValue(std::string_view jsonData, std::string_view keyName) {
    const std::optional<std::string_view> value = json::member(jsonData, keyName);
    // A missing key and an empty string value both come back as an empty text; a caller that must
    // tell them apart has to use json::member itself.
    if (!value) return {};
    if (std::optional<std::string> text = json::stringOf(*value)) return std::move(*text);
    // A value that is not a string, such as a number, is returned as the text it has in the JSON,
    // without conversion.
    return std::string(*value);
}

// Skips leading white space and an optional 0x, then reads digits up to the first character that
// is not one: "0x26011BDA" gives 0x26011BDA and "12G4" gives 0x12. Text without digits gives 0,
// which cannot be told from a real zero; a value over 32 bits gives 0xFFFFFFFF.
std::uint32_t hexStringToUint32(std::string_view hexStr) {
    std::size_t pos = 0;
    while (pos < hexStr.size() && isCSpace(hexStr[pos])) ++pos;
    // A sign is not part of a DevAddr; text that starts with one has no digits.
    if (pos + 1 < hexStr.size() && hexStr[pos] == '0' && (hexStr[pos + 1] == 'x' || hexStr[pos + 1] == 'X') &&
        pos + 2 < hexStr.size() && hexDigitValue(hexStr[pos + 2]) >= 0) {
        // The prefix is skipped only when a digit follows it. A bare "0x" is read as the digit 0,
        // ending at the x.
        pos += 2;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; pos < hexStr.size(); ++pos) {
        const int digit = hexDigitValue(hexStr[pos]);
        if (digit < 0) break;
        // Before each step the value is at most 0xFFFFFFFF, so times 16 plus 15 it is at most
        // 0xFFFFFFFFF, far inside 64 bits. That is why the limit can be tested after the step.
        value = value * 16 + static_cast<std::uint64_t>(digit);
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            // Remembered separately because the value starts again from 0: for "123456789" the
            // ninth digit makes 0x123456789, and the flag decides the result whatever follows.
            overflow = true;
            value = 0;  // keep scanning digits without growing further
        }
    }
    // Held at the largest value, not cut to the low 32 bits, which would give a different address
    // that looks valid. In getNetId this value lies above the last range and so counts as
    // unassigned.
    if (overflow) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value);
}

// Reads leading white space, one sign and decimal digits, and ignores what follows: " -7" gives -7
// and "12abc" gives 12. Text without digits, or a number outside 32 bits, prints an error line and
// gives 0, so a caller cannot tell these from a real 0 by the result.
std::int32_t stringToInt(std::string_view str) {
    std::size_t pos = 0;
    while (pos < str.size() && isCSpace(str[pos])) ++pos;
    bool negative = false;
    if (pos < str.size() && (str[pos] == '+' || str[pos] == '-')) {
        negative = str[pos] == '-';
        ++pos;
    }
    // Remembered so that a text with no digits, such as "" or "+", can be told from one that reads
    // as 0.
    const std::size_t digitsStart = pos;
    // Accumulated as a negative number so that INT32_MIN fits exactly.
    std::int64_t value = 0;
    bool outOfRange = false;
    for (; pos < str.size() && str[pos] >= '0' && str[pos] <= '9'; ++pos) {
        // Once out of range, the remaining digits are passed over without being added, so a text
        // of any length cannot overflow the 64-bit value.
        if (!outOfRange) {
            value = value * 10 - (str[pos] - '0');
            // Values down to -2147483649 go on, so the next step reaches at most about ten times
            // that and fits 64 bits. One just past the limit at the last digit is caught by the
            // final range test.
            if (value < std::numeric_limits<std::int32_t>::min() - std::int64_t{1}) outOfRange = true;
        }
    }
    if (pos == digitsStart) {
        errorLine("Ungültiger String: Kann nicht in einen Integer konvertiert werden. Rückgabe: 0");
        return 0;
    }
    // The sign is applied before the range test because the limits differ: "-2147483648" is
    // accepted, while "2147483648" is one above the maximum and gives 0.
    if (!negative) value = -value;
    if (outOfRange || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max()) {
        errorLine("Wert außerhalb des gültigen Bereichs für einen Integer. Rückgabe: 0");
        return 0;
    }
    return static_cast<std::int32_t>(value);
}

namespace {

// Two kinds of failure are kept apart so that stringToFloat can print a different message for
// each; finiteFloat treats them alike.
enum class FloatRead { Ok, Invalid, OutOfRange };

// The value is written even when the result is not Ok, for example with infinity on overflow, so
// callers may use it only after Ok. Text after the number is ignored: "7.5 dB" reads as 7.5.
FloatRead readFloat(std::string_view str, float& value) {
    // strtof needs a terminated text and reads the decimal point of a locale:
    // the "C" locale keeps it a full stop whatever the environment says.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    const std::string text(str);
    char* end = nullptr;
    // strtof_l sets errno on a range error but does not clear it on success; an ERANGE left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    value = strtof_l(text.c_str(), &end, cLocale);
    // An end pointer still at the start means that no number was found, which the returned 0 alone
    // would not show.
    if (end == text.c_str()) return FloatRead::Invalid;
    // Tested before the check for finite values: "1e50" is too large for a float and comes back as
    // infinity, but belongs here and not under Invalid. The text "inf" sets no error and goes on
    // to the next test.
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
            // The rejected text is printed in front of the message, so the line shows which input
            // could not be read.
            errorLine(str, "Ungültiger String: Kann nicht in einen Float konvertiert werden. Rückgabe: 0.0");
            return 0.0F;
        case FloatRead::OutOfRange:
            // Leaves the switch for the range message below it, which does not repeat the input.
            break;
    }
    errorLine("Wert außerhalb des gültigen Bereichs für einen Float. Rückgabe: 0.0");
    return 0.0F;
}

// The quiet counterpart of stringToFloat: no error line, and nullopt in place of 0.0, so a reading
// of 0 stays distinct from one that is missing or unusable.
std::optional<float> finiteFloat(std::string_view str) {
    float value = 0.0F;
    if (readFloat(str, value) != FloatRead::Ok) return std::nullopt;
    return value;
}

// The inverse of the standard alphabet: 'A' is 0, 'a' is 26, '0' is 52. The '-' and '_' of the
// URL-safe alphabet throw, as do blanks, line breaks and '=', which the decoder must therefore
// catch before calling.
int base64CharToValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    throw std::invalid_argument("Ungültiges Base64-Zeichen");
}

// Returns the decoded bytes themselves, not hex digits. A character outside the alphabet throws
// std::invalid_argument out of base64CharToValue, and the bytes decoded so far are lost with it.
std::vector<std::uint8_t> base64ToHexArray(std::string_view base64String) {
    std::vector<std::uint8_t> hexArray;
    // Four characters carry three bytes, so this is enough room for the whole result; padding only
    // makes the result shorter.
    hexArray.reserve(base64String.size() * 3 / 4);
    std::uint32_t val = 0;
    // Counts the bits waiting in val, less eight: at 0 or more a whole byte is ready, and the
    // count is also the shift that brings it down to the low end.
    int bits = -8;
    for (const char c : base64String) {
        // Ends at the first padding sign and ignores what comes after it. Padding is not required:
        // "AQI" and "AQI=" both decode to 01 02.
        if (c == '=') break;
        // Old bits move out at the top of the unsigned value without harm, since at most the
        // lowest 12 are still needed.
        val = (val << 6) + static_cast<std::uint32_t>(base64CharToValue(c));
        bits += 6;
        if (bits >= 0) {
            // For "AQI=" the values are 0, 16 and 8. After Q, bits is 4 and 16 >> 4 gives 01;
            // after I, val is 1032 and bits is 2, and 1032 >> 2 is 258, whose low byte is 02. The
            // mask removes the bits of the byte already given out.
            hexArray.push_back(static_cast<std::uint8_t>((val >> bits) & 0xFFU));
            bits -= 8;
        }
    }
    // Fewer than eight bits left at the end do not make a byte and are dropped without an error.
    return hexArray;
}

namespace {

// DevAddr ranges of the assigned and reserved NetIDs, both bounds inclusive,
// in ascending order and pairwise disjoint (checked below at compile time), so
// that a binary search on the range start finds the one range that can hold an
// address. Labels are the operators' names as registered; near-duplicates such
// as "Charter Communicaton" and "Charter Communication" are distinct labels.
constexpr NetIdRange kNetIdRanges[] = {
    // NetID type 0: prefix bit 0, 6-bit NwkID; NwkID n is NetID 0x000000 + n.
    {0x00000000, 0x01FFFFFF, "Private/experimental nodes"},
    {0x02000000, 0x03FFFFFF, "Private/experimental nodes"},
    {0x04000000, 0x05FFFFFF, "Actility"},
    {0x06000000, 0x07FFFFFF, "Proximus"},
    {0x08000000, 0x09FFFFFF, "Swisscom"},
    {0x0A000000, 0x0BFFFFFF, "unassigned"},
    {0x0C000000, 0x0DFFFFFF, "unassigned"},
    {0x0E000000, 0x0FFFFFFF, "Bouygues Telecom"},
    {0x10000000, 0x11FFFFFF, "Orbiwise"},
    {0x12000000, 0x13FFFFFF, "SENET"},
    {0x14000000, 0x15FFFFFF, "KPN"},
    {0x16000000, 0x17FFFFFF, "EveryNet"},
    {0x18000000, 0x19FFFFFF, "unassigned"},
    {0x1A000000, 0x1BFFFFFF, "SK Telecom"},
    {0x1C000000, 0x1DFFFFFF, "SagemCom"},
    {0x1E000000, 0x1FFFFFFF, "Orange"},
    {0x20000000, 0x21FFFFFF, "A2A Smart City"},
    {0x22000000, 0x23FFFFFF, "unassigned"},
    {0x24000000, 0x25FFFFFF, "Kerlink"},
    {0x26000000, 0x27FFFFFF, "The Things Network"},
    {0x28000000, 0x29FFFFFF, "unassigned"},
    {0x2A000000, 0x2BFFFFFF, "Cisco Systems"},
    {0x2C000000, 0x2DFFFFFF, "unassigned"},
    {0x2E000000, 0x2FFFFFFF, "MultiTech Systems"},
    {0x30000000, 0x31FFFFFF, "Loriot"},
    {0x32000000, 0x33FFFFFF, "unassigned"},
    {0x34000000, 0x35FFFFFF, "unassigned"},
    {0x36000000, 0x37FFFFFF, "unassigned"},
    {0x38000000, 0x39FFFFFF, "unassigned"},
    {0x3A000000, 0x3BFFFFFF, "unassigned"},
    {0x3C000000, 0x3DFFFFFF, "unassigned"},
    {0x3E000000, 0x3FFFFFFF, "unassigned"},
    {0x40000000, 0x41FFFFFF, "unassigned"},
    {0x42000000, 0x43FFFFFF, "unassigned"},
    {0x44000000, 0x45FFFFFF, "Comcast"},
    {0x46000000, 0x47FFFFFF, "Ventia"},
    {0x48000000, 0x49FFFFFF, "unassigned"},
    {0x4A000000, 0x4BFFFFFF, "unassigned"},
    {0x4C000000, 0x4DFFFFFF, "unassigned"},
    {0x4E000000, 0x4FFFFFFF, "unassigned"},
    {0x50000000, 0x51FFFFFF, "unassigned"},
    {0x52000000, 0x53FFFFFF, "unassigned"},
    {0x54000000, 0x55FFFFFF, "unassigned"},
    {0x56000000, 0x57FFFFFF, "unassigned"},
    {0x58000000, 0x59FFFFFF, "unassigned"},
    {0x5A000000, 0x5BFFFFFF, "unassigned"},
    {0x5C000000, 0x5DFFFFFF, "unassigned"},
    {0x5E000000, 0x5FFFFFFF, "unassigned"},
    {0x60000000, 0x61FFFFFF, "SoftBank"},
    {0x62000000, 0x63FFFFFF, "unassigned"},
    {0x64000000, 0x65FFFFFF, "unassigned"},
    {0x66000000, 0x67FFFFFF, "unassigned"},
    {0x68000000, 0x69FFFFFF, "unassigned"},
    {0x6A000000, 0x6BFFFFFF, "Shenzhen Tencent Computer Systems Company Limited"},
    {0x6C000000, 0x6DFFFFFF, "Netze BW GmbH"},
    {0x6E000000, 0x6FFFFFFF, "Tektelic"},
    {0x70000000, 0x71FFFFFF, "Charter Communicaton"},
    {0x72000000, 0x73FFFFFF, "Amazon"},
    {0x74000000, 0x75FFFFFF, "Minol ZENNER Connect GmbH"},
    {0x76000000, 0x77FFFFFF, "Semtech"},
    {0x78000000, 0x79FFFFFF, "The Helium Foundation"},
    {0x7A000000, 0x7BFFFFFF, "Vorboss Limited"},
    {0x7C000000, 0x7DFFFFFF, "Unidata S.P.A."},
    {0x7E000000, 0x7FFFFFFF, "Birdz"},
    // NetID type 3: prefix 1110, 11-bit NwkID; NwkID n is NetID 0x600000 + n. NwkID 0 is not listed.
    {0xE0020000, 0xE003FFFF, "Digita"},
    {0xE0040000, 0xE005FFFF, "Netmore"},
    {0xE0060000, 0xE007FFFF, "QuaeNet Inc."},
    {0xE0080000, 0xE009FFFF, "unassigned"},
    {0xE00A0000, 0xE00BFFFF, "IoT Network AS"},
    {0xE00C0000, 0xE00DFFFF, "unassigned"},
    {0xE00E0000, 0xE00FFFFF, "EDF"},
    {0xE0100000, 0xE011FFFF, "Unidata"},
    {0xE0120000, 0xE013FFFF, "unassigned"},
    {0xE0140000, 0xE015FFFF, "Oeresundskraft"},
    {0xE0160000, 0xE017FFFF, "unassigned"},
    {0xE0180000, 0xE019FFFF, "unassigned"},
    {0xE01A0000, 0xE01BFFFF, "unassigned"},
    {0xE01C0000, 0xE01DFFFF, "Spark"},
    {0xE01E0000, 0xE01FFFFF, "unassigned"},
    {0xE0200000, 0xE021FFFF, "Senet"},
    {0xE0220000, 0xE023FFFF, "unassigned"},
    {0xE0240000, 0xE025FFFF, "unassigned"},
    {0xE0260000, 0xE027FFFF, "Actility"},
    {0xE0280000, 0xE029FFFF, "Kerlink"},
    {0xE02A0000, 0xE02BFFFF, "unassigned"},
    {0xE02C0000, 0xE02DFFFF, "Cisco"},
    {0xE02E0000, 0xE02FFFFF, "Schneider Electric"},
    {0xE0300000, 0xE031FFFF, "Minol ZENNER Connect GmbH"},
    {0xE0320000, 0xE033FFFF, "unassigned"},
    {0xE0340000, 0xE035FFFF, "unassigned"},
    {0xE0360000, 0xE037FFFF, "Shenzhen Tencent Computer Systems Company Limited"},
    {0xE0380000, 0xE039FFFF, "MachineQ/Comcast"},
    {0xE03A0000, 0xE03BFFFF, "NTT (Nippon Telephone and Telegraph)"},
    {0xE03C0000, 0xE03DFFFF, "unassigned"},
    {0xE03E0000, 0xE03FFFFF, "KPN"},
    {0xE0400000, 0xE041FFFF, "Spectrum"},
    {0xE0420000, 0xE043FFFF, "Microshare Inc."},
    {0xE0440000, 0xE045FFFF, "unassigned"},
    {0xE0460000, 0xE047FFFF, "unassigned"},
    {0xE0480000, 0xE049FFFF, "Netze BW GmbH"},
    {0xE04A0000, 0xE04BFFFF, "Tektelic"},
    {0xE04C0000, 0xE04DFFFF, "unassigned"},
    {0xE04E0000, 0xE04FFFFF, "Birdz"},
    {0xE0500000, 0xE051FFFF, "Charter Communication"},
    {0xE0520000, 0xE053FFFF, "Machines Talk"},
    {0xE0540000, 0xE055FFFF, "Neptune Technology Group"},
    {0xE0560000, 0xE057FFFF, "Amazon"},
    {0xE0580000, 0xE059FFFF, "unassigned"},
    {0xE05A0000, 0xE05BFFFF, "Decentralized Wireless Foundation Inc"},
    {0xE05C0000, 0xE05DFFFF, "Eutelsat S.A."},
    {0xE05E0000, 0xE05FFFFF, "Meshify, Inc."},
    {0xE0600000, 0xE061FFFF, "EchoStar Mobile Ltd"},
    {0xE0620000, 0xE063FFFF, "unassigned"},
    {0xE0640000, 0xE065FFFF, "Orange"},
    {0xE0660000, 0xE067FFFF, "unassigned"},
    {0xE0680000, 0xE069FFFF, "Semtech"},
    {0xE06A0000, 0xE06BFFFF, "Wyld Networks"},
    {0xE06C0000, 0xE06DFFFF, "Unabiz"},
    {0xE06E0000, 0xE06FFFFF, "Vorboss Limited"},
    // NetID type 6: prefix 1111110, 15-bit NwkID; NwkID n is NetID 0xC00000 + n.
    {0xFC000000, 0xFC0003FF, "RESERVED"},
    {0xFC000400, 0xFC0007FF, "unassigned"},
    {0xFC000800, 0xFC000BFF, "ResIOT"},
    {0xFC000C00, 0xFC000FFF, "SYSDEV"},
    {0xFC001000, 0xFC0013FF, "unassigned"},
    {0xFC001400, 0xFC0017FF, "unassigned"},
    {0xFC001800, 0xFC001BFF, "unassigned"},
    {0xFC001C00, 0xFC001FFF, "unassigned"},
    {0xFC002000, 0xFC0023FF, "Definium Technologies"},
    {0xFC002400, 0xFC0027FF, "unassigned"},
    {0xFC002800, 0xFC002BFF, "unassigned"},
    {0xFC002C00, 0xFC002FFF, "3S"},
    {0xFC003000, 0xFC0033FF, "unassigned"},
    {0xFC003400, 0xFC0037FF, "Packetworx"},
    {0xFC003800, 0xFC003BFF, "unassigned"},
    {0xFC003C00, 0xFC003FFF, "unassigned"},
    {0xFC004000, 0xFC0043FF, "unassigned"},
    {0xFC004400, 0xFC0047FF, "unassigned"},
    {0xFC004800, 0xFC004BFF, "Netmore"},
    {0xFC004C00, 0xFC004FFF, "Lyse AS"},
    {0xFC005000, 0xFC0053FF, "VTC Digicom"},
    {0xFC005400, 0xFC0057FF, "Machines Talk"},
    {0xFC005800, 0xFC005BFF, "Schneider Electric"},
    {0xFC005C00, 0xFC005FFF, "Connexin"},
    {0xFC006000, 0xFC0063FF, "Minol ZENNER Connect GmbH"},
    {0xFC006400, 0xFC0067FF, "Telekom Srbija"},
    {0xFC006800, 0xFC006BFF, "REQUEA"},
    {0xFC006C00, 0xFC006FFF, "Sensor Network Services"},
    {0xFC007000, 0xFC0073FF, "unassigned"},
    {0xFC007400, 0xFC0077FF, "Boston Networks Limited"},
    {0xFC007800, 0xFC007BFF, "unassigned"},
    {0xFC007C00, 0xFC007FFF, "mcf88 SRL"},
    {0xFC008000, 0xFC0083FF, "unassigned"},
    {0xFC008400, 0xFC0087FF, "Hiber"},
    {0xFC008800, 0xFC008BFF, "unassigned"},
    {0xFC008C00, 0xFC008FFF, "unassigned"},
    {0xFC009000, 0xFC0093FF, "NTT (Nippon Telephone and Telegraph)"},
    {0xFC009400, 0xFC0097FF, "unassigned"},
    {0xFC009800, 0xFC009BFF, "Mirakonta"},
    {0xFC009C00, 0xFC009FFF, "unassigned"},
    {0xFC00A000, 0xFC00A3FF, "Lacuna Space"},
    {0xFC00A400, 0xFC00A7FF, "Andorra Telecom"},
    {0xFC00A800, 0xFC00ABFF, "Xiamen Milesight IoT Co., Ltd."},
    {0xFC00AC00, 0xFC00AFFF, "Grenoble Alps University"},
    {0xFC00B000, 0xFC00B3FF, "unassigned"},
    {0xFC00B400, 0xFC00B7FF, "unassigned"},
    {0xFC00B800, 0xFC00BBFF, "Spectrum"},
    {0xFC00BC00, 0xFC00BFFF, "Afnic"},
    {0xFC00C000, 0xFC00C3FF, "unassigned"},
    {0xFC00C400, 0xFC00C7FF, "unassigned"},
    {0xFC00C800, 0xFC00CBFF, "Microshare Inc."},
    {0xFC00CC00, 0xFC00CFFF, "HEIG-VD"},
    {0xFC00D000, 0xFC00D3FF, "unassigned"},
    {0xFC00D400, 0xFC00D7FF, "unassigned"},
    {0xFC00D800, 0xFC00DBFF, "unassigned"},
    {0xFC00DC00, 0xFC00DFFF, "Alperia Fiber"},
    {0xFC00E000, 0xFC00E3FF, "First Snow Co., Ltd"},
    {0xFC00E400, 0xFC00E7FF, "unassigned"},
    {0xFC00E800, 0xFC00EBFF, "Vutility"},
    {0xFC00EC00, 0xFC00EFFF, "Meshed Pty Ltd"},
    {0xFC00F000, 0xFC00F3FF, "Birdz"},
    {0xFC00F400, 0xFC00F7FF, "Arthur D Riley & Co Ltd"},
    {0xFC00F800, 0xFC00FBFF, "Komro GmbH"},
    {0xFC00FC00, 0xFC00FFFF, "unassigned"},
    {0xFC010000, 0xFC0103FF, "Ceske Radiokomunikace"},
    {0xFC010400, 0xFC0107FF, "unassigned"},
    {0xFC010800, 0xFC010BFF, "MIOT Melita.io Technology GmbH"},
    {0xFC010C00, 0xFC010FFF, "PROESYS S.r.l."},
    {0xFC011000, 0xFC0113FF, "MeWe, Inc"},
    {0xFC011400, 0xFC0117FF, "Alpha-Omega Technology GmbH & Co. KG"},
    {0xFC011800, 0xFC011BFF, "SSE Contracting Limited t/a Mayflower Smart Control"},
    {0xFC011C00, 0xFC011FFF, "VEGA Grieshaber KG"},
    {0xFC012000, 0xFC0123FF, "unassigned"},
    {0xFC012400, 0xFC0127FF, "API-K"},
    {0xFC012800, 0xFC012BFF, "unassigned"},
    {0xFC012C00, 0xFC012FFF, "Nova Track Ltd"},
    {0xFC013000, 0xFC0133FF, "IMT Atlantique"},
    {0xFC013400, 0xFC0137FF, "Machines Talk"},
    {0xFC013800, 0xFC013BFF, "Yosensi Sp. z o.o."},
    {0xFC013C00, 0xFC013FFF, "The Saira 2.0, LLC dba The IoT Solutions"},
    {0xFC014000, 0xFC0143FF, "Neptune Technology Group"},
    {0xFC014400, 0xFC0147FF, "myDevices"},
    {0xFC014800, 0xFC014BFF, "Savoie Mont Blanc University"},
    {0xFC014C00, 0xFC014FFF, "Decentralized Wireless Foundation Inc"},
    {0xFC015000, 0xFC0153FF, "X-Telia Group Inc"},
    {0xFC015400, 0xFC0157FF, "unassigned"},
    {0xFC015800, 0xFC015BFF, "Eutelsat S.A."},
    {0xFC015C00, 0xFC015FFF, "Bejing Dingtek Technology Corp. Ltd"},
    {0xFC016000, 0xFC0163FF, "The Things Network Foundation"},
    {0xFC016400, 0xFC0167FF, "Quandify AB"},
    {0xFC016800, 0xFC016BFF, "Hutchison Drei Austria GmbH"},
    {0xFC016C00, 0xFC016FFF, "Agrology, PBC"},
    {0xFC017000, 0xFC0173FF, "mhascaro GmbH"},
    {0xFC017400, 0xFC0177FF, "Log5 Data"},
    {0xFC017800, 0xFC017BFF, "Citysens GmbH"},
    {0xFC017C00, 0xFC017FFF, "Wyld Networks"},
    {0xFC018000, 0xFC0183FF, "Meshify, Inc."},
    {0xFC018400, 0xFC0187FF, "EchoStar Mobile Ltd"},
    {0xFC018800, 0xFC018BFF, "unassigned"},
    {0xFC018C00, 0xFC018FFF, "Hello Space Systems Technology A.S."},
    {0xFC019000, 0xFC0193FF, "Wien Energie GmbH"},
    {0xFC019400, 0xFC0197FF, "unassigned"},
    {0xFC019800, 0xFC019BFF, "Stichting ThingsIX Foundation"},
    {0xFC019C00, 0xFC019FFF, "unassigned"},
    {0xFC01A000, 0xFC01A3FF, "ElektronikSystem i Umea AB (ELSYS)"},
    {0xFC01A400, 0xFC01A7FF, "UPLINK Network GmbH"},
    {0xFC01A800, 0xFC01ABFF, "Nynet Ltd"},
    {0xFC01AC00, 0xFC01AFFF, "ETA2U SRL"},
    {0xFC01B000, 0xFC01B3FF, "Institute Digital Engineering at Technical University Wurzburg-Schweinfurt"},
    {0xFC01B400, 0xFC01B7FF, "MClimate"},
    {0xFC01B800, 0xFC01BBFF, "Cibicom A/S"},
    {0xFC01BC00, 0xFC01BFFF, "Archipelagos Labs"},
    {0xFC01C000, 0xFC01C3FF, "Akenza AG"},
    {0xFC01C400, 0xFC01C7FF, "Ticae Telecom S.L."},
    {0xFC01C800, 0xFC01CBFF, "Unabiz"},
    {0xFC01CC00, 0xFC01CFFF, "SLY Inc."},
    {0xFC01D000, 0xFC01D3FF, "Swisscom"},
    {0xFC01D400, 0xFC01D7FF, "Nell Inc"},
    {0xFC01D800, 0xFC01DBFF, "Omantel"},
    {0xFC01DC00, 0xFC01DFFF, "Chirp Wireless"},
    // NetID type 7: prefix 11111110, 17-bit NwkID, 7-bit NwkAddr. These NetIDs are
    // assigned in steps of 0x10 (entry n is NetID 0xE00000 + n * 0x10) and the NwkID
    // is the NetID's low 17 bits, so entry n covers the 128 addresses from
    // 0xFE000000 + n * 0x800; the addresses between the entries are unassigned.
    {0xFE000000, 0xFE00007F, "RESERVED"},
    {0xFE000800, 0xFE00087F, "RESERVED"},
    {0xFE001000, 0xFE00107F, "Techtenna b.v."},
    {0xFE001800, 0xFE00187F, "LNX Solutions"},
    {0xFE002000, 0xFE00207F, "Cometa Sas"},
    {0xFE002800, 0xFE00287F, "Provincie Zeeland / Pollex"},
    {0xFE003000, 0xFE00307F, "Intersaar GmbH"},
    {0xFE003800, 0xFE00387F, "Wyld Networks"},
    {0xFE004000, 0xFE00407F, "HeNet B.V."},
    {0xFE004800, 0xFE00487F, "SkyNet IoT"},
    {0xFE005000, 0xFE00507F, "Kanton Zug"},
    {0xFE005800, 0xFE00587F, "Nebra Ltd"},
    {0xFE006000, 0xFE00607F, "unassigned"},
    {0xFE006800, 0xFE00687F, "Borough Smart"},
    {0xFE007000, 0xFE00707F, "ISILINE s.r.l."},
    {0xFE007800, 0xFE00787F, "Schippers Europe B.V."},
    {0xFE008000, 0xFE00807F, "Meshed Pty Ltd"},
    {0xFE008800, 0xFE00887F, "RemEX Technologies Limited"},
    {0xFE009000, 0xFE00907F, "Actility"},
    {0xFE009800, 0xFE00987F, "Provincie Zeeland / Pollex"},
    {0xFE00A000, 0xFE00A07F, "Tracpac Ltd"},
    {0xFE00A800, 0xFE00A87F, "Cometa Sas"},
    {0xFE00B000, 0xFE00B07F, "VTM IoT"},
    {0xFE00B800, 0xFE00B87F, "Autoskope GmbH"},
    {0xFE00C000, 0xFE00C07F, "Clariane"},
    {0xFE00C800, 0xFE00C87F, "Clariane"},
    {0xFE00D000, 0xFE00D07F, "Sparknet Technologies"},
    {0xFE00D800, 0xFE00D87F, "Actility"},
};

// The same text as in the table's own unassigned rows, so a caller sees no difference between such
// a row and an address that no row covers.
constexpr std::string_view kUnassignedLabel = "unassigned";

// Run by the compiler alone, so a misplaced or overlapping row stops the build and costs nothing
// at run time.
consteval bool netIdRangesAscendingAndDisjoint() {
    for (std::size_t i = 0; i < std::size(kNetIdRanges); ++i) {
        if (kNetIdRanges[i].first > kNetIdRanges[i].last) return false;
        // Both bounds are inclusive, so even one shared address is an overlap. Neighbours such as
        // 0x01FFFFFF and 0x02000000 pass, and so do gaps.
        if (i > 0 && kNetIdRanges[i - 1].last >= kNetIdRanges[i].first) return false;
        // An empty label would make getNetId return an empty name for an address it did find.
        if (kNetIdRanges[i].label.empty()) return false;
    }
    return true;
}

// Catches a row lost or doubled while editing, which the order check alone could miss; change the
// number together with the table.
static_assert(std::size(kNetIdRanges) == 267, "operator table must hold 267 ranges");
static_assert(netIdRangesAscendingAndDisjoint(), "operator table ranges must be ascending and disjoint");

}  // namespace

// A view of the constant table, not a copy: it stays valid for the whole run, in ascending order
// of the range starts.
std::span<const NetIdRange> netIdRanges() {
    return kNetIdRanges;
}

std::string getNetId(std::string_view devaddr) {
    // Expects the address with its most significant digit first, as in "26011BDA". Text without
    // hex digits reads as 0, which lies in the first range.
    const std::uint32_t address = hexStringToUint32(devaddr);
    // The ranges are disjoint and sorted, so only the last range starting at or
    // below the address can contain it.
    const auto* const begin = std::begin(kNetIdRanges);
    // Finds the first range that starts above the address. For 0x26011BDA that is the one from
    // 0x28000000, so the candidate is the row before it, 0x26000000 to 0x27FFFFFF, "The Things
    // Network".
    const auto* const after = std::upper_bound(begin, std::end(kNetIdRanges), address,
                                               [](std::uint32_t a, const NetIdRange& r) { return a < r.first; });
    // The test against begin must come first, since there is no row before the first one. The
    // upper bound must be checked because the table has gaps: for 0x80000000 the candidate ends at
    // 0x7FFFFFFF, and for 0xFE000080 at 0xFE00007F, so both are unassigned.
    if (after != begin && address <= (after - 1)->last) return std::string((after - 1)->label);
    return std::string(kUnassignedLabel);
}
