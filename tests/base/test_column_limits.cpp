// What the database's columns hold: UTF-8 for utf8mb4 text, the DATETIME
// range and the calendar.

#include <gtest/gtest.h>

#include <string>

#include "base/column_limits.h"

namespace {

TEST(ColumnLimits, Utf8IsWellFormedAsUnicodeDefinesIt) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {std::string("a\0b", 3), true},
        {"\x7F", true},
        {"\xC2\x80", true},                  // U+0080
        {"\xDF\xBF", true},                  // U+07FF
        {"\xE0\xA0\x80", true},              // U+0800
        {"\xED\x9F\xBF", true},              // U+D7FF
        {"\xEE\x80\x80", true},              // U+E000
        {"\xEF\xBF\xBF", true},              // U+FFFF
        {"\xF0\x90\x80\x80", true},          // U+10000
        {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
        {"Z\xC3\xBCrich \xE2\x82\xAC", true},
        {"\x80", false},                     // a continuation byte alone
        {"\xC0\xAF", false},                 // overlong '/'
        {"\xC1\xBF", false},
        {"\xE0\x9F\xBF", false},             // overlong U+07FF
        {"\xF0\x8F\xBF\xBF", false},         // overlong U+FFFF
        {"\xED\xA0\x80", false},             // surrogate U+D800
        {"\xED\xBF\xBF", false},             // surrogate U+DFFF
        {"\xF4\x90\x80\x80", false},         // U+110000
        {"\xF5\x80\x80\x80", false},
        {"\xFF\xFE", false},
        {"\xE2\x82", false},                 // cut short
        {"\xE2\x82" "a", false},
        {"\xF0\x9F\x98", false},
        {"a\xC3", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
    }
}

TEST(ColumnLimits, DatetimeTextIsARealTimeWithinTheColumnsRange) {
    const struct {
        const char* text;
        bool fits;
    } cases[] = {
        {"1000-01-01 00:00:00", true},
        {"9999-12-31 23:59:59", true},
        {"2024-02-29 12:30:45", true},
        {"2000-02-29 00:00:00", true},
        {"0999-12-31 23:59:59", false},
        {"10000-01-01 00:00:00", false},
        {"1900-02-29 00:00:00", false},
        {"2023-02-29 00:00:00", false},
        {"2024-04-31 00:00:00", false},
        {"2024-00-10 00:00:00", false},
        {"2024-13-10 00:00:00", false},
        {"2024-05-00 00:00:00", false},
        {"2024-05-01 24:00:00", false},
        {"2024-05-01 23:60:00", false},
        {"2024-05-01 23:59:60", false},
        {"2024-05-01T10:00:00", false},
        {"2024-05-01 10:00", false},
        {"2024-05-01 10:00:00 ", false},
        {"2024-5-01 10:00:00", false},
        {"+024-05-01 10:00:00", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isDatetimeText(c.text), c.fits) << c.text;
}

}  // namespace
