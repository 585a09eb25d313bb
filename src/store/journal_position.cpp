// The journal's position in the device log: the table quellmere_journal.
#include "store/journal_position.h"

#include <cstdlib>

#include "base/log.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"

const std::string_view createPositionTableQuery =
    "CREATE TABLE IF NOT EXISTS quellmere_journal ("
    "instance VARCHAR(64) CHARACTER SET ascii NOT NULL PRIMARY KEY, "
    "position BIGINT UNSIGNED NOT NULL, "
    "updated DATETIME NOT NULL)";

namespace {

}  // namespace

std::string positionStatement(MYSQL* conn, const JournalPosition& position) {
    std::string sql = "INSERT INTO quellmere_journal (instance, position, updated) VALUES (";
    appendSqlQuoted(sql, conn, position.instance);
    sql += ", " + std::to_string(position.seq) +
           ", NOW()) ON DUPLICATE KEY UPDATE position = VALUES(position), updated = VALUES(updated)";
    return sql;
}

std::optional<std::uint64_t> readJournalPosition(MYSQL* conn, const std::string& instance) {
    // The row exists from the start, so that every batch can lock it.
    std::string create = "INSERT IGNORE INTO quellmere_journal (instance, position, updated) VALUES (";
    appendSqlQuoted(create, conn, instance);
    create += ", 0, NOW());";
    if (setUpQuery(conn, create) != 0) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    std::string query = "SELECT position FROM quellmere_journal WHERE instance = ";
    appendSqlQuoted(query, conn, instance);
    query += ';';
    if (setUpQuery(conn, query) != 0) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    const ResultPtr result(mysql_store_result(conn));
    if (!result) {
        logMessage(LogLevel::Error, "Error reading the journal position: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    const MYSQL_ROW row = mysql_fetch_row(result.get());
    if (row == nullptr || row[0] == nullptr) return std::uint64_t{0};
    return std::strtoull(row[0], nullptr, 10);
}

