// The table quellmere_effects: each stored batch's effects on devicelog until
// their history is written.
#include "store/effects.h"

#include <cstdlib>

#include "base/log.h"
#include "store/mysql_handles.h"

// Keeps, per instance and stored batch, a string of letters that says what each uplink did to
// devicelog. effectsStatement and clearEffectsStatement only build SQL text for the caller to run,
// so the write can join the batch's own transaction, while readEffects runs its query itself and
// gives the letters back undecoded. effectOfLetter turns each one into a RowEffect again.
const std::string_view createEffectsTableQuery =
    "CREATE TABLE IF NOT EXISTS quellmere_effects ("
    "instance VARCHAR(64) CHARACTER SET ascii NOT NULL, "
    "first_seq BIGINT UNSIGNED NOT NULL, "
    "effects MEDIUMTEXT CHARACTER SET ascii NOT NULL, "
    "PRIMARY KEY (instance, first_seq))";

// The letters are a stored format: rows already in the table are read with them, so a letter must
// keep its meaning, and a new effect needs its case here and in effectOfLetter.
char effectLetter(RowEffect effect) {
    switch (effect) {
    case RowEffect::Inserted: return 'I';
    case RowEffect::Counted: return 'C';
    case RowEffect::Same: return 'S';
    case RowEffect::Refused: return 'R';
    case RowEffect::Late: return 'L';
    case RowEffect::LateCounted: return 'K';
    }
    return 'R';
}

std::optional<RowEffect> effectOfLetter(char letter) {
    switch (letter) {
    case 'I': return RowEffect::Inserted;
    case 'C': return RowEffect::Counted;
    case 'S': return RowEffect::Same;
    case 'R': return RowEffect::Refused;
    case 'L': return RowEffect::Late;
    case 'K': return RowEffect::LateCounted;
    default: return std::nullopt;
    }
}

std::string effectsStatement(MYSQL* conn, const std::string& instance, std::uint64_t firstSeq,
                             std::span<const RowEffect> effects) {
    std::string letters;
    letters.reserve(effects.size());
    for (const RowEffect e : effects) letters += effectLetter(e);
    std::string sql = "INSERT INTO quellmere_effects (instance, first_seq, effects) VALUES (";
    appendSqlQuoted(sql, conn, instance);
    // The letters come from effectLetter alone, so they need no escaping. Storing a batch again
    // under the same first_seq replaces its letters instead of failing on the primary key.
    sql += ", " + std::to_string(firstSeq) + ", '" + letters + "') ON DUPLICATE KEY UPDATE effects = VALUES(effects)";
    return sql;
}

std::string clearEffectsStatement(MYSQL* conn, const std::string& instance, std::uint64_t upTo) {
    std::string sql = "DELETE FROM quellmere_effects WHERE instance = ";
    appendSqlQuoted(sql, conn, instance);
    // Only a batch's first record is compared: with upTo 100, a batch that begins at 90 goes even
    // if it runs on to 109.
    sql += " AND first_seq <= " + std::to_string(upTo);
    return sql;
}

std::optional<std::map<std::uint64_t, std::string>> readEffects(MYSQL* conn, const std::string& instance,
                                                                std::uint64_t after, std::uint64_t upTo) {
    std::string query = "SELECT first_seq, effects FROM quellmere_effects WHERE instance = ";
    appendSqlQuoted(query, conn, instance);
    // The lower bound is exclusive, the upper inclusive: after 100 and upTo 200 give the batches
    // that begin at 101 to 200. No ORDER BY is needed, as the map sorts them.
    query += " AND first_seq > " + std::to_string(after) + " AND first_seq <= " + std::to_string(upTo);
    ResultPtr result;
    if (mysql_real_query(conn, query.data(), static_cast<unsigned long>(query.size())) != 0 ||
        !(result = ResultPtr(mysql_store_result(conn)))) {
        logMessage(LogLevel::Error, "Error reading the effects of stored batches: " + std::string(mysql_error(conn)));
        return std::nullopt;
    }
    std::map<std::uint64_t, std::string> out;
    while (const MYSQL_ROW row = mysql_fetch_row(result.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        if (row[0] == nullptr || row[1] == nullptr || lengths == nullptr) continue;
        out[std::strtoull(row[0], nullptr, 10)] = std::string(row[1], lengths[1]);
    }
    return out;
}
