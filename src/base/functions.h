#pragma once
// Text helpers shared by every unit: local time stamps, the key lookup in
// gateway JSON text, number conversions and base64 decoding.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
