// Console log, local time stamps, the JSON key lookup, number conversions and
// base64 decoding.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/functions.h"
#include "base/log.h"

namespace {

// The conversion messages, spelled as UTF-8 bytes so that the comparison does
// not depend on how this file is encoded. A literal is split after an escape
// when the next letter would otherwise be read as a further hex digit.
const std::string kIntInvalid =
    "Ung\xC3\xBCltiger String: Kann nicht in einen Integer konvertiert werden. R\xC3\xBC"
    "ckgabe: 0\n";
const std::string kIntRange =
    "Wert au\xC3\x9F"
    "erhalb des g\xC3\xBCltigen Bereichs f\xC3\xBCr einen Integer. R\xC3\xBC"
    "ckgabe: 0\n";
const std::string kFloatInvalid =
    "Ung\xC3\xBCltiger String: Kann nicht in einen Float konvertiert werden. R\xC3\xBC"
    "ckgabe: 0.0\n";
const std::string kFloatRange =
    "Wert au\xC3\x9F"
    "erhalb des g\xC3\xBCltigen Bereichs f\xC3\xBCr einen Float. R\xC3\xBC"
    "ckgabe: 0.0\n";
const std::string kBase64Invalid = "Ung\xC3\xBCltiges Base64-Zeichen";
const std::string kLevelRange = "Log level must be between 0 (Silent) and 3 (Verbose).";

// Writes one message per level, named by its level, and returns what reached
// standard output.
std::string logOneOfEach() {
    testing::internal::CaptureStdout();
    logMessage(LogLevel::Silent, "silent");
    logMessage(LogLevel::Error, "error");
    logMessage(LogLevel::Normal, "normal");
    logMessage(LogLevel::Verbose, "verbose");
    return testing::internal::GetCapturedStdout();
}

const char* const kOutputAtThreshold[] = {
    "silent\n",
    "silent\nerror\n",
    "silent\nerror\nnormal\n",
    "silent\nerror\nnormal\nverbose\n",
};

// Every test leaves the threshold at Normal, where the program starts.
class LogTest : public testing::Test {
protected:
    void TearDown() override { setLogLevel(2); }
};

TEST_F(LogTest, InitialThresholdIsNormal) {
    EXPECT_EQ(logOneOfEach(), kOutputAtThreshold[2]);
}

TEST_F(LogTest, ThresholdAtEveryLevel) {
    for (int threshold = 0; threshold <= 3; ++threshold) {
        SCOPED_TRACE(threshold);
        setLogLevel(threshold);
        EXPECT_EQ(logOneOfEach(), kOutputAtThreshold[threshold]);
    }
}

TEST_F(LogTest, MessageIsWrittenUnchangedWithOneLineFeed) {
    testing::internal::CaptureStdout();
    logMessage(LogLevel::Error, "");
    logMessage(LogLevel::Normal, "two\nlines");
    logMessage(LogLevel::Silent, std::string_view("nul\0inside", 10));
    constexpr char kExpected[] = "\ntwo\nlines\nnul\0inside\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(kExpected, sizeof kExpected - 1));
}

TEST_F(LogTest, InitializeLoggerAppliesValidLevelsSilently) {
    for (int level = 0; level <= 3; ++level) {
        SCOPED_TRACE(level);
        testing::internal::CaptureStdout();
        initializeLogger(level);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(logOneOfEach(), kOutputAtThreshold[level]);
    }
}

const int kInvalidLevels[] = {-1, 4, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};

TEST_F(LogTest, InitializeLoggerRejectsOutOfRangeAndKeepsThreshold) {
    setLogLevel(1);
    for (const int level : kInvalidLevels) {
        SCOPED_TRACE(level);
        try {
            initializeLogger(level);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Error initializing logger: " + kLevelRange);
        }
        EXPECT_EQ(logOneOfEach(), kOutputAtThreshold[1]);
    }
}

TEST_F(LogTest, SetLogLevelRejectsOutOfRangeAndKeepsThreshold) {
    setLogLevel(3);
    for (const int level : kInvalidLevels) {
        SCOPED_TRACE(level);
        try {
            setLogLevel(level);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), kLevelRange);
        }
        EXPECT_EQ(logOneOfEach(), kOutputAtThreshold[3]);
    }
}

