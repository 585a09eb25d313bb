#pragma once
// Text helpers shared by every unit: the console log, local time stamps, the
// key lookup in gateway JSON text, number conversions, base64 decoding and the
// operator lookup of a device address.

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Console log levels, compared as numbers: a message is written when its level
// is at or below the threshold.
enum class LogLevel : int { Silent = 0, Error = 1, Normal = 2, Verbose = 3 };

// True when a message of `level` would be written; lets callers skip building
// texts that would be filtered out.
bool logEnabled(LogLevel level);

// Writes `message` and a line feed to standard output and flushes, when `level`
// passes the threshold. The threshold is Normal until it is set. Safe to call
// from several threads: lines never interleave. The threshold is set once at
// start-up, before any other thread runs.
void logMessage(LogLevel level, std::string_view message);

// Validates `level` (0 to 3) and makes it the threshold.
// Throws std::invalid_argument for any other value; the threshold is then kept.
void setLogLevel(int level);

// Validates `level` (0 to 3) and returns it as a LogLevel; changes nothing.
// Throws std::invalid_argument for any other value.
LogLevel parseLogLevel(int level);

// Applies the configured level. Throws std::runtime_error
// ("Error initializing logger: " + reason) for a level outside 0 to 3.
void initializeLogger(int logLevelValue);

// Current local time as "%Y-%m-%d %H:%M:%S" (19 characters, whole seconds).
std::string getLocalTimestamp();
// `when` in the same form.
std::string formatLocalTimestamp(std::time_t when);

// Value of the member `keyName` of the JSON object `jsonData`: one of the
// object's own members (not of an object nested in it), the first when the
// key repeats. A string gives its characters with the escapes decoded, any
// other value its text (a number as written, an object or array with its
// brackets). Empty text when the object has no such member or is not
// well-formed up to and including it (json.h says what is read). Never reads
// outside `jsonData`.
std::string getJsonValue(std::string_view jsonData, std::string_view keyName);

// Hexadecimal text to an unsigned 32-bit number (optional 0x prefix, leading
// white space skipped, stops at the first non-hex character). 0 without
// digits, 4294967295 when the value does not fit. Silent.
std::uint32_t hexStringToUint32(std::string_view hexStr);

// Decimal text to int, as std::stoi does. On failure writes a message to
// standard error and returns 0.
std::int32_t stringToInt(std::string_view str);

// Decimal text to float, as std::stof does with a '.' decimal point in every
// locale. On failure writes a message to standard error and returns 0.0: text
// that does not start with a number, or that is not a finite number (NaN,
// inf, infinity in any case and sign), gets the invalid-text message, a
// number beyond the float range the range message.
float stringToFloat(std::string_view str);

// The value stringToFloat gives for `str` when it writes no message; nullopt
// where it would write one. Silent.
std::optional<float> finiteFloat(std::string_view str);

// 6-bit value of one character of the standard base64 alphabet.
// Throws std::invalid_argument("Ungültiges Base64-Zeichen") for any other byte.
int base64CharToValue(char c);

// Decodes base64 text to bytes, up to the first pad character.
// Throws std::invalid_argument("Ungültiges Base64-Zeichen") for a character
// outside the alphabet; no partial result is returned then.
std::vector<std::uint8_t> base64ToHexArray(std::string_view base64String);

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
