// The history: sums in memory, written as upserts.
#include "store/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

#include "link/airtime.h"
#include "store/database_handler.h"

namespace history {
namespace {

// Cuts the text after its hour: "2024-05-01 13:47:09" keeps its first 13 characters and becomes
// "2024-05-01 13:00:00". Nothing is parsed or moved between time zones, so the hour is that of the
// clock that wrote the text. Text shorter than 13 characters is returned as it came.
std::string hourOf(const std::string& datetime) {
    return datetime.size() >= 13 ? datetime.substr(0, 13) + ":00:00" : datetime;
}
// The first ten characters, "2024-05-01" of "2024-05-01 13:47:09". Shorter text comes back whole,
// as substr from position 0 does not throw.
std::string dayOf(const std::string& datetime) {
    return datetime.substr(0, 10);
}

// Without a precision, std::to_chars writes the shortest text that reads back as the same double,
// with a point as decimal sign whatever the locale. That is at most 24 characters, so the buffer
// cannot run out and the error code is not looked at. The value must be finite to give an SQL
// number; Stat::add leaves others out of its sums.
std::string numberText(double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// Writes four values in the order count, sum, min, max, which has to match the column lists in
// Sums::appendStatements.
void appendStat(std::string& sql, const Stat& s) {
    sql += std::to_string(s.count) + ", " + numberText(s.sum) + ", ";
    // With no value added, min and max are still their initial 0, which is no measurement. As NULL
    // they make LEAST and GREATEST in kStatUpdate NULL, and COALESCE then falls back to the stored
    // value: a stored minimum of -110 stays -110, where a 0 written as maximum would replace a
    // real -90.
    if (s.count == 0) {
        sql += "NULL, NULL";
        return;
    }
    sql += sqlFloatText(s.min) + ", " + sqlFloatText(s.max);
}

// "INSERT INTO table (columns) VALUES " before the first row, ", " before the others.
void startRow(std::string& sql, bool& first, std::string_view head) {
    sql += first ? head : std::string_view(", ");
    // A flag still true after the loop means that no row was written; callers test it to leave out
    // the ON DUPLICATE KEY UPDATE clause.
    first = false;
}

// min and max of a nullable column, kept where either side is NULL.
constexpr std::string_view kStatUpdate =
    "rssi_count = rssi_count + VALUES(rssi_count), rssi_sum = rssi_sum + VALUES(rssi_sum), "
    "rssi_min = COALESCE(LEAST(rssi_min, VALUES(rssi_min)), rssi_min, VALUES(rssi_min)), "
    "rssi_max = COALESCE(GREATEST(rssi_max, VALUES(rssi_max)), rssi_max, VALUES(rssi_max)), "
    "snr_count = snr_count + VALUES(snr_count), snr_sum = snr_sum + VALUES(snr_sum), "
    "snr_min = COALESCE(LEAST(snr_min, VALUES(snr_min)), snr_min, VALUES(snr_min)), "
    "snr_max = COALESCE(GREATEST(snr_max, VALUES(snr_max)), snr_max, VALUES(snr_max)), "
    "new_devices = new_devices + VALUES(new_devices)";

// An SQL literal, or NULL.
void appendOptional(std::string& sql, MYSQL* conn, const std::optional<std::string>& v) {
    if (v) appendSqlQuoted(sql, conn, *v);
    else sql += "NULL";
}
// The overload for numbers: they need no escaping, hence no connection.
template <class Value>
void appendOptional(std::string& sql, const std::optional<Value>& v) {
    if (!v) {
        sql += "NULL";
    } else if constexpr (std::is_floating_point_v<Value>) {
        // A float is widened first and written with the digits of the double: 0.1f comes out as
        // 0.10000000149011612.
        sql += numberText(static_cast<double>(*v));
    } else {
        sql += std::to_string(*v);
    }
}

}  // namespace

// Holds a reference to `u`, so the uplink must outlive the Reception. The hour and day texts are
// made here once and then serve as views for every lookup in Sums::add.
Reception::Reception(const Uplink& u) : uplink(u), hour(hourOf(u.datetime)), day(dayOf(u.datetime)) {
    const airtime::DataRate rate = airtime::parseDatr(u.datr);
    // A negative size is taken as 0, since the cast to std::size_t would turn -1 into a huge
    // length. Where no airtime can be worked out the uplink still counts, with 0 seconds.
    onAir = airtime::airtimeSeconds(static_cast<std::size_t>(std::max(0, u.size)), rate, airtime::parseCodr(u.codr))
                .value_or(0.0);
    label = rate.label.empty() ? "other" : rate.label;
    fsk = rate.modulation == airtime::Modulation::FSK;
    // Frequencies to the kHz: a float in MHz holds them to about 100 Hz. One
    // that frequency_hz (INT UNSIGNED) cannot hold is none.
    const double khz = std::round(static_cast<double>(u.freq) * 1000.0);
    // 868.1 MHz as a float is about 868.09998; times 1000 and rounded it is 868100 kHz, stored as
    // 868100000 Hz. The largest kHz value let through, 4294966, gives 4294966000, which still fits
    // 32 bits. NaN fails both comparisons and leaves hz at 0.
    if (khz > 0 && khz < 4294967.0) hz = static_cast<std::uint32_t>(khz) * 1000;
}

namespace {

// The value under the key that `view` shows, made when missing.
template <class Map, class View>
typename Map::mapped_type& slot(Map& map, const View& view) {
    // Searching by a view needs a map with a transparent comparator, which KeyLess and std::less<>
    // are.
    auto it = map.find(view);
    // The braces zero the new value, so a plain counter starts at 0 and the caller's ++ makes it
    // 1. The returned reference stays valid when other rows are added, as std::map does not move
    // its elements.
    if (it == map.end()) it = map.emplace(typename Map::key_type(view), typename Map::mapped_type{}).first;
    return it->second;
}

}  // namespace

// Books one uplink in every table of this kind. Hour and day rows are both summed directly from
// the uplink; the daily ones are not derived from the hourly ones. An uplink whose keys are all
// new makes seven rows, or five without a usable frequency.
void Sums::add(std::string_view name, const Reception& r, bool isNew) {
    const Uplink& u = r.uplink;
    Count& all = slot(hourlyAll, std::string_view(r.hour));
    ++all.uplinks;
    all.airtime += r.onAir;
    // Both tables have the same row type, so one body serves them, and the table's address decides
    // whether the hour or the day is the key.
    for (auto* table : {&hourly, &daily}) {
        Traffic& t =
            slot(*table, std::tuple<std::string_view, std::string_view>(table == &hourly ? r.hour : r.day, name));
        ++t.uplinks;
        t.airtime += r.onAir;
        t.rssi.add(u.rssi);
        // FSK uplinks add no SNR, so snr.count can be lower than rssi.count; a mean has to divide
        // each sum by its own count.
        if (!r.fsk) t.snr.add(u.snr);
        if (isNew) ++t.newDevices;
    }
    for (auto* table : {&rateHourly, &rateDaily}) {
        Count& c = slot(*table, std::tuple<std::string_view, std::string_view, std::string_view>(
                                    table == &rateHourly ? r.hour : r.day, name, r.label));
        ++c.uplinks;
        c.airtime += r.onAir;
    }
    // Without a usable frequency the uplink is already in the other tables, so the frequency rows
    // of an hour can add up to fewer uplinks than its traffic row.
    if (r.hz == 0) return;
    for (auto* table : {&frequencyHourly, &frequencyDaily}) {
        ++slot(*table, std::tuple<std::string_view, std::string_view, std::uint32_t>(
                           table == &frequencyHourly ? r.hour : r.day, name, r.hz));
    }
}

std::size_t Sums::rows() const {
    return hourly.size() + hourlyAll.size() + daily.size() + rateHourly.size() + rateDaily.size() + frequencyHourly.size() +
           frequencyDaily.size();
}

// The lambdas below all append to the one buffer `sql`, and finish() hands it over as a statement.
// Each table must therefore be finished before the next one is begun, or two INSERTs would run
// together.
void Sums::appendStatements(Statements& statements, MYSQL* conn, std::string_view kind, unsigned int writer) const {
    // The statement being built for `table`; each one ends with finish().
    std::string sql;
    const auto finish = [&](std::string_view table) {
        // An empty buffer means the table had no rows, and no statement is made for it.
        if (sql.empty()) return;
        statements.push_back({std::move(sql), table});
        // A moved-from string has no specified content, so it is cleared before the next table is
        // appended to it.
        sql.clear();
    };
    // "(time, kind, name" of a row.
    const auto appendKey = [&](const auto& key) {
        sql += '(';
        appendSqlQuoted(sql, conn, std::get<0>(key));
        sql += ", '";
        // `kind` goes between the quotes without escaping, so it must hold no quote or backslash;
        // PendingHistory passes the literals "gateway" and "network".
        sql += kind;
        sql += "', ";
        appendSqlQuoted(sql, conn, std::get<1>(key));
    };
    // `time` is the name of the time column, "hour" or "day", not a time.
    const auto appendTraffic = [&](const std::map<Key, Traffic, KeyLess>& table, std::string_view name,
                                   std::string_view time) {
        bool first = true;
        const std::string head = "INSERT INTO " + std::string(name) + " (" + std::string(time) +
                                 ", kind, name, writer, uplinks, airtime, rssi_count, rssi_sum, rssi_min, rssi_max, "
                                 "snr_count, snr_sum, snr_min, snr_max, new_devices) VALUES ";
        for (const auto& [key, t] : table) {
            startRow(sql, first, head);
            appendKey(key);
            sql += ", " + std::to_string(writer) + ", " + std::to_string(t.uplinks) + ", " + numberText(t.airtime) + ", ";
            appendStat(sql, t.rssi);
            sql += ", ";
            appendStat(sql, t.snr);
            sql += ", " + std::to_string(t.newDevices) + ')';
        }
        if (first) return;
        // The numbers are added to a stored row: 10 uplinks there and 3 here make 13. Running the
        // same statement twice would count them twice, so each set of sums must be applied once.
        sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks), airtime = airtime + VALUES(airtime), ";
        sql += kStatUpdate;
    };
    appendTraffic(hourly, "quellmere_traffic_hour", "hour");
    finish("quellmere_traffic_hour");
    bool firstAll = true;
    for (const auto& [hour, c] : hourlyAll) {
        startRow(sql, firstAll, "INSERT INTO quellmere_traffic_all_hour (hour, kind, writer, uplinks, airtime) VALUES ");
        sql += '(';
        appendSqlQuoted(sql, conn, hour);
        sql += ", '";
        sql += kind;
        sql += "', " + std::to_string(writer) + ", " + std::to_string(c.uplinks) + ", " + numberText(c.airtime) + ')';
    }
    if (!firstAll) sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks), airtime = airtime + VALUES(airtime)";
    finish("quellmere_traffic_all_hour");
    appendTraffic(daily, "quellmere_traffic_day", "day");
    finish("quellmere_traffic_day");

