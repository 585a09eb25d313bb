// The create statements of Quellmere's own tables.
#include "store/schema.h"

#include <iterator>
#include <string>
#include <vector>

#include "alert/event_store.h"
#include "base/log.h"
#include "store/database_handler.h"
#include "store/effects.h"
#include "store/crc32c.h"

// Device addresses compare as devicelog's do (utf8mb4_general_ci: case and
// trailing blanks do not count), so that the key finds what the lookup finds.
const std::string_view createDeviceTableQuery =
    "CREATE TABLE IF NOT EXISTS quellmere_device ("
    "device_addr VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL PRIMARY KEY, "
    "devicelog_id INT NOT NULL, "
    "first_seen DATETIME NULL, "
    "KEY quellmere_device_first_seen (first_seen))";

namespace {

// The name column of the aggregates: a gateway's EUI or an operator's name,
// the longest of which in the NetID table has 74 characters.
#define QUELLMERE_NAME_COLUMN "name VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL, "

// The columns of a traffic aggregate: uplinks, their time on air, and RSSI
// and SNR as count, sum, minimum and maximum (averages are sum / count).
#define QUELLMERE_TRAFFIC_COLUMNS                                                                           \
    "kind ENUM('gateway','network') NOT NULL, " QUELLMERE_NAME_COLUMN                                       \
    "writer SMALLINT UNSIGNED NOT NULL, "                                                                   \
    "uplinks INT UNSIGNED NOT NULL, airtime DOUBLE NOT NULL, "                                              \
    "rssi_count INT UNSIGNED NOT NULL, rssi_sum DOUBLE NOT NULL, rssi_min FLOAT NULL, rssi_max FLOAT NULL, " \
    "snr_count INT UNSIGNED NOT NULL, snr_sum DOUBLE NOT NULL, snr_min FLOAT NULL, snr_max FLOAT NULL, "     \
    "new_devices INT UNSIGNED NOT NULL, "

#define QUELLMERE_BY_COLUMNS                                            \
    "kind ENUM('gateway','network') NOT NULL, " QUELLMERE_NAME_COLUMN   \
    "writer SMALLINT UNSIGNED NOT NULL, "

}  // namespace

const std::string_view createHistoryTablesQueries[] = {
    "CREATE TABLE IF NOT EXISTS quellmere_gateway ("
    "gateway_eui VARCHAR(16) CHARACTER SET ascii NOT NULL PRIMARY KEY, "
    "first_seen DATETIME NOT NULL, last_seen DATETIME NOT NULL, "
    "last_address VARCHAR(64) CHARACTER SET ascii NULL, protocol_version TINYINT UNSIGNED NULL, "
    "last_stat_at DATETIME NULL, latitude DOUBLE NULL, longitude DOUBLE NULL, altitude INT NULL, "
    "rx_received BIGINT UNSIGNED NOT NULL DEFAULT 0, rx_ok BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "rx_forwarded BIGINT UNSIGNED NOT NULL DEFAULT 0, downlinks_received BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "tx_emitted BIGINT UNSIGNED NOT NULL DEFAULT 0, ack_ratio FLOAT NULL, "
    "uplinks BIGINT UNSIGNED NOT NULL DEFAULT 0, crc_failed BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "join_requests BIGINT UNSIGNED NOT NULL DEFAULT 0, other_entries BIGINT UNSIGNED NOT NULL DEFAULT 0, "
    "extras TEXT CHARACTER SET utf8mb4 NULL, "
    "KEY quellmere_gateway_last_seen (last_seen))",

    "CREATE TABLE IF NOT EXISTS quellmere_device_day ("
    "device_addr VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL, "
    "day DATE NOT NULL, uplinks INT UNSIGNED NOT NULL, "
    "PRIMARY KEY (device_addr, day), KEY quellmere_device_day_day (day))",

    "CREATE TABLE IF NOT EXISTS quellmere_traffic_hour (hour DATETIME NOT NULL, " QUELLMERE_TRAFFIC_COLUMNS
    "PRIMARY KEY (hour, kind, name, writer), KEY quellmere_traffic_hour_name (kind, name, hour))",

    "CREATE TABLE IF NOT EXISTS quellmere_traffic_day (day DATE NOT NULL, " QUELLMERE_TRAFFIC_COLUMNS
    "PRIMARY KEY (day, kind, name, writer), KEY quellmere_traffic_day_name (kind, name, day))",

    // The traffic hour by hour of every gateway (every operator) together,
    // a row per writer, written with the rows it sums: what the dashboard's
    // busiest series leave is this less theirs, whatever the number of
    // gateways.
    "CREATE TABLE IF NOT EXISTS quellmere_traffic_all_hour (hour DATETIME NOT NULL, "
    "kind ENUM('gateway','network') NOT NULL, writer SMALLINT UNSIGNED NOT NULL, "
    "uplinks INT UNSIGNED NOT NULL, airtime DOUBLE NOT NULL, PRIMARY KEY (hour, kind, writer))",

    "CREATE TABLE IF NOT EXISTS quellmere_datarate_hour (hour DATETIME NOT NULL, " QUELLMERE_BY_COLUMNS
    "datarate VARCHAR(16) CHARACTER SET ascii NOT NULL, uplinks INT UNSIGNED NOT NULL, airtime DOUBLE NOT NULL, "
    "PRIMARY KEY (hour, kind, name, datarate, writer))",

    "CREATE TABLE IF NOT EXISTS quellmere_datarate_day (day DATE NOT NULL, " QUELLMERE_BY_COLUMNS
    "datarate VARCHAR(16) CHARACTER SET ascii NOT NULL, uplinks INT UNSIGNED NOT NULL, airtime DOUBLE NOT NULL, "
    "PRIMARY KEY (day, kind, name, datarate, writer))",

    "CREATE TABLE IF NOT EXISTS quellmere_frequency_hour (hour DATETIME NOT NULL, " QUELLMERE_BY_COLUMNS
    "frequency_hz INT UNSIGNED NOT NULL, uplinks INT UNSIGNED NOT NULL, "
    "PRIMARY KEY (hour, kind, name, frequency_hz, writer))",

    "CREATE TABLE IF NOT EXISTS quellmere_frequency_day (day DATE NOT NULL, " QUELLMERE_BY_COLUMNS
    "frequency_hz INT UNSIGNED NOT NULL, uplinks INT UNSIGNED NOT NULL, "
    "PRIMARY KEY (day, kind, name, frequency_hz, writer))",

    // The last frames counted per device (frame_counting.h), 8 bytes each.
    "CREATE TABLE IF NOT EXISTS quellmere_frames ("
    "device_addr VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci NOT NULL PRIMARY KEY, "
    "counted_frames VARBINARY(128) NOT NULL)",
};
const std::size_t kHistoryTableCount = std::size(createHistoryTablesQueries);

