// The dashboard's SQL and the JSON made of its rows.
#include "web/dashboard_queries.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <map>
#include <unordered_map>
#include <vector>

namespace web {
namespace {

constexpr const char* kTimeFormat = "'%Y-%m-%d %H:%i:%s'";

Json integerOrNull(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    long long n = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (error != std::errc() || end != value->data() + value->size()) return nullptr;
    return n;
}

Json numberOrNull(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    double d = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), d);
    if (error != std::errc() || end != value->data() + value->size()) return nullptr;
    return d;
}

Json textOrNull(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    return *value;
}

long long integerOr(const std::optional<std::string>& value, long long fallback) {
    const Json j = integerOrNull(value);
    return j.is_null() ? fallback : j.get<long long>();
}

double numberOr(const std::optional<std::string>& value, double fallback) {
    const Json j = numberOrNull(value);
    return j.is_null() ? fallback : j.get<double>();
}

// `t` as an SQL literal of a DATETIME.
std::string timeLiteral(LocalSeconds t) {
    return "'" + datetimeText(t) + "'";
}

// The seconds from a DATETIME column to `now`, in SQL, as secondsAgo counts
// them.
std::string secondsAgoSql(const std::string& column, LocalSeconds now) {
    return "GREATEST(0, TIMESTAMPDIFF(SECOND, " + column + ", " + timeLiteral(now) + "))";
}

Json hourAxis(const std::string& start, int hours) {
    Json axis = Json::array();
    for (int i = 0; i < hours; ++i) axis.push_back(addHours(start, i));
    return axis;
}

// Columns of a device row, in the order deviceRow reads them.
std::string deviceColumns(LocalSeconds now) {
    return std::string("id, device_addr, network, DATE_FORMAT(datetime, ") + kTimeFormat + "), " +
           secondsAgoSql("datetime", now) + ", fcnt, packet_counter, rssi, snr, gateway_eui, payload";
}

Json deviceRow(const DbRow& row) {
    Json device;
    device["device_addr"] = textOrNull(row[1]);
    device["network"] = textOrNull(row[2]);
    device["last_heard"] = textOrNull(row[3]);
    device["last_heard_seconds_ago"] = integerOrNull(row[4]);
    device["fcnt"] = integerOrNull(row[5]);
    device["packets"] = integerOrNull(row[6]);
    device["rssi"] = numberOrNull(row[7]);
    device["snr"] = numberOrNull(row[8]);
    device["gateway_eui"] = textOrNull(row[9]);
    device["payload"] = textOrNull(row[10]);
    return device;
}

// The address of a listed device as devicelog writes it.
std::string addrText(std::uint32_t addr) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", addr);
    return text;
}

}  // namespace

