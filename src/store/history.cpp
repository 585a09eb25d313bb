// The history of a batch, summed in memory and written as upserts.
#include "store/history.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>

#include "link/airtime.h"
#include "store/database_handler.h"

namespace {

// Min, max, count and sum of one signal value.
struct Stat {
    std::uint32_t count = 0;
    double sum = 0;
    float min = 0;
    float max = 0;

    void add(float v) {
        min = count == 0 ? v : std::min(min, v);
        max = count == 0 ? v : std::max(max, v);
        sum += v;
        ++count;
    }
};

struct Traffic {
    std::uint32_t uplinks = 0;
    double airtime = 0;
    Stat rssi;
    Stat snr;
    std::uint32_t newDevices = 0;
};

struct Count {
    std::uint32_t uplinks = 0;
    double airtime = 0;
};

// The key of an aggregate row: its hour or day, 'gateway' or 'network', and
// the gateway's EUI or the operator's name.
using Key = std::tuple<std::string, std::string_view, std::string>;

struct Gateway {
    std::string firstSeen;
    std::string lastSeen;
    std::uint64_t uplinks = 0;
    std::uint64_t crcFailed = 0;
    std::uint64_t joinRequests = 0;
    std::uint64_t otherEntries = 0;
    std::uint64_t counters[5] = {};  // rxnb, rxok, rxfw, dwnb, txnb, summed
    // From the batch's latest report that has them.
    std::optional<std::string> address;
    std::optional<std::uint8_t> protocolVersion;
    std::optional<std::string> statAt;
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<std::int32_t> altitude;
    std::optional<float> ackRatio;
    std::optional<std::string> extras;