    // The third element of the key is the data rate; it follows the name that appendKey wrote, as
    // in the column list.
    const auto appendRates = [&](const std::map<RateKey, Count, KeyLess>& table, std::string_view name,
                                 std::string_view time) {
        bool first = true;
        const std::string head = "INSERT INTO " + std::string(name) + " (" + std::string(time) +
                                 ", kind, name, datarate, writer, uplinks, airtime) VALUES ";
        for (const auto& [key, c] : table) {
            startRow(sql, first, head);
            appendKey(key);
            sql += ", ";
            appendSqlQuoted(sql, conn, std::get<2>(key));
            sql += ", " + std::to_string(writer) + ", " + std::to_string(c.uplinks) + ", " + numberText(c.airtime) + ')';
        }
        if (!first) sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks), airtime = airtime + VALUES(airtime)";
    };
    appendRates(rateHourly, "quellmere_datarate_hour", "hour");
    finish("quellmere_datarate_hour");
    appendRates(rateDaily, "quellmere_datarate_day", "day");
    finish("quellmere_datarate_day");

    // The value of this map is the uplink count itself, and no airtime is kept per frequency.
    const auto appendFrequencies = [&](const std::map<FrequencyKey, std::uint32_t, KeyLess>& table,
                                       std::string_view name,
                                       std::string_view time) {
        bool first = true;
        const std::string head = "INSERT INTO " + std::string(name) + " (" + std::string(time) +
                                 ", kind, name, frequency_hz, writer, uplinks) VALUES ";
        for (const auto& [key, uplinkCount] : table) {
            startRow(sql, first, head);
            appendKey(key);
            sql += ", " + std::to_string(std::get<2>(key)) + ", " + std::to_string(writer) + ", " +
                   std::to_string(uplinkCount) + ')';
        }
        if (!first) sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks)";
    };
    appendFrequencies(frequencyHourly, "quellmere_frequency_hour", "hour");
    finish("quellmere_frequency_hour");
    appendFrequencies(frequencyDaily, "quellmere_frequency_day", "day");
    finish("quellmere_frequency_day");
}

}  // namespace history

