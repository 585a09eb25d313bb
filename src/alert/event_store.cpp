// The events' table and the claim of a row.
#include "alert/event_store.h"

#include "base/column_limits.h"
#include "base/log.h"
#include "store/database_handler.h"
#include "store/mysql_handles.h"

namespace alert {

// Exact text (utf8mb4_bin) for what identifies an event, so that the key
// says "the same" only of the same values the id was made from.
const std::string_view createEventTableQuery =
    "CREATE TABLE IF NOT EXISTS quellmere_event ("
    "id CHAR(32) CHARACTER SET ascii NOT NULL PRIMARY KEY, "
    "at DATETIME(6) NOT NULL, "
    "kind VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "subject VARCHAR(128) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "state VARCHAR(16) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "episode VARCHAR(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
    "text VARCHAR(512) CHARACTER SET utf8mb4 NOT NULL, "
    "details TEXT CHARACTER SET utf8mb4 NOT NULL, "
    "instance VARCHAR(128) CHARACTER SET utf8mb4 NOT NULL, "
    "UNIQUE KEY quellmere_event_once (kind, subject, state, episode), "
    "KEY quellmere_event_at (at), "
    "KEY quellmere_event_subject (kind, subject, at))";

// eventFromRow reads these columns by position, so the order here and the indexes there must
// change together.
const std::string_view kEventColumns =
    "id, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s'), kind, subject, state, episode, text, details";

namespace {

bool run(MYSQL* conn, const std::string& sql) {
    return mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) == 0;
}

}  // namespace

// The table's keys decide between instances: the insert that adds the row affects 1 row and gives
// Ours; a later one is ignored, affects 0 and gives Theirs.
Claim claimEvent(MYSQL* conn, const Event& event, const std::string& instance) {
    // INSERT IGNORE turns errors such as an overlong value into warnings and stores a shortened
    // value, so the values must be checked beforehand.
    if (const std::optional<std::string> why = unfitValue(event)) {
        logMessage(LogLevel::Error, "Alerts: event set aside (" + *why + "): " + event.kind + " " + event.state);
        return Claim::Refused;
    }
    if (!isValidUtf8(instance) || utf8Chars(instance) > 128) {
        logMessage(LogLevel::Error, "Alerts: the instance name does not fit quellmere_event; event set aside");
        return Claim::Refused;
    }
    const std::string id = eventId(event);
    std::string sql = "INSERT IGNORE INTO quellmere_event (id, at, kind, subject, state, episode, text, details, "
                      "instance) VALUES ('" + id + "', '" + datetimeText(event.at) + "', ";
    // The order follows the column list above; details and instance come after the loop.
    for (const std::string* value : {&event.kind, &event.subject, &event.state, &event.episode, &event.text}) {
        appendSqlQuoted(sql, conn, *value);
        sql += ", ";
    }
    appendSqlQuoted(sql, conn, detailsText(event));
    sql += ", ";
    appendSqlQuoted(sql, conn, instance);
    sql += ')';
    // Only a transaction conflict leads to another attempt. If the row is there after the
    // conflict, the other instance has won; if not, the insert is tried again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (run(conn, sql)) return mysql_affected_rows(conn) == 1 ? Claim::Ours : Claim::Theirs;
        if (isConnectionError(conn)) return Claim::Retry;
        if (!isTransactionConflict(conn)) {
            logMessage(LogLevel::Error, "Alerts: event " + id + " set aside, the server refused it: " +
                                            std::string(mysql_error(conn)));
            return Claim::Refused;
        }
        // Lost to another instance's insert of the same row, as a rule.
        const std::string look = "SELECT COUNT(*) FROM quellmere_event WHERE id = '" + id + "'";
        if (run(conn, look)) {
            // The result has to be fetched before the connection can take the next statement.
            const ResultPtr result(mysql_store_result(conn));
            const MYSQL_ROW row = result ? mysql_fetch_row(result.get()) : nullptr;
            if (row != nullptr && row[0] != nullptr && std::string_view(row[0]) != "0") return Claim::Theirs;
        } else if (isConnectionError(conn)) {
            return Claim::Retry;
        }
    }
    // After four conflicts the event stays undecided; the alerter keeps it and claims it again in
    // a later round.
    return Claim::Retry;
}

// Expects the 8 columns of kEventColumns and rejects a row with a NULL in any of them. The id is
// not copied, since eventId derives it from the other values.
std::optional<Event> eventFromRow(const std::vector<std::optional<std::string>>& row) {
    if (row.size() < 8) return std::nullopt;
    for (const auto& value : row) {
        if (!value) return std::nullopt;
    }
    Event e;
    const std::optional<LocalSeconds> at = localSecondsOf(*row[1]);
    if (!at) return std::nullopt;
    e.at = *at;
    e.kind = *row[2];
    e.subject = *row[3];
    e.state = *row[4];
    e.episode = *row[5];
    e.text = *row[6];
    // Parses without exceptions; details that are not valid JSON become an empty object, so the
    // event itself is kept.
    e.details = nlohmann::json::parse(*row[7], nullptr, false);
    if (e.details.is_discarded()) e.details = nlohmann::json::object();
    return e;
}

// An alert is active while its subject has no later event of the same kind. Quiet at 10:00, back
// at 10:05 and quiet at 11:00 give the 11:00 event alone. Times are written in whole seconds, so
// an alert and its end can share one; at equal times the ending event counts as the later.
std::string activeEventsQuery() {
    return "SELECT " + std::string(kEventColumns) +
           " FROM quellmere_event e WHERE state IN ('quiet', 'silent', 'down', 'high') AND NOT EXISTS "
           "(SELECT 1 FROM quellmere_event l WHERE l.kind = e.kind AND l.subject = e.subject AND "
           "(l.at > e.at OR (l.at = e.at AND l.state NOT IN ('quiet', 'silent', 'down', 'high')))) "
           "ORDER BY at DESC, id DESC";
}

// An empty list means that nothing is alerting, nullopt that the query failed; seed() tries again
// only after the latter. A row that eventFromRow rejects is skipped without failing the others.
std::optional<std::vector<Event>> activeEvents(MYSQL* conn) {
    if (!run(conn, activeEventsQuery())) return std::nullopt;
    const ResultPtr result(mysql_store_result(conn));
    if (!result) return std::nullopt;
    std::vector<Event> events;
    const unsigned int fields = mysql_num_fields(result.get());
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        std::vector<std::optional<std::string>> values;
        for (unsigned int i = 0; i < fields; ++i) {
            if (row[i] == nullptr) values.emplace_back(std::nullopt);
            else values.emplace_back(std::string(row[i], lengths[i]));
        }
        if (std::optional<Event> e = eventFromRow(values)) events.push_back(std::move(*e));
    }
    return events;
}

// Deletes at most `rows` events, which keeps each statement short. The caller repeats it until
// fewer are deleted than asked; an event exactly at `before` stays.
std::optional<std::uint64_t> deleteEventsBefore(MYSQL* conn, LocalSeconds before, std::uint32_t rows) {
    const std::string sql = "DELETE FROM quellmere_event WHERE at < '" + datetimeText(before) + "' LIMIT " +
                            std::to_string(rows);
    if (!run(conn, sql)) return std::nullopt;
    return mysql_affected_rows(conn);
}

}  // namespace alert