TEST_F(LogTest, ParseLogLevelValidatesWithoutChangingThreshold) {
    setLogLevel(0);
    EXPECT_EQ(parseLogLevel(0), LogLevel::Silent);
    EXPECT_EQ(parseLogLevel(1), LogLevel::Error);
    EXPECT_EQ(parseLogLevel(2), LogLevel::Normal);
    EXPECT_EQ(parseLogLevel(3), LogLevel::Verbose);
    for (const int level : kInvalidLevels) {
        SCOPED_TRACE(level);
        try {
            (void)parseLogLevel(level);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), kLevelRange);
        }
    }
    EXPECT_EQ(logOneOfEach(), kOutputAtThreshold[0]);
}

std::string format(const std::tm& fields) {
    char text[32];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    return std::string(text, n);
}

std::string formatLocal(std::time_t t) {
    std::tm fields{};
    localtime_r(&t, &fields);
    return format(fields);
}

std::string formatUtc(std::time_t t) {
    std::tm fields{};
    gmtime_r(&t, &fields);
    return format(fields);
}

// Sets TZ for the duration of a test and puts the previous value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) setenv("TZ", previous_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

TEST(Timestamp, FormatAndAgreementWithLocalClock) {
    const std::time_t before = std::time(nullptr);
    const std::string stamp = getLocalTimestamp();
    const std::time_t after = std::time(nullptr);
    // "YYYY-MM-DD hh:mm:ss": digits everywhere but at the separators.
    ASSERT_EQ(stamp.size(), 19U) << stamp;
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char separator = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '\0';
        if (separator != '\0') EXPECT_EQ(stamp[i], separator) << stamp;
        else EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    }
    EXPECT_TRUE(stamp == formatLocal(before) || stamp == formatLocal(after)) << stamp;
}

TEST(Timestamp, UsesTheProcessTimeZone) {
    // 5 h 30 min east of UTC, without daylight saving: a stamp in UTC does not agree.
    const ScopedTimeZone zone("QMT-5:30");
    constexpr std::time_t kOffset = 5 * 3600 + 30 * 60;
    const std::time_t before = std::time(nullptr);
    const std::string stamp = getLocalTimestamp();
    const std::time_t after = std::time(nullptr);
    EXPECT_TRUE(stamp == formatUtc(before + kOffset) || stamp == formatUtc(after + kOffset))
        << stamp << " vs " << formatUtc(before + kOffset);
}

struct JsonCase {
    const char* name;
    std::string_view json;
    std::string_view key;
    std::string_view expected;
};

const JsonCase kJsonCases[] = {
    {"string", R"({"a":"x","b":1})", "a", "x"},
    {"string keeps its blanks", "{\"a\":\" \t x y \",\"b\":1}", "a", " \t x y "},
    {"escaped quote and backslash", R"({"a":"x\"y\\z","b":1})", "a", "x\"y\\z"},
    {"escaped solidus", R"({"data":"QDQS\/yY="})", "data", "QDQS/yY="},
    {"control escapes", R"({"a":"\b\f\n\r\t"})", "a", "\b\f\n\r\t"},
    {"unicode escapes to UTF-8", R"({"a":"\u0041\u00e9\u20AC"})", "a", "A\xC3\xA9\xE2\x82\xAC"},
    {"surrogate pair to one character", R"({"a":"\ud83d\ude00"})", "a", "\xF0\x9F\x98\x80"},
    {"lone surrogate to U+FFFD", R"({"a":"\ud83dx"})", "a", "\xEF\xBF\xBD" "x"},
    {"escape JSON does not have", R"({"a":"\x41"})", "a", ""},
    {"unterminated string", R"({"a":"xyz)", "a", ""},
    {"array with both brackets", R"({"rxpk":[{"a":1},{"b":[2,3]}],"z":3})", "rxpk", R"([{"a":1},{"b":[2,3]}])"},
    {"empty array", R"({"a":[],"b":1})", "a", "[]"},
    {"object", R"({"o":{"x":{"y":1},"z":2},"n":2})", "o", R"({"x":{"y":1},"z":2})"},
    {"brackets inside strings are text", R"({"o":{"x":"]","y":"}"},"n":2})", "o", R"({"x":"]","y":"}"})"},
    {"mismatched brackets", R"({"a":[1,{2]},"b":2})", "a", ""},
    {"unbalanced array", R"({"a":[1,[2,3]})", "a", ""},
    {"bare number", R"({"a":-12.5,"b":1})", "a", "-12.5"},
    {"bare ends at closing brace", R"({"a":true})", "a", "true"},
    {"bare null", R"({"a":null,"b":1})", "a", "null"},
    {"bare NaN reaches the conversion", R"({"a":NaN,"b":1})", "a", "NaN"},
    {"bare without comma or brace", R"({"a":123)", "a", ""},
    {"bare of other characters", R"({"a":12#3,"b":1})", "a", ""},
    {"blanks of every kind between tokens", "{ \"b\" :\t1 ,\r\n \"a\"\n:\r \"x\" \t}", "a", "x"},
    {"blanks around an object value", "{\"a\": \n{\"x\": 1, \"y\": [2, 3]}\t}", "a", "{\"x\": 1, \"y\": [2, 3]}"},
    {"only the object's own members", R"({"rxpk":[{"freq":868.1}],"stat":{"time":"T1"},"time":"T2"})", "time", "T2"},
    {"not in a nested object", R"({"rxpk":[{"rssi":-50}],"stat":{"rssi":3}})", "rssi", ""},
    {"first of duplicate keys", R"({"rssi":-50,"rssi":-60})", "rssi", "-50"},
    {"key matched whole", R"({"rssis":1,"xrssi":2,"rssi":3})", "rssi", "3"},
    {"key written with escapes", R"({"\u0072ssi":-7})", "rssi", "-7"},
    {"string value equal to key name", R"({"a":"rssi","rssi":5})", "rssi", "5"},
    {"malformed before the key", R"({"a":1 "k":2})", "k", ""},
    {"malformed after the key is not looked at", R"({"k":2,"a":})", "k", "2"},
    {"colon is the last character", R"({"a":1,"k":)", "k", ""},
    {"no colon after the key", R"({"a":1,"k")", "k", ""},
    {"not an object", R"(["k",1])", "k", ""},
    {"key absent", R"({"a":1})", "b", ""},
    {"empty text", "", "a", ""},
};