void PendingHistory::add(const Uplink& u, RowEffect effect) {
    const history::Reception r(u);
    // A refused uplink is not in devicelog; its gateway heard it all the same.
    const bool isNew = effect == RowEffect::Inserted;
    // The gateway sums take every uplink, whatever its effect, while the network sums, device days
    // and frames below take only counted ones.
    gatewaySums_.add(u.gateway_eui, r, isNew);
    if (countedFrame(effect)) {
        networkSums_.add(u.network, r, isNew);
        ++history::slot(deviceDays_, std::tuple<std::string_view, std::string_view>(u.device_addr, r.day));
        // An uplink can yield no frame here; it is then still in the operator's sums and the
        // device's day.
        if (const std::optional<CountedFrame> frame = countedFrameOf(u)) frames_[u.device_addr].add(*frame);
    }
    // This runs for refused uplinks too, so after any add() there is a gateway row and empty() is
    // false.
    history::Gateway& g = gateways_[u.gateway_eui];
    g.seen(u.datetime);
    ++g.uplinks;
}

// Counts are added up, but the address, protocol version and status values overwrite earlier ones.
// Reports must therefore be added oldest first for the latest to win.
void PendingHistory::add(const GatewayReport& r) {
    history::Gateway& g = gateways_[r.gateway_eui];
    g.seen(r.datetime);
    g.crcFailed += r.crcFailed;
    g.joinRequests += r.joinRequests;
    g.otherEntries += r.otherEntries;
    g.address = r.address;
    g.protocolVersion = r.protocolVersion;
    // A report without a status leaves the position, the status counters and the other status
    // values as they were.
    if (!r.status) return;
    const GatewayStatus& st = *r.status;
    if (!st.time.empty()) g.statAt = st.time;
    // A position is taken only with both coordinates. The altitude is then replaced even by an
    // absent one, so that an old altitude is not paired with a new position.
    if (st.latitude && st.longitude) {
        g.latitude = st.latitude;
        g.longitude = st.longitude;
        g.altitude = st.altitude;
    }
    // The order is that of Gateway::counters and of the columns rx_received to tx_emitted in
    // appendStatements; all three must change together.
    const std::optional<std::uint32_t>* counters[] = {&st.rxnb, &st.rxok, &st.rxfw, &st.dwnb, &st.txnb};
    // A counter absent from the status adds 0.
    for (std::size_t c = 0; c < 5; ++c) g.counters[c] += counters[c]->value_or(0);
    if (st.ackr) g.ackRatio = st.ackr;
    if (!st.extras.empty()) g.extras = st.extras;
}