std::string addHours(const std::string& hourText, int hours) {
    std::tm tm{};
    if (std::sscanf(hourText.c_str(), "%d-%d-%d %d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour) != 4) {
        return hourText;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t t = timegm(&tm) + static_cast<std::time_t>(hours) * 3600;
    std::tm out{};
    gmtime_r(&t, &out);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:00:00", &out);
    return text;
}

std::string windowStart(LocalSeconds now, int hours) {
    return datetimeText(hourStart(now) - static_cast<LocalSeconds>(hours - 1) * 3600);
}

Json overviewAnswer(DashboardDb::Lease& db, const DeviceTable::Overview& devices, LocalSeconds now) {
    const std::string today = timeLiteral(dayStart(now));
    const std::string upSince = timeLiteral(now - kQuietAfterSeconds);
    // The device table's first sightings and the gateways are small or
    // indexed: asked of the database.
    const DbRows rows = db.query(
        "SELECT (SELECT COUNT(*) FROM quellmere_device WHERE first_seen >= " + today + "), "
        "(SELECT COUNT(*) FROM quellmere_gateway WHERE last_seen >= " + upSince + "), "
        "(SELECT COUNT(*) FROM quellmere_gateway WHERE last_seen < " + upSince + ")");
    const DbRow& r = rows.at(0);
    Json answer;
    answer["devices"] = devices.devices;
    answer["active"] = {{"hour", devices.activeHour}, {"day", devices.activeDay}, {"week", devices.activeWeek}};
    answer["new_today"] = integerOr(r[0], 0);
    answer["operators"] = devices.operators;
    answer["gateways"] = {{"up", integerOr(r[1], 0)}, {"quiet", integerOr(r[2], 0)}};
    answer["generated_at"] = datetimeText(now);
    return answer;
}

Json trafficAnswer(DashboardDb::Lease& db, const TrafficParams& params, LocalSeconds now) {
    const std::string start = windowStart(now, params.hours);
    const std::string kind = params.byGateway ? "gateway" : "network";
    const std::string window = "FROM quellmere_traffic_hour WHERE kind = '" + kind + "' AND hour >= '" + start + "'";
    // The rows as they are, each writer's apart, summed below: a range of the
    // primary key read in its order (grouping and sorting them in SQL took a
    // temporary table and a sort of 48,000 rows from 1,000 gateways). The
    // hour column holds whole hours, read as such.
    std::string rowsSql = "SELECT hour, name, uplinks, airtime " + window;
    const std::size_t n = static_cast<std::size_t>(params.hours);
    // With `top`: the busiest names by the daily table over the days the
    // window touches (a row a name and day), their hours by the name index,
    // and the rest as the hours' totals less theirs: the 48,000 rows of
    // every gateway are then summed by the server, never sent.
    std::size_t othersCount = 0;
    std::vector<long long> hourUplinks(n, 0);
    std::vector<double> hourAirtime(n, 0.0);
    std::map<std::string, int> index;  // hour text -> position on the axis
    for (int i = 0; i < params.hours; ++i) index.emplace(addHours(start, i), i);
    const auto slotOf = [&index](const std::optional<std::string>& hour) -> std::optional<std::size_t> {
        if (!hour || hour->size() < 13) return std::nullopt;
        const auto at = index.find(hour->substr(0, 13) + ":00:00");
        if (at == index.end()) return std::nullopt;
        return static_cast<std::size_t>(at->second);
    };
    if (params.top > 0) {
        const DbRows ranked = db.query("SELECT name, SUM(uplinks) AS n FROM quellmere_traffic_day WHERE kind = '" +
                                       kind + "' AND day >= DATE('" + start + "') GROUP BY name ORDER BY n DESC, name");
        const std::size_t shown = std::min(ranked.size(), static_cast<std::size_t>(params.top));
        othersCount = ranked.size() - shown;
        rowsSql += " AND name IN (''";
        for (std::size_t i = 0; i < shown; ++i) rowsSql += ", '" + db.escape(ranked[i][0].value_or("")) + "'";
        rowsSql += ")";
        for (const DbRow& row : db.query("SELECT hour, SUM(uplinks), SUM(airtime) " + window + " GROUP BY hour")) {
            if (const auto slot = slotOf(row[0])) {
                hourUplinks[*slot] += integerOr(row[1], 0);
                hourAirtime[*slot] += numberOr(row[2], 0.0);
            }
        }
    }
    const DbRows rows = db.query(rowsSql);
    struct Series {
        std::string name;
        std::vector<long long> uplinks;
        std::vector<double> airtime;
        long long uplinksTotal = 0;
        double airtimeTotal = 0;
    };
    std::unordered_map<std::string, Series> byName;
    // Rows come in hour order: the hour's slot is looked up when it changes.
    std::optional<std::string> lastHour;
    std::optional<std::size_t> slot;
    for (const DbRow& row : rows) {
        if (!row[0] || !row[1]) continue;
        if (row[0] != lastHour) {
            lastHour = row[0];
            slot = slotOf(row[0]);
        }
        if (!slot) continue;
        Series& s = byName[*row[1]];
        if (s.uplinks.empty()) {
            s.name = *row[1];
            s.uplinks.assign(n, 0);
            s.airtime.assign(n, 0.0);
        }
        const long long uplinks = integerOr(row[2], 0);
        const double airtime = numberOr(row[3], 0.0);
        s.uplinks[*slot] += uplinks;
        s.airtime[*slot] += airtime;
        s.uplinksTotal += uplinks;
        s.airtimeTotal += airtime;
    }
    std::vector<const Series*> series;
    double total = 0;
    for (const auto& [name, s] : byName) {
        series.push_back(&s);
        total += s.airtimeTotal;
    }
    std::sort(series.begin(), series.end(), [](const Series* a, const Series* b) { return a->name < b->name; });
    Json others = nullptr;
    if (params.top > 0) {
        std::stable_sort(series.begin(), series.end(),
                         [](const Series* a, const Series* b) { return a->uplinksTotal > b->uplinksTotal; });
        total = 0;
        for (const double a : hourAirtime) total += a;
        if (othersCount > 0) {
            double othersAirtime = 0;
            for (const Series* s : series) {
                for (std::size_t h = 0; h < n; ++h) {
                    hourUplinks[h] -= s->uplinks[h];
                    hourAirtime[h] -= s->airtime[h];
                }
            }
            for (double& a : hourAirtime) {
                a = std::max(a, 0.0);  // what summing in another order leaves
                othersAirtime += a;
            }
            others = {{"count", othersCount},
                      {"uplinks", hourUplinks},
                      {"airtime_seconds", hourAirtime},
                      {"share", total > 0 ? othersAirtime / total : 0.0}};
        }
    }
    Json answer;
    answer["hours"] = hourAxis(start, params.hours);
    answer["series"] = Json::array();
    answer["airtime_share"] = Json::array();
    for (const Series* s : series) {
        answer["series"].push_back({{"name", s->name}, {"uplinks", s->uplinks}, {"airtime_seconds", s->airtime}});
        answer["airtime_share"].push_back({{"name", s->name},
                                           {"airtime_seconds", s->airtimeTotal},
                                           {"share", total > 0 ? s->airtimeTotal / total : 0.0}});
    }
    if (params.top > 0) answer["others"] = std::move(others);
    return answer;
}

Json operatorsAnswer(DashboardDb::Lease& db, const std::vector<DeviceTable::Operator>& operators,
                    LocalSeconds now) {
    const DbRows airtime = db.query(
        "SELECT name, SUM(airtime) FROM quellmere_traffic_hour WHERE kind = 'network' "
        "AND hour >= '" + windowStart(now, 24) + "' GROUP BY name");
    std::map<std::string, double> airtimeByName;
    for (const DbRow& row : airtime) {
        if (row[0]) airtimeByName[*row[0]] = numberOr(row[1], 0.0);
    }
    std::int64_t devices = 0;
    for (const DeviceTable::Operator& o : operators) devices += o.devices;
    Json answer;
    answer["operators"] = Json::array();
    for (const DeviceTable::Operator& o : operators) {
        const auto air = airtimeByName.find(o.network);
        Json op;
        op["network"] = o.network;
        op["devices"] = o.devices;
        op["packets"] = o.packets;
        op["share"] = devices > 0 ? static_cast<double>(o.devices) / static_cast<double>(devices) : 0.0;
        op["airtime_seconds_24h"] = air == airtimeByName.end() ? 0.0 : air->second;
        op["rssi_mean"] = o.rssiMean;
        op["snr_mean"] = o.snrMean;
        op["last_heard"] = datetimeText(o.lastHeard);
        op["last_heard_seconds_ago"] = secondsAgo(o.lastHeard, now);
        answer["operators"].push_back(std::move(op));
    }
    return answer;
}

DeviceTable::Query deviceQuery(const DeviceListParams& params) {
    DeviceTable::Query query;
    query.prefixDigits = static_cast<int>(params.prefix.size());
    if (!params.prefix.empty()) {
        std::from_chars(params.prefix.data(), params.prefix.data() + params.prefix.size(), query.prefix, 16);
    }
    query.network = params.network;
    query.gateway = params.gateway;
    query.sort = params.sort;
    query.ascending = params.ascending;
    // One more than the page: whether there is a next page.
    query.count = static_cast<std::size_t>(params.limit) + 1;
    if (params.cursor) {
        const std::optional<std::int64_t> key = cursorKey(params.sort, params.cursor->value);
        if (!key || params.cursor->id < 0 || params.cursor->id > UINT32_MAX) {
            throw BadParameter("cursor is not one this list gave (start again without it)");
        }
        query.after = DeviceTable::Position{*key, static_cast<std::uint32_t>(params.cursor->id)};
    }
    return query;
}

Json devicesAnswer(DashboardDb::Lease& db, const std::vector<DeviceTable::Position>& listed,
                   const DeviceListParams& params, LocalSeconds now) {
    const std::size_t shown = std::min(listed.size(), static_cast<std::size_t>(params.limit));
    // The rows themselves from devicelog, by its index on the address; of
    // several rows of one address the latest.
    std::map<std::string, DbRow> rows;
    if (shown > 0) {
        std::string sql = "SELECT " + deviceColumns(now) + " FROM devicelog WHERE device_addr IN (";
        for (std::size_t i = 0; i < shown; ++i) sql += (i > 0 ? ", '" : "'") + addrText(listed[i].addr) + "'";
        sql += ") ORDER BY id";
        for (DbRow& row : db.query(sql)) {
            std::string addr = row[1].value_or("");
            for (char& c : addr) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
            rows[addr] = std::move(row);
        }
    }
    Json answer;
    answer["devices"] = Json::array();
    for (std::size_t i = 0; i < shown; ++i) {
        const auto row = rows.find(addrText(listed[i].addr));
        if (row != rows.end()) answer["devices"].push_back(deviceRow(row->second));
    }
    answer["next"] = nullptr;
    if (listed.size() > shown && shown > 0) {
        const DeviceTable::Position& last = listed[shown - 1];
        DeviceCursor cursor;
        cursor.sort = params.sort;
        cursor.value = cursorValueText(params.sort, last.key);
        cursor.id = last.addr;
        answer["next"] = cursorText(cursor);
    }
    return answer;
}

std::optional<Json> deviceAnswer(DashboardDb::Lease& db, const std::string& deviceAddr, LocalSeconds now) {
    const DbRows rows =
        db.query("SELECT " + deviceColumns(now) + " FROM devicelog WHERE device_addr = '" + deviceAddr +
                 "' ORDER BY id DESC LIMIT 1");
    if (rows.empty()) return std::nullopt;
    Json device = deviceRow(rows[0]);
    const DbRows first = db.query(std::string("SELECT DATE_FORMAT(first_seen, ") + kTimeFormat +
                                  ") FROM quellmere_device WHERE device_addr = '" + deviceAddr + "'");
    device["first_seen"] = first.empty() ? Json(nullptr) : textOrNull(first[0][0]);
    const DbRows days = db.query("SELECT DATE_FORMAT(day, '%Y-%m-%d'), uplinks FROM quellmere_device_day "
                                 "WHERE device_addr = '" + deviceAddr + "' ORDER BY day");
    Json answer;
    answer["device"] = std::move(device);
    answer["per_day"] = Json::array();
    for (const DbRow& row : days) answer["per_day"].push_back({{"day", textOrNull(row[0])}, {"uplinks", integerOr(row[1], 0)}});
    return answer;
}

Json gatewaysAnswer(DashboardDb::Lease& db, const std::string& tileUrl, LocalSeconds now) {
    const DbRows rows = db.query(
        std::string("SELECT gateway_eui, DATE_FORMAT(last_seen, ") + kTimeFormat + "), " +
        secondsAgoSql("last_seen", now) + ", DATE_FORMAT(first_seen, " + kTimeFormat +
        "), last_address, protocol_version, latitude, longitude, altitude, rx_received, rx_ok, rx_forwarded, "
        "downlinks_received, tx_emitted, ack_ratio, uplinks, crc_failed, join_requests, other_entries "
        "FROM quellmere_gateway ORDER BY gateway_eui");
    Json answer;
    answer["gateways"] = Json::array();
    for (const DbRow& row : rows) {
        Json g;
        const long long ago = integerOr(row[2], kQuietAfterSeconds + 1);
        g["gateway_eui"] = textOrNull(row[0]);
        g["status"] = ago <= kQuietAfterSeconds ? "up" : "quiet";
        g["last_seen"] = textOrNull(row[1]);
        g["last_seen_seconds_ago"] = integerOrNull(row[2]);
        g["first_seen"] = textOrNull(row[3]);
        g["last_address"] = textOrNull(row[4]);
        g["protocol_version"] = integerOrNull(row[5]);
        g["latitude"] = numberOrNull(row[6]);
        g["longitude"] = numberOrNull(row[7]);
        g["altitude"] = integerOrNull(row[8]);
        static constexpr const char* kCounters[] = {"rx_received", "rx_ok", "rx_forwarded", "downlinks_received",
                                                    "tx_emitted"};
        for (std::size_t i = 0; i < std::size(kCounters); ++i) g[kCounters[i]] = integerOr(row[9 + i], 0);
        g["ack_ratio"] = numberOrNull(row[14]);
        const long long uplinks = integerOr(row[15], 0);
        const long long crcFailed = integerOr(row[16], 0);
        const long long joins = integerOr(row[17], 0);
        const long long others = integerOr(row[18], 0);
        g["uplinks"] = uplinks;
        g["crc_failed"] = crcFailed;
        g["join_requests"] = joins;
        g["other_entries"] = others;
        // Of every reception Quellmere was told of, the share that failed
        // its CRC; null before the first.
        const long long received = uplinks + crcFailed + joins + others;
        g["crc_error_ratio"] =
            received > 0 ? Json(static_cast<double>(crcFailed) / static_cast<double>(received)) : Json(nullptr);
        answer["gateways"].push_back(std::move(g));
    }
    answer["quiet_after_seconds"] = kQuietAfterSeconds;
    answer["tile_url"] = tileUrl;
    return answer;
}

std::optional<Json> gatewayHoursAnswer(DashboardDb::Lease& db, const std::string& gatewayEui, int hours,
                                       LocalSeconds now) {
    if (db.query("SELECT 1 FROM quellmere_gateway WHERE gateway_eui = '" + gatewayEui + "'").empty()) {
        return std::nullopt;
    }
    const std::string start = windowStart(now, hours);
    const DbRows rows = db.query(
        "SELECT DATE_FORMAT(hour, '%Y-%m-%d %H:00:00'), SUM(uplinks) FROM quellmere_traffic_hour "
        "WHERE kind = 'gateway' AND name = '" + gatewayEui + "' AND hour >= '" + start + "' GROUP BY hour");
    std::map<std::string, long long> byHour;
    for (const DbRow& row : rows) byHour[row[0].value_or("")] += integerOr(row[1], 0);
    Json answer;
    answer["hours"] = hourAxis(start, hours);
    answer["uplinks"] = Json::array();
    for (const Json& hour : answer["hours"]) {
        const auto at = byHour.find(hour.get<std::string>());
        answer["uplinks"].push_back(at == byHour.end() ? 0 : at->second);
    }
    return answer;
}

}  // namespace web