    void seen(const std::string& at) {
        if (firstSeen.empty() || at < firstSeen) firstSeen = at;
        if (lastSeen.empty() || at > lastSeen) lastSeen = at;
    }
};

constexpr std::string_view kGateway = "gateway";
constexpr std::string_view kNetwork = "network";

std::string hourOf(const std::string& datetime) {
    return datetime.size() >= 13 ? datetime.substr(0, 13) + ":00:00" : datetime;
}
std::string dayOf(const std::string& datetime) {
    return datetime.substr(0, 10);
}

std::string numberText(double v) {
    char text[64];
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

void appendStat(std::string& sql, const Stat& s) {
    sql += std::to_string(s.count) + ", " + numberText(s.sum) + ", ";
    if (s.count == 0) {
        sql += "NULL, NULL";
        return;
    }
    sql += sqlFloatText(s.min) + ", " + sqlFloatText(s.max);
}

// "INSERT INTO table (columns) VALUES " before the first row, ", " before the others.
void startRow(std::string& sql, bool& first, std::string_view head) {
    sql += first ? head : std::string_view(", ");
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

template <class Value>
void appendOptional(std::string& sql, const std::optional<Value>& v) {
    if (!v) {
        sql += "NULL";
    } else if constexpr (std::is_same_v<Value, std::string>) {
        sql += *v;  // already an SQL literal
    } else if constexpr (std::is_floating_point_v<Value>) {
        sql += numberText(static_cast<double>(*v));
    } else {
        sql += std::to_string(*v);
    }
}

}  // namespace

void appendHistoryStatements(std::vector<std::string>& statements, MYSQL* conn, std::span<const Uplink> uplinks,
                             std::span<const RowEffect> effects, std::span<const GatewayReport> reports,
                             unsigned int writer) {
    // The statement being built; each one ends with finish().
    std::string sql;
    const auto finish = [&] {
        if (sql.empty()) return;
        statements.push_back(std::move(sql));
        sql.clear();
    };
    std::map<Key, Traffic> hourly;
    std::map<Key, Traffic> daily;
    std::map<std::tuple<std::string, std::string_view, std::string, std::string>, Count> rateHourly;
    std::map<std::tuple<std::string, std::string_view, std::string, std::string>, Count> rateDaily;
    std::map<std::tuple<std::string, std::string_view, std::string, std::uint32_t>, std::uint32_t> freqHourly;
    std::map<std::tuple<std::string, std::string_view, std::string, std::uint32_t>, std::uint32_t> freqDaily;
    std::map<std::pair<std::string, std::string>, std::uint32_t> deviceDays;
    std::map<std::string, Gateway> gateways;

    for (std::size_t i = 0; i < uplinks.size() && i < effects.size(); ++i) {
        const RowEffect effect = effects[i];
        if (effect == RowEffect::Refused) continue;
        const Uplink& u = uplinks[i];
        const std::string hour = hourOf(u.datetime);
        const std::string day = dayOf(u.datetime);
        const airtime::DataRate rate = airtime::parseDatr(u.datr);
        const double onAir =
            airtime::airtimeSeconds(static_cast<std::size_t>(std::max(0, u.size)), rate, airtime::parseCodr(u.codr))
                .value_or(0.0);
        const std::string label = rate.label.empty() ? "other" : rate.label;
        // Frequencies to the kHz: a float in MHz holds them to about 100 Hz.
        const auto khz = static_cast<std::uint32_t>(std::lround(std::max(0.0, static_cast<double>(u.freq) * 1000.0)));
        const bool counted = effect == RowEffect::Inserted || effect == RowEffect::Counted;
        const bool isNew = effect == RowEffect::Inserted;

        const auto add = [&](std::string_view kind, const std::string& name) {
            for (auto* table : {&hourly, &daily}) {
                Traffic& t = (*table)[Key{table == &hourly ? hour : day, kind, name}];
                ++t.uplinks;
                t.airtime += onAir;
                t.rssi.add(u.rssi);
                if (rate.modulation != airtime::Modulation::FSK) t.snr.add(u.snr);
                if (isNew) ++t.newDevices;
            }
            for (auto* table : {&rateHourly, &rateDaily}) {
                Count& c = (*table)[{table == &rateHourly ? hour : day, kind, name, label}];
                ++c.uplinks;
                c.airtime += onAir;
            }
            if (khz == 0) return;
            for (auto* table : {&freqHourly, &freqDaily}) {
                ++(*table)[{table == &freqHourly ? hour : day, kind, name, khz * 1000}];
            }
        };
        add(kGateway, u.gateway_eui);
        Gateway& g = gateways[u.gateway_eui];
        g.seen(u.datetime);
        ++g.uplinks;
        if (!counted) continue;
        add(kNetwork, u.network);
        ++deviceDays[{u.device_addr, day}];
    }

    for (const GatewayReport& r : reports) {
        Gateway& g = gateways[r.gateway_eui];
        g.seen(r.datetime);
        g.crcFailed += r.crcFailed;
        g.joinRequests += r.joinRequests;
        g.otherEntries += r.otherEntries;
        std::string address;
        appendSqlQuoted(address, conn, r.address);
        g.address = address;
        g.protocolVersion = r.protocolVersion;
        if (!r.status) continue;
        const GatewayStatus& st = *r.status;
        if (!st.time.empty()) {
            std::string at;
            appendSqlQuoted(at, conn, st.time);
            g.statAt = at;
        }
        if (st.latitude && st.longitude) {
            g.latitude = st.latitude;
            g.longitude = st.longitude;
            g.altitude = st.altitude;
        }
        const std::optional<std::uint32_t>* counters[] = {&st.rxnb, &st.rxok, &st.rxfw, &st.dwnb, &st.txnb};
        for (std::size_t c = 0; c < 5; ++c) g.counters[c] += counters[c]->value_or(0);
        if (st.ackr) g.ackRatio = st.ackr;
        if (!st.extras.empty()) {
            std::string extras;
            appendSqlQuoted(extras, conn, st.extras);
            g.extras = extras;
        }
    }

    // "(time, kind, name" of a row.
    const auto appendKey = [&](const auto& key) {
        sql += '(';
        appendSqlQuoted(sql, conn, std::get<0>(key));
        sql += ", '";
        sql += std::get<1>(key);
        sql += "', ";
        appendSqlQuoted(sql, conn, std::get<2>(key));
    };
    // Rows in key order: writers that meet on the same rows lock them in
    // the same order.
    const auto appendTraffic = [&](const std::map<Key, Traffic>& table, std::string_view name, std::string_view time) {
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
        sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks), airtime = airtime + VALUES(airtime), ";
        sql += kStatUpdate;
    };
    appendTraffic(hourly, "quellmere_traffic_hour", "hour");
    finish();
    appendTraffic(daily, "quellmere_traffic_day", "day");
    finish();

    const auto appendRates = [&](const auto& table, std::string_view name, std::string_view time) {
        bool first = true;
        const std::string head = "INSERT INTO " + std::string(name) + " (" + std::string(time) +
                                 ", kind, name, datarate, writer, uplinks, airtime) VALUES ";
        for (const auto& [key, c] : table) {
            startRow(sql, first, head);
            appendKey(key);
            sql += ", ";
            appendSqlQuoted(sql, conn, std::get<3>(key));
            sql += ", " + std::to_string(writer) + ", " + std::to_string(c.uplinks) + ", " + numberText(c.airtime) + ')';
        }
        if (!first) sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks), airtime = airtime + VALUES(airtime)";
    };
    appendRates(rateHourly, "quellmere_datarate_hour", "hour");
    finish();
    appendRates(rateDaily, "quellmere_datarate_day", "day");
    finish();

