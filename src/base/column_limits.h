#pragma once
// What the database's columns hold, as checks for values that come from
// outside (a gateway's datagram) before they reach a table: MariaDB in strict
// mode refuses a whole statement for one value beyond its column.

#include <cstddef>
#include <string_view>

// Bytes a TEXT column holds at most.
inline constexpr std::size_t kTextColumnBytes = 65535;

// Whether `text` is well-formed UTF-8 (RFC 3629: no overlong form, no
// surrogate, nothing beyond U+10FFFF), which a utf8mb4 column takes whole.
bool isValidUtf8(std::string_view text);

// Days of `month` (1 to 12) in `year` of the Gregorian calendar; 0 for a
// month outside 1 to 12.
int daysInMonth(int year, int month);

// Whether `text` is "YYYY-MM-DD hh:mm:ss" naming a real day and time that a
// DATETIME column holds: from 1000-01-01 00:00:00 to 9999-12-31 23:59:59.
bool isDatetimeText(std::string_view text);
