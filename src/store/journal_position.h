#pragma once
// The journal's position in the device log: Quellmere's bookkeeping table
// quellmere_journal beside devicelog, one row per journal, committed in the
// same transaction as the rows of the batch that reaches it.

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The journal position that a batch reaches, committed in the batch's own
// transaction: after any failure the table and the position agree, so
// nothing is stored twice and nothing is skipped.
struct JournalPosition {
    std::string instance;
    std::uint64_t firstSeq = 0;   // the batch's first record
    std::uint64_t seq = 0;        // the batch's last record: the position it reaches
    std::uint64_t committed = 0;  // out: the position found in the table
};

// Quellmere's own bookkeeping table beside devicelog: one row per journal.
extern const std::string_view createPositionTableQuery;

// The position stored for `instance`, whose row is made (position 0) when it
// has none. nullopt after an Error line when a statement failed
// (isConnectionError tells why).
std::optional<std::uint64_t> readJournalPosition(MYSQL* conn, const std::string& instance);

// The statement (without a ';') that records `position.seq` as the journal's
// position.
std::string positionStatement(MYSQL* conn, const JournalPosition& position);