    const auto appendFrequencies = [&](const auto& table, std::string_view name, std::string_view time) {
        bool first = true;
        const std::string head = "INSERT INTO " + std::string(name) + " (" + std::string(time) +
                                 ", kind, name, frequency_hz, writer, uplinks) VALUES ";
        for (const auto& [key, uplinkCount] : table) {
            startRow(sql, first, head);
            appendKey(key);
            sql += ", " + std::to_string(std::get<3>(key)) + ", " + std::to_string(writer) + ", " +
                   std::to_string(uplinkCount) + ')';
        }
        if (!first) sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks)";
    };
    appendFrequencies(freqHourly, "quellmere_frequency_hour", "hour");
    finish();
    appendFrequencies(freqDaily, "quellmere_frequency_day", "day");
    finish();

    bool first = true;
    for (const auto& [key, n] : deviceDays) {
        startRow(sql, first, "INSERT INTO quellmere_device_day (device_addr, day, uplinks) VALUES ");
        sql += '(';
        appendSqlQuoted(sql, conn, key.first);
        sql += ", ";
        appendSqlQuoted(sql, conn, key.second);
        sql += ", " + std::to_string(n) + ')';
    }
    if (!first) sql += " ON DUPLICATE KEY UPDATE uplinks = uplinks + VALUES(uplinks)";
    finish();

    first = true;
    for (const auto& [eui, g] : gateways) {
        startRow(sql, first,
                 "INSERT INTO quellmere_gateway (gateway_eui, first_seen, last_seen, last_address, protocol_version, "
                 "last_stat_at, latitude, longitude, altitude, rx_received, rx_ok, rx_forwarded, downlinks_received, "
                 "tx_emitted, ack_ratio, uplinks, crc_failed, join_requests, other_entries, extras) VALUES ");
        sql += '(';
        appendSqlQuoted(sql, conn, eui);
        sql += ", ";
        appendSqlQuoted(sql, conn, g.firstSeen);
        sql += ", ";
        appendSqlQuoted(sql, conn, g.lastSeen);
        sql += ", ";
        appendOptional(sql, g.address);
        sql += ", ";
        appendOptional(sql, g.protocolVersion ? std::optional<unsigned>(*g.protocolVersion) : std::nullopt);
        sql += ", ";
        appendOptional(sql, g.statAt);
        sql += ", ";
        appendOptional(sql, g.latitude);
        sql += ", ";
        appendOptional(sql, g.longitude);
        sql += ", ";
        appendOptional(sql, g.altitude);
        for (const std::uint64_t c : g.counters) sql += ", " + std::to_string(c);
        sql += ", ";
        appendOptional(sql, g.ackRatio);
        sql += ", " + std::to_string(g.uplinks) + ", " + std::to_string(g.crcFailed) + ", " +
               std::to_string(g.joinRequests) + ", " + std::to_string(g.otherEntries) + ", ";
        appendOptional(sql, g.extras);
        sql += ')';
    }
    if (!first) {
        // A position comes with its altitude or none: the latest report with
        // a position decides all three.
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
    }
    finish();
}