void PendingHistory::addCountedFrames(std::string_view deviceAddr, CountedFrames& into) const {
    // find() takes the view without making a string, and unlike operator[] adds no entry for an
    // unknown device; `into` is then left unchanged.
    if (const auto it = frames_.find(deviceAddr); it != frames_.end()) into.add(it->second);
}

void appendHistoryStatements(Statements& statements, MYSQL* conn, std::span<const Uplink> uplinks,
                             std::span<const RowEffect> effects, std::span<const GatewayReport> reports,
                             unsigned int writer) {
    PendingHistory sums;
    // Pairs by index and stops at the shorter span: with five uplinks and three effects, the last
    // two uplinks are not summed.
    for (std::size_t i = 0; i < uplinks.size() && i < effects.size(); ++i) sums.add(uplinks[i], effects[i]);
    for (const GatewayReport& r : reports) sums.add(r);
    sums.appendStatements(statements, conn, writer);
}

// The sums are left in place. As the upserts add to stored rows, the caller must clear() once
// these are written, or the next round would add them again.
void PendingHistory::appendStatements(Statements& statements, MYSQL* conn, unsigned int writer) const {
    gatewaySums_.appendStatements(statements, conn, "gateway", writer);
    networkSums_.appendStatements(statements, conn, "network", writer);

    std::string sql;
    bool first = true;
    for (const auto& [key, n] : deviceDays_) {
        history::startRow(sql, first, "INSERT INTO quellmere_device_day (device_addr, day, uplinks) VALUES ");
        sql += '(';
        appendSqlQuoted(sql, conn, std::get<0>(key));
        sql += ", ";
        appendSqlQuoted(sql, conn, std::get<1>(key));
        sql += ", " + std::to_string(n) + ')';
    }
    if (!first) {
        sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks)";
        statements.push_back({std::move(sql), "quellmere_device_day"});
        sql.clear();
    }

    // The frames counted, appended to those kept: the column keeps the last
    // CountedFrames::kMaxFrames, whole frames from its end.
    first = true;
    // An unordered_map has no useful order, so pointers to its entries are sorted by device
    // address instead, without copying any frames. They stay valid because the map does not change
    // meanwhile.
    std::vector<const std::pair<const std::string, CountedFrames>*> devices;
    devices.reserve(frames_.size());
    for (const auto& entry : frames_) devices.push_back(&entry);
    std::sort(devices.begin(), devices.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    for (const auto* entry : devices) {
        history::startRow(sql, first, "INSERT INTO quellmere_frames (device_addr, counted_frames) VALUES ");
        sql += '(';
        appendSqlQuoted(sql, conn, entry->first);
        sql += ", ";
        appendSqlQuoted(sql, conn, entry->second.bytes());
        sql += ')';
    }
    if (!first) {
        // Stored frames come first and new ones after them, so RIGHT drops the oldest. The limit
        // is a multiple of the frame size: when the column is full and two frames are appended,
        // exactly the first two go.
        sql += " ON DUPLICATE KEY UPDATE counted_frames = RIGHT(CONCAT(counted_frames, VALUES(counted_frames)), " +
               std::to_string(CountedFrames::kMaxFrames * CountedFrames::kFrameBytes) + ")";
        statements.push_back({std::move(sql), "quellmere_frames"});
        sql.clear();
    }

    if (gateways_.empty()) return;
    first = true;
    for (const auto& [eui, g] : gateways_) {
        history::startRow(sql, first,
                          "INSERT INTO quellmere_gateway (gateway_eui, first_seen, last_seen, last_address, "
                          "protocol_version, last_stat_at, latitude, longitude, altitude, rx_received, rx_ok, "
                          "rx_forwarded, downlinks_received, tx_emitted, ack_ratio, uplinks, crc_failed, "
                          "join_requests, other_entries, extras) VALUES ");
        sql += '(';
        appendSqlQuoted(sql, conn, eui);
        sql += ", ";
        appendSqlQuoted(sql, conn, g.firstSeen);
        sql += ", ";
        appendSqlQuoted(sql, conn, g.lastSeen);
        sql += ", ";
        history::appendOptional(sql, conn, g.address);
        sql += ", ";
        // Widened to unsigned so that both branches form one std::optional<unsigned>, which
        // selects the numeric overload.
        history::appendOptional(sql, g.protocolVersion ? std::optional<unsigned>(*g.protocolVersion) : std::nullopt);
        sql += ", ";
        history::appendOptional(sql, conn, g.statAt);
        sql += ", ";
        history::appendOptional(sql, g.latitude);
        sql += ", ";
        history::appendOptional(sql, g.longitude);
        sql += ", ";
        history::appendOptional(sql, g.altitude);
        // Writes the five values for rx_received, rx_ok, rx_forwarded, downlinks_received and
        // tx_emitted, in that order, each with its own leading comma.
        for (const std::uint64_t c : g.counters) sql += ", " + std::to_string(c);
        sql += ", ";
        history::appendOptional(sql, g.ackRatio);
        sql += ", " + std::to_string(g.uplinks) + ", " + std::to_string(g.crcFailed) + ", " +
               std::to_string(g.joinRequests) + ", " + std::to_string(g.otherEntries) + ", ";
        history::appendOptional(sql, conn, g.extras);
        sql += ')';
    }
    // A position comes with its altitude or none: the latest report with a
    // position decides all three.
    sql +=
        " ON DUPLICATE KEY UPDATE first_seen = LEAST(first_seen, VALUES(first_seen)), "
        "last_seen = GREATEST(last_seen, VALUES(last_seen)), "
        "last_address = COALESCE(VALUES(last_address), last_address), "
        "protocol_version = COALESCE(VALUES(protocol_version), protocol_version), "
        "last_stat_at = COALESCE(VALUES(last_stat_at), last_stat_at), "
        "altitude = IF(VALUES(latitude) IS NULL, altitude, VALUES(altitude)), "
        "latitude = COALESCE(VALUES(latitude), latitude), longitude = COALESCE(VALUES(longitude), longitude), "
        "rx_received = rx_received + VALUES(rx_received), rx_ok = rx_ok + VALUES(rx_ok), "
        "rx_forwarded = rx_forwarded + VALUES(rx_forwarded), "
        "downlinks_received = downlinks_received + VALUES(downlinks_received), "
        "tx_emitted = tx_emitted + VALUES(tx_emitted), ack_ratio = COALESCE(VALUES(ack_ratio), ack_ratio), "
        "uplinks = uplinks + VALUES(uplinks), crc_failed = crc_failed + VALUES(crc_failed), "
        "join_requests = join_requests + VALUES(join_requests), "
        "other_entries = other_entries + VALUES(other_entries), extras = COALESCE(VALUES(extras), extras)";
    statements.push_back({std::move(sql), "quellmere_gateway"});
}