TEST(GetJsonValue, DelimitingRules) {
    for (const JsonCase& c : kJsonCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(getJsonValue(c.json, c.key), c.expected) << c.json;
    }
}

// The text ends where the view ends, even when more characters follow in
// memory: a string, bare or bracketed value must not be completed from them.
TEST(GetJsonValue, ReadsNothingBeyondTheGivenText) {
    const std::string buffer = R"({"s":"xy","n":12,"a":[1]})";
    const std::string_view whole(buffer);
    EXPECT_EQ(getJsonValue(whole.substr(0, 7), "s"), "");       // {"s":"x
    EXPECT_EQ(getJsonValue(whole.substr(0, 16), "n"), "");      // ...,"n":12
    EXPECT_EQ(getJsonValue(whole.substr(0, 23), "a"), "");      // ...,"a":[1
    EXPECT_EQ(getJsonValue(whole.substr(0, 3), "s"), "");       // {"s
    EXPECT_EQ(getJsonValue(whole.substr(0, 4), "s"), "");       // {"s"
    EXPECT_EQ(getJsonValue(whole.substr(0, 10), "s"), "xy");    // {"s":"xy",
    EXPECT_EQ(getJsonValue(whole, "a"), "[1]");
}

TEST(HexStringToUint32, ValuesAndFallbacksSilently) {
    struct Case {
        std::string_view text;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"0126abcd", 0x0126ABCDU},
        {"0126ABCD", 0x0126ABCDU},
        {"ffffffff", 0xFFFFFFFFU},
        {"0x1F", 31},
        {"0X1f", 31},
        {" \t\n1a", 26},
        {"12zz", 0x12},
        {"000000000001", 1},
        {"123456789", 0xFFFFFFFFU},
        {"100000000", 0xFFFFFFFFU},
        {"0x123456789abcdef0123", 0xFFFFFFFFU},
        {"", 0},
        {"   ", 0},
        {"zz", 0},
        {"0x", 0},
        {"0xg", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::uint32_t value = hexStringToUint32(c.text);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(err, "");
        EXPECT_EQ(out, "");
    }
}

