#pragma once
// Quellmere's clock: the local time of this machine (its TZ), which stamps
// every time Quellmere stores (formatLocalTimestamp, functions.h), and the
// arithmetic on such times. Whatever is compared with a stored time ("now",
// "today", the first hour of a window, a retention's limit) is taken from this
// clock and given to the database as a value, never from the database's own
// clock (NOW(), CURDATE()), which runs in the database's time zone.
//
// The times are wall-clock readings without a time zone, "YYYY-MM-DD
// HH:MM:SS", and are counted as DATETIME arithmetic counts them: every day has
// 24 hours, the calendar's. A daylight-saving change therefore shows as the
// clock shows it: in autumn the hour before the change is read twice (its
// times repeat), in spring the hour of the change is never read. An hour's
// bucket of the history is the hour of the wall clock ("02:00:00" holds
// whatever was stamped 02:MM:SS), so every time lands in exactly one bucket:
// the repeated hour's bucket holds both of its passes, the skipped hour's
// bucket stays empty.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A reading of the clock in seconds from 1970-01-01 00:00:00 of the same
// clock (no time zone involved).
using LocalSeconds = std::int64_t;

// "YYYY-MM-DD HH:MM:SS" as LocalSeconds; nullopt when it is not such a time.
std::optional<LocalSeconds> localSecondsOf(std::string_view datetime);
// The reverse: "YYYY-MM-DD HH:MM:SS" (years 0000 to 9999, as DATETIME holds).
std::string datetimeText(LocalSeconds seconds);
// "YYYY-MM-DD".
std::string dateText(LocalSeconds seconds);
// The seconds of a date and time of the proleptic Gregorian calendar (no
// range check).
LocalSeconds civilSeconds(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                          unsigned second);
// The clock's reading now.
LocalSeconds localNow();

// The start of the hour and of the day that hold `t`.
inline LocalSeconds hourStart(LocalSeconds t) {
    return t - ((t % 3600) + 3600) % 3600;
}
inline LocalSeconds dayStart(LocalSeconds t) {
    return t - ((t % 86400) + 86400) % 86400;
}

// Seconds from `t` to `now`, never below 0: a time later than the clock (one
// stamped in the first pass of an autumn's repeated hour, read in its second;
// or by another instance whose clock runs ahead) counts as just now.
inline std::int64_t secondsAgo(LocalSeconds t, LocalSeconds now) {
    return now > t ? now - t : 0;
}
