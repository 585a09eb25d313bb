// The journal's position in the device log: the table quellmere_journal.
#include "store/journal_position.h"

#include <cstdlib>

#include "base/functions.h"
#include "base/log.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"

const std::string_view createPositionTableQuery =
    "CREATE TABLE IF NOT EXISTS quellmere_journal ("
    "instance VARCHAR(64) CHARACTER SET ascii NOT NULL PRIMARY KEY, "
    "position BIGINT UNSIGNED NOT NULL, "
    "updated DATETIME NOT NULL, "
    "history_position BIGINT UNSIGNED NULL)";

bool upgradePositionTable(MYSQL* conn) {
    // Asked first: ALTER needs a privilege that an account without it lacks
    // even when the column is there.
    const std::string_view query =
        "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = 'quellmere_journal' AND COLUMN_NAME = 'history_position'";
    if (const ResultPtr result = setUpSelect(conn, query)) {
        const MYSQL_ROW row = mysql_fetch_row(result.get());
        if (row != nullptr && row[0] != nullptr && std::string_view(row[0]) != "0") return true;
        if (setUpQuery(conn, "ALTER TABLE quellmere_journal ADD COLUMN history_position BIGINT UNSIGNED NULL;") == 0) {
            return true;
        }
    }
    logMessage(LogLevel::Error, "Error upgrading table 'quellmere_journal': " + std::string(mysql_error(conn)));
    return false;
}

std::string positionStatement(MYSQL* conn, const JournalPosition& position) {
    std::string sql = "INSERT INTO quellmere_journal (instance, position, history_position, updated) VALUES (";
    appendSqlQuoted(sql, conn, position.instance);
    // `updated` by Quellmere's clock, as every time it stores.
    sql += ", " + std::to_string(position.seq) + ", " + std::to_string(position.historySeq.value_or(0)) + ", '" +
           getLocalTimestamp() + "') ON DUPLICATE KEY UPDATE position = VALUES(position), ";
    if (position.historySeq) sql += "history_position = VALUES(history_position), ";
    sql += "updated = VALUES(updated)";
    return sql;
}

namespace {

// The number in the first column of `query`'s first row; 0 when there is no
// row. nullopt after an Error line when the query failed.
std::optional<std::uint64_t> readPositionNumber(MYSQL* conn, const std::string& query) {
    const ResultPtr result = setUpSelect(conn, query);
    if (!result) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    const MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr || row[0] == nullptr) return std::uint64_t{0};
    return std::strtoull(row[0], nullptr, 10);
}

}  // namespace

std::optional<std::uint64_t> readHistoryPosition(MYSQL* conn, const std::string& instance) {
    std::string query = "SELECT COALESCE(history_position, position) FROM quellmere_journal WHERE instance = ";
    appendSqlQuoted(query, conn, instance);
    return readPositionNumber(conn, query);
}

std::optional<std::uint64_t> readJournalPosition(MYSQL* conn, const std::string& instance) {
    // The row exists from the start, so that every batch can lock it.
    std::string create =
        "INSERT IGNORE INTO quellmere_journal (instance, position, history_position, updated) VALUES (";
    appendSqlQuoted(create, conn, instance);
    create += ", 0, 0, '" + getLocalTimestamp() + "');";
    // A row of a table made before the history's position: all of its
    // records were stored whole.
    std::string upgrade = "UPDATE quellmere_journal SET history_position = position WHERE history_position IS NULL "
                          "AND instance = ";
    appendSqlQuoted(upgrade, conn, instance);
    upgrade += ';';
    if (setUpQuery(conn, create) != 0 || setUpQuery(conn, upgrade) != 0) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    std::string query = "SELECT position FROM quellmere_journal WHERE instance = ";
    appendSqlQuoted(query, conn, instance);
    return readPositionNumber(conn, query);
}
