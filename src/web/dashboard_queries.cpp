// The dashboard's SQL and the JSON made of its rows.
#include "web/dashboard_queries.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

namespace web {
namespace {

constexpr const char* kTimeFormat = "'%Y-%m-%d %H:%i:%s'";

// Of a value as text (std::string from DbRows, std::string_view from
// DbValues): nullopt for SQL NULL.
template <typename Text>
Json integerOrNull(const std::optional<Text>& value) {
    if (!value) return nullptr;
    long long n = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), n);
    if (error != std::errc() || end != value->data() + value->size()) return nullptr;
    return n;
}

template <typename Text>
Json numberOrNull(const std::optional<Text>& value) {
    if (!value) return nullptr;
    double d = 0;
    const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), d);
    if (error != std::errc() || end != value->data() + value->size()) return nullptr;
    return d;
}

template <typename Text>
Json textOrNull(const std::optional<Text>& value) {
    if (!value) return nullptr;
    return std::string(*value);
}

template <typename Text>
long long integerOr(const std::optional<Text>& value, long long fallback) {
    const Json j = integerOrNull(value);
    return j.is_null() ? fallback : j.get<long long>();
}

template <typename Text>
double numberOr(const std::optional<Text>& value, double fallback) {
    const Json j = numberOrNull(value);
    return j.is_null() ? fallback : j.get<double>();
}