TEST(StringToInt, ValuesFallbacksAndMessages) {
    struct Case {
        std::string_view text;
        std::int32_t expected;
        const std::string* message;  // nullptr: nothing is written
    };
    const Case cases[] = {
        {"42", 42, nullptr},
        {"  -17", -17, nullptr},
        {"+7", 7, nullptr},
        {"\t\n\v\f\r5", 5, nullptr},
        {"12abc", 12, nullptr},
        {"0x10", 0, nullptr},
        {"2147483647", 2147483647, nullptr},
        {"-2147483648", std::numeric_limits<std::int32_t>::min(), nullptr},
        {"", 0, &kIntInvalid},
        {"   ", 0, &kIntInvalid},
        {"abc", 0, &kIntInvalid},
        {"+", 0, &kIntInvalid},
        {"- 5", 0, &kIntInvalid},
        {"2147483648", 0, &kIntRange},
        {"-2147483649", 0, &kIntRange},
        {"99999999999999999999999999", 0, &kIntRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        const std::int32_t value = stringToInt(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message ? *c.message : "");
        EXPECT_EQ(value, c.expected);
    }
}

TEST(StringToFloat, ValuesFallbacksAndMessages) {
    struct Case {
        std::string_view text;
        float expected;
        std::string message;
    };
    const Case cases[] = {
        {"868.1", 868.1F, ""},
        {"-7.25dB", -7.25F, ""},
        {"  3.5", 3.5F, ""},
        {"+1e3", 1000.0F, ""},
        {"0x1p4", 16.0F, ""},
        {"", 0.0F, kFloatInvalid},
        {"abc", 0.0F, "abc" + kFloatInvalid},
        {"dB -7", 0.0F, "dB -7" + kFloatInvalid},
        {"1e39", 0.0F, kFloatRange},
        {"-1e39", 0.0F, kFloatRange},
        {"1e-50", 0.0F, kFloatRange},
        // Not a finite number: invalid text, whatever its spelling.
        {"NaN", 0.0F, "NaN" + kFloatInvalid},
        {"-nan", 0.0F, "-nan" + kFloatInvalid},
        {"inf", 0.0F, "inf" + kFloatInvalid},
        {"-Infinity", 0.0F, "-Infinity" + kFloatInvalid},
        {"+INF", 0.0F, "+INF" + kFloatInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        const float value = stringToFloat(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_FLOAT_EQ(value, c.expected);
        // The silent reading agrees: a value exactly where no message is written.
        testing::internal::CaptureStderr();
        const std::optional<float> silent = finiteFloat(c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(silent.has_value(), c.message.empty());
        if (silent) {
            EXPECT_FLOAT_EQ(*silent, c.expected);
        }
    }
}

TEST(Base64, CharValuesOverEveryByte) {
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        SCOPED_TRACE(b);
        const std::size_t index = alphabet.find(c);
        if (index != std::string_view::npos) {
            EXPECT_EQ(base64CharToValue(c), static_cast<int>(index));
            continue;
        }
        try {
            (void)base64CharToValue(c);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), kBase64Invalid);
        }
    }
}

TEST(Base64, DecodesBytesUpToFirstPad) {
    struct Case {
        std::string_view text;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {"", {}},
        {"Q", {}},
        {"QQ", {0x41}},
        {"QQ==", {0x41}},
        {"QUI", {0x41, 0x42}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        {"QUJDRA==", {0x41, 0x42, 0x43, 0x44}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"AP8A/w", {0x00, 0xFF, 0x00, 0xFF}},
        {"=", {}},
        {"QU=JD", {0x41}},
        {"QU= -_!\n\x80", {0x41}},
        {"QUJD=QUJD", {0x41, 0x42, 0x43}},
        // A real data uplink: MHDR 0x40, DevAddr 0x260B1234, FCtrl 0x80, ...
        {"QDQSCyaAAQABpJNeLPnBwQ==", {0x40, 0x34, 0x12, 0x0B, 0x26, 0x80, 0x01, 0x00, 0x01, 0xA4, 0x93, 0x5E, 0x2C,
                                      0xF9, 0xC1, 0xC1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64ToHexArray(c.text), c.bytes);
    }
}

TEST(Base64, LengthIsSixBitsPerCharacterRoundedDown) {
    for (std::size_t n = 0; n <= 24; ++n) {
        SCOPED_TRACE(n);
        const std::string text(n, 'w');
        const std::vector<std::uint8_t> bytes = base64ToHexArray(text);
        EXPECT_EQ(bytes.size(), n * 6 / 8);
        // "www" repeats the bytes C3 0C 30 ...: every byte is right, not only the count.
        const std::uint8_t pattern[] = {0xC3, 0x0C, 0x30};
        for (std::size_t i = 0; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], pattern[i % 3]) << i;
    }
}

TEST(Base64, InvalidCharacterThrowsWithoutPartialResult) {
    const std::string_view texts[] = {"QU I", "QU\nI", "QU-I", "QU_I", "QUJD\x80", "QUJDQUJD!", "QUJD QUI="};
    for (const std::string_view text : texts) {
        SCOPED_TRACE(text);
        try {
            (void)base64ToHexArray(text);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), kBase64Invalid);
        }
    }
}

}  // namespace
