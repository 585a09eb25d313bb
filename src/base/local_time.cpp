// Quellmere's clock and the calendar arithmetic on its readings.
#include "base/local_time.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back (H. Hinnant's algorithms), so that times need no time zone.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

LocalSeconds civilSeconds(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                          unsigned second) {
    return daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
}

std::optional<LocalSeconds> localSecondsOf(std::string_view datetime) {
    if (datetime.size() != 19 || datetime[4] != '-' || datetime[7] != '-' || datetime[10] != ' ' ||
        datetime[13] != ':' || datetime[16] != ':') {
        return std::nullopt;
    }
    constexpr std::size_t kAt[] = {0, 5, 8, 11, 14, 17};
    unsigned v[6];
    for (std::size_t i = 0; i < 6; ++i) {
        const char* begin = datetime.data() + kAt[i];
        const char* end = begin + (i == 0 ? 4 : 2);
        const auto [stop, error] = std::from_chars(begin, end, v[i]);
        if (error != std::errc() || stop != end) return std::nullopt;
    }
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
    return civilSeconds(v[0], v[1], v[2], v[3], v[4], v[5]);
}

std::string datetimeText(LocalSeconds seconds) {
    seconds = std::clamp<LocalSeconds>(seconds, -62167219200, 253402300799);
    const std::int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    const auto rest = static_cast<int>(seconds - days * 86400);
    std::int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    civilFromDays(days, y, m, d);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(y), m, d, rest / 3600,
                  rest / 60 % 60, rest % 60);
    return text;
}

std::string dateText(LocalSeconds seconds) {
    return datetimeText(seconds).substr(0, 10);
}

LocalSeconds localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return civilSeconds(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                        static_cast<unsigned>(local.tm_mday), static_cast<unsigned>(local.tm_hour),
                        static_cast<unsigned>(local.tm_min), static_cast<unsigned>(local.tm_sec));
}