// `t` as an SQL literal of a DATETIME.
std::string timeLiteral(LocalSeconds t) {
    std::string literal(1, '\'');
    literal += datetimeText(t);
    literal += '\'';
    return literal;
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

// Columns of a gateway row, in the order gatewayRow reads them.
std::string gatewayColumns(LocalSeconds now) {
    return std::string("gateway_eui, DATE_FORMAT(last_seen, ") + kTimeFormat + "), " +
           secondsAgoSql("last_seen", now) + ", DATE_FORMAT(first_seen, " + kTimeFormat +
           "), last_address, protocol_version, latitude, longitude, altitude, rx_received, rx_ok, rx_forwarded, "
           "downlinks_received, tx_emitted, ack_ratio, uplinks, crc_failed, join_requests, other_entries";
}

Json gatewayRow(DbValues row) {
    const auto count = [&row](std::size_t i) { return integerOr(row[i], 0); };
    Json g;
    const Json ago = integerOrNull(row[2]);
    g["gateway_eui"] = textOrNull(row[0]);
    g["status"] = !ago.is_null() && ago.get<long long>() <= kQuietAfterSeconds ? "up" : "quiet";
    g["last_seen"] = textOrNull(row[1]);
    g["last_seen_seconds_ago"] = ago;
    g["first_seen"] = textOrNull(row[3]);
    g["last_address"] = textOrNull(row[4]);
    g["protocol_version"] = integerOrNull(row[5]);
    g["latitude"] = numberOrNull(row[6]);
    g["longitude"] = numberOrNull(row[7]);
    g["altitude"] = integerOrNull(row[8]);
    static constexpr const char* kCounters[] = {"rx_received", "rx_ok", "rx_forwarded", "downlinks_received",
                                                "tx_emitted"};
    for (std::size_t i = 0; i < std::size(kCounters); ++i) g[kCounters[i]] = count(9 + i);
    g["ack_ratio"] = numberOrNull(row[14]);
    const long long uplinks = count(15);
    const long long crcFailed = count(16);
    const long long joins = count(17);
    const long long others = count(18);
    g["uplinks"] = uplinks;
    g["crc_failed"] = crcFailed;
    g["join_requests"] = joins;
    g["other_entries"] = others;
    // Of every reception Quellmere was told of, the share that failed its
    // CRC; null before the first.
    const long long received = uplinks + crcFailed + joins + others;
    g["crc_error_ratio"] =
        received > 0 ? Json(static_cast<double>(crcFailed) / static_cast<double>(received)) : Json(nullptr);
    return g;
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

namespace {

// Sums by name of rows as they come, for a ranking of 100,000 names and
// more: each name kept once, in blocks that never move (no allocation of its
// own), looked up by a view of it.
class NameSums {
public:
    struct Entry {
        std::string_view name;
        long long sum = 0;
    };

    void add(std::string_view name, long long n) {
        auto at = sums_.find(name);
        if (at == sums_.end()) at = sums_.emplace(keep(name), 0).first;
        at->second += n;
    }
    std::size_t size() const { return sums_.size(); }
    // The `count` greatest sums, greatest first, then by name.
    std::vector<Entry> busiest(std::size_t count) const {
        std::vector<Entry> all;
        all.reserve(sums_.size());
        for (const auto& [name, sum] : sums_) all.push_back(Entry{name, sum});
        const auto before = [](const Entry& a, const Entry& b) { return a.sum != b.sum ? a.sum > b.sum : a.name < b.name; };
        const std::size_t n = std::min(count, all.size());
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(), before);
        all.resize(n);
        return all;
    }

private:
    std::string_view keep(std::string_view name) {
        if (blocks_.empty() || blocks_.back().size() + name.size() > blocks_.back().capacity()) {
            blocks_.emplace_back().reserve(std::max<std::size_t>(64 * 1024, name.size()));
        }
        std::string& block = blocks_.back();
        const std::size_t at = block.size();
        block.append(name);  // within its capacity: the text does not move
        return std::string_view(block).substr(at, name.size());
    }

    std::deque<std::string> blocks_;  // its elements stay where they are
    std::unordered_map<std::string_view, long long> sums_;
};

// The traffic's series, summed from the rows as they came, and how its
// answer is written out.
struct TrafficSums {
    struct Series {
        std::string name;
        std::vector<long long> uplinks;
        std::vector<double> airtime;
        long long uplinksTotal = 0;
        double airtimeTotal = 0;
    };
    std::string start;
    int hours = 0;
    bool top = false;
    std::vector<Series> series;  // in the answer's order
    double airtimeTotal = 0;
    // With top: the rest summed (nullopt when there is no rest).
    std::size_t othersCount = 0;
    std::optional<Series> others;
    double othersShare = 0;
};

std::string jsonText(const Json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The answer in parts of about 64 KiB: a series at a time, never the whole.
AnswerParts writeTraffic(std::shared_ptr<const TrafficSums> sums) {
    std::size_t stage = 0;  // 0 the head, 1 the series, 2 the airtime shares, 3 the tail, 4 done
    std::size_t next = 0;   // the next series of stage 1 or 2
    return [sums, stage, next](std::string& out) mutable {
        const TrafficSums& t = *sums;
        constexpr std::size_t kPart = 64 * 1024;
        switch (stage) {
        case 0:
            out += "{\"hours\":" + jsonText(hourAxis(t.start, t.hours)) + ",\"series\":[";
            stage = 1;
            return true;
        case 1:
            while (next < t.series.size() && out.size() < kPart) {
                const TrafficSums::Series& s = t.series[next];
                if (next++ > 0) out += ',';
                out += jsonText(Json{{"name", s.name}, {"uplinks", s.uplinks}, {"airtime_seconds", s.airtime}});
            }
            if (next == t.series.size()) {
                out += "],\"airtime_share\":[";
                stage = 2;
                next = 0;
            }
            return true;
        case 2:
            while (next < t.series.size() && out.size() < kPart) {
                const TrafficSums::Series& s = t.series[next];
                if (next++ > 0) out += ',';
                out += jsonText(Json{{"name", s.name},
                                     {"airtime_seconds", s.airtimeTotal},
                                     {"share", t.airtimeTotal > 0 ? s.airtimeTotal / t.airtimeTotal : 0.0}});
            }
            if (next == t.series.size()) {
                out += ']';
                stage = 3;
            }
            return true;
        case 3:
            if (t.top) {
                out += ",\"others\":";
                out += t.others ? jsonText(Json{{"count", t.othersCount},
                                                {"uplinks", t.others->uplinks},
                                                {"airtime_seconds", t.others->airtime},
                                                {"share", t.othersShare}})
                                : "null";
            }
            out += '}';
            stage = 4;
            return true;
        default: return false;
        }
    };
}

}  // namespace

AnswerParts trafficAnswer(DashboardDb::Lease& db, const TrafficParams& params, LocalSeconds now) {
    auto sums = std::make_shared<TrafficSums>();
    TrafficSums& t = *sums;
    t.start = windowStart(now, params.hours);
    t.hours = params.hours;
    t.top = params.top > 0;
    const std::string kind = params.byGateway ? "gateway" : "network";
    const std::string window = "FROM quellmere_traffic_hour WHERE kind = '" + kind + "' AND hour >= '" + t.start + "'";
    const std::size_t n = static_cast<std::size_t>(params.hours);
    std::map<std::string, std::size_t, std::less<>> index;  // hour text -> position on the axis
    for (int i = 0; i < params.hours; ++i) index.emplace(addHours(t.start, i), static_cast<std::size_t>(i));
    // The hour column holds whole hours, read as such.
    const auto slotOf = [&index](const std::optional<std::string_view>& hour) -> std::optional<std::size_t> {
        if (!hour || hour->size() < 13) return std::nullopt;
        const auto at = index.find(std::string(hour->substr(0, 13)) + ":00:00");
        if (at == index.end()) return std::nullopt;
        return at->second;
    };
    std::vector<long long> hourUplinks(n, 0);
    std::vector<double> hourAirtime(n, 0.0);
    std::unordered_map<std::string, TrafficSums::Series> byName;
    // Every row of a name at its hour: the rows as they are, each writer's
    // apart, read in the primary key's order (grouping and sorting them in
    // SQL took a temporary table and a sort) and summed as they come.
    // Rows come in hour order: the hour's slot is looked up when it changes.
    std::string lastHour;
    std::optional<std::size_t> lastSlot;
    const auto addRow = [&](DbValues row) {
        if (!row[0] || !row[1]) return;
        if (*row[0] != lastHour) {
            lastHour.assign(*row[0]);
            lastSlot = slotOf(row[0]);
        }
        const std::optional<std::size_t> slot = lastSlot;
        if (!slot) return;
        TrafficSums::Series& s = byName[std::string(*row[1])];
        if (s.uplinks.empty()) {
            s.name = std::string(*row[1]);
            s.uplinks.assign(n, 0);
            s.airtime.assign(n, 0.0);
        }
        const long long uplinks = integerOr(row[2], 0);
        const double airtime = numberOr(row[3], 0.0);
        s.uplinks[*slot] += uplinks;
        s.airtime[*slot] += airtime;
        s.uplinksTotal += uplinks;
        s.airtimeTotal += airtime;
    };
    // The busiest series and the hours' totals, the rest being the totals
    // less the series, come from one snapshot: a write between two
    // statements would leave the rest too low, or below zero.
    db.snapshot([&] {
        if (params.top == 0) {
            db.each("SELECT hour, name, uplinks, airtime " + window, addRow);
            return;
        }
        // With `top`: the busiest names by the daily table over the days the
        // window touches (a row a name, day and writer, summed here as they
        // come: grouping 100,000 gateways in SQL took a temporary table and
        // seconds), their hours by the name index, and the rest as the hours'
        // totals less theirs.
        NameSums dayUplinks;
        db.each("SELECT name, uplinks FROM quellmere_traffic_day WHERE kind = '" + kind + "' AND day >= DATE('" +
                    t.start + "')",
                [&dayUplinks](DbValues row) {
                    if (row[0]) dayUplinks.add(*row[0], integerOr(row[1], 0));
                });
        const std::vector<NameSums::Entry> ranked = dayUplinks.busiest(static_cast<std::size_t>(params.top));
        t.othersCount = dayUplinks.size() - ranked.size();
        std::string names = "''";
        for (const NameSums::Entry& e : ranked) names += ", '" + db.escape(e.name) + "'";
        // The hours' totals from quellmere_traffic_all_hour, written with the
        // rows they sum: a row per hour and writer, whatever the number of
        // gateways. Its first hour may hold part of the hour only (the table
        // was new then) and the hours before it none: those are summed from
        // the rows.
        const auto addTotal = [&](DbValues row) {
            if (const auto slot = slotOf(row[0])) {
                hourUplinks[*slot] += integerOr(row[1], 0);
                hourAirtime[*slot] += numberOr(row[2], 0.0);
            }
        };
        std::optional<std::string> firstTotal;
        db.each("SELECT DATE_FORMAT(MIN(hour), '%Y-%m-%d %H:00:00') FROM quellmere_traffic_all_hour WHERE kind = '" +
                    kind + "'",
                [&firstTotal](DbValues row) {
                    if (row[0]) firstTotal = std::string(*row[0]);
                });
        if (!firstTotal || *firstTotal >= t.start) {
            db.each("SELECT hour, SUM(uplinks), SUM(airtime) " + window +
                        (firstTotal ? " AND hour <= '" + *firstTotal + "'" : std::string()) + " GROUP BY hour",
                    addTotal);
        }
        if (firstTotal) {
            db.each("SELECT hour, SUM(uplinks), SUM(airtime) FROM quellmere_traffic_all_hour WHERE kind = '" + kind +
                        "' AND hour >= '" + std::max(t.start, addHours(*firstTotal, 1)) + "' GROUP BY hour",
                    addTotal);
        }
        db.each("SELECT hour, name, uplinks, airtime " + window + " AND name IN (" + names + ")", addRow);
    });
    t.series.reserve(byName.size());
    for (auto& [name, s] : byName) {
        t.airtimeTotal += s.airtimeTotal;
        t.series.push_back(std::move(s));
    }
    byName.clear();
    std::sort(t.series.begin(), t.series.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    if (params.top > 0) {
        std::stable_sort(t.series.begin(), t.series.end(),
                         [](const auto& a, const auto& b) { return a.uplinksTotal > b.uplinksTotal; });
        t.airtimeTotal = 0;
        for (const double a : hourAirtime) t.airtimeTotal += a;
        if (t.othersCount > 0) {
            for (const TrafficSums::Series& s : t.series) {
                for (std::size_t h = 0; h < n; ++h) {
                    hourUplinks[h] -= s.uplinks[h];
                    hourAirtime[h] -= s.airtime[h];
                }
            }
            double othersAirtime = 0;
            for (double& a : hourAirtime) {
                a = std::max(a, 0.0);  // what summing in another order leaves
                othersAirtime += a;
            }
            t.others = TrafficSums::Series{"", std::move(hourUplinks), std::move(hourAirtime), 0, othersAirtime};
            t.othersShare = t.airtimeTotal > 0 ? othersAirtime / t.airtimeTotal : 0.0;
        }
    }
    return writeTraffic(std::move(sums));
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

Json gatewaysAnswer(DashboardDb::Lease& db, const GatewayListParams& params, const std::string& tileUrl,
                    LocalSeconds now) {
    const bool byEui = params.sort == GatewaySort::Eui;
    const char* const less = params.ascending ? " > " : " < ";
    const char* const order = params.ascending ? " ASC" : " DESC";
    // Keyset paging on the primary key, or on the index of last_seen (whose
    // entries end with the primary key: its order is last_seen, then EUI).
    std::string where;
    const auto condition = [&where](const std::string& c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
    // Digits and a-f only (checked): a range of the primary key.
    if (!params.prefix.empty()) condition("gateway_eui LIKE '" + params.prefix + "%'");
    if (params.cursor) {
        const std::string eui = "'" + params.cursor->eui + "'";
        if (byEui) {
            condition("gateway_eui" + std::string(less) + eui);
        } else {
            const std::string& v = params.cursor->lastSeen;
            const std::string seen = "'" + v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2) + " " +
                                     v.substr(8, 2) + ":" + v.substr(10, 2) + ":" + v.substr(12, 2) + "'";
            condition("(last_seen" + std::string(less) + seen + " OR (last_seen = " + seen + " AND gateway_eui" + less +
                      eui + "))");
        }
    }
    const std::string sql = "SELECT " + gatewayColumns(now) + " FROM quellmere_gateway" + where + " ORDER BY " +
                            (byEui ? std::string("gateway_eui") + order
                                   : std::string("last_seen") + order + ", gateway_eui" + order) +
                            " LIMIT " + std::to_string(params.limit + 1);
    // Of every gateway, whatever the page: by the index of last_seen.
    const std::string upSince = timeLiteral(now - kQuietAfterSeconds);
    const DbRows counts = db.query("SELECT (SELECT COUNT(*) FROM quellmere_gateway WHERE last_seen >= " + upSince +
                                   "), (SELECT COUNT(*) FROM quellmere_gateway WHERE last_seen < " + upSince + ")");
    Json answer;
    answer["gateways"] = Json::array();
    Json& list = answer["gateways"];
    std::optional<GatewayCursor> next;
    db.each(sql, [&](DbValues row) {
        if (list.size() < static_cast<std::size_t>(params.limit)) {
            list.push_back(gatewayRow(row));
            return;
        }
        const Json& last = list.back();
        next = GatewayCursor{params.sort, "", last.at("gateway_eui").get<std::string>()};
        if (!byEui) {
            next->lastSeen = last.at("last_seen").get<std::string>();
            std::erase_if(next->lastSeen, [](char c) { return c < '0' || c > '9'; });
        }
    });
    answer["next"] = next ? Json(gatewayCursorText(*next)) : Json(nullptr);
    answer["counts"] = {{"up", integerOr(counts.at(0).at(0), 0)}, {"quiet", integerOr(counts.at(0).at(1), 0)}};
    answer["quiet_after_seconds"] = kQuietAfterSeconds;
    answer["tile_url"] = tileUrl;
    return answer;
}

std::optional<Json> gatewayAnswer(DashboardDb::Lease& db, const std::string& gatewayEui, LocalSeconds now) {
    std::optional<Json> gateway;
    db.each("SELECT " + gatewayColumns(now) + " FROM quellmere_gateway WHERE gateway_eui = '" + gatewayEui + "'",
            [&gateway](DbValues row) { gateway = gatewayRow(row); });
    if (!gateway) return std::nullopt;
    Json answer;
    answer["gateway"] = std::move(*gateway);
    answer["quiet_after_seconds"] = kQuietAfterSeconds;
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