const HistoryTable kRetainedTables[] = {
    {"quellmere_traffic_hour", "hour", true},    {"quellmere_traffic_all_hour", "hour", true},
    {"quellmere_datarate_hour", "hour", true},
    {"quellmere_frequency_hour", "hour", true},  {"quellmere_traffic_day", "day", false},
    {"quellmere_datarate_day", "day", false},    {"quellmere_frequency_day", "day", false},
};
const std::size_t kRetainedTableCount = std::size(kRetainedTables);

const std::size_t kNameColumnChars = 128;

namespace {

// Widens the name column of the aggregates made when it held 64 characters.
// Asked first, so that an account without ALTER starts as before once the
// tables are upgraded; without it, the writes of a longer name are set aside
// (statement.h) and this says what to run.
void widenNameColumns(MYSQL* conn) {
    const ResultPtr result = setUpSelect(
        conn,
        "SELECT TABLE_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND COLUMN_NAME = 'name' "
        "AND TABLE_NAME LIKE 'quellmere\\_%' AND CHARACTER_MAXIMUM_LENGTH < " +
            std::to_string(kNameColumnChars));
    if (!result) {
        logMessage(LogLevel::Error, "Error looking for history tables to upgrade: " + std::string(mysql_error(conn)));
        return;
    }
    std::vector<std::string> tables;
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        if (row[0] != nullptr) tables.emplace_back(row[0]);
    }
    for (const std::string& table : tables) {
        const std::string alter = "ALTER TABLE " + table + " MODIFY " QUELLMERE_NAME_COLUMN;
        // Without the ", " that ends the column in a create statement.
        const std::string_view statement(alter.data(), alter.size() - 2);
        if (setUpQuery(conn, statement) == 0) {
            logMessage(LogLevel::Normal, "Upgraded table '" + table + "': operator names of up to " +
                                             std::to_string(kNameColumnChars) + " characters.");
            continue;
        }
        logMessage(LogLevel::Error, "Error upgrading table '" + table + "' (" + std::string(mysql_error(conn)) +
                                        "): the history of operators with longer names than it holds is left out "
                                        "until it is. As an administrator, run: " +
                                        std::string(statement) + ";");
    }
}

}  // namespace

bool ensureOwnTables(MYSQL* conn) {
    const auto create = [conn](std::string_view statement) {
        if (setUpQuery(conn, statement) == 0) return true;
        const std::string name(statement.substr(27, statement.find(' ', 27) - 27));
        logMessage(LogLevel::Error, "Error creating table '" + name + "': " + std::string(mysql_error(conn)));
        return false;
    };
    if (!create(createDeviceTableQuery)) return false;
    for (const std::string_view statement : createHistoryTablesQueries) {
        if (!create(statement)) return false;
    }
    widenNameColumns(conn);
    return create(createEffectsTableQuery) && create(alert::createEventTableQuery);
}

unsigned int writerKey(std::string_view instance) {
    return crc32c(instance) & 0xFFFFU;
}
