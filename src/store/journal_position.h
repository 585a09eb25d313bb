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
//
// The history (history.h, PendingHistory) has a position of its own, never
// past the batches' one: the records up to it are in the history's tables.
// It moves only with a transaction that writes the history.
struct JournalPosition {
    std::string instance;
    std::uint64_t firstSeq = 0;   // the batch's first record
    std::uint64_t seq = 0;        // the batch's last record: the position it reaches
    // The history's position this transaction records; none: it stays.
    std::optional<std::uint64_t> historySeq;
    // The history's position the writer knows; when the table's is past it,
    // an earlier transaction that the writer took for lost wrote the history
    // (AlreadyStored). None: not known yet, not checked.
    std::optional<std::uint64_t> historyFrom;
    std::uint64_t committed = 0;         // out: the position found in the table
    std::uint64_t historyCommitted = 0;  // out: the history's position found in the table
};

// Quellmere's own bookkeeping table beside devicelog: one row per journal.
extern const std::string_view createPositionTableQuery;

// Adds the history's position to a table made before it had one; true when
// the column is there.
bool upgradePositionTable(MYSQL* conn);

// The position stored for `instance`, whose row is made (position 0) when it
// has none. nullopt after an Error line when a statement failed
// (isConnectionError tells why).
std::optional<std::uint64_t> readJournalPosition(MYSQL* conn, const std::string& instance);

// The history's position stored for `instance`; 0 when it has no row.
// nullopt after an Error line when the statement failed.
std::optional<std::uint64_t> readHistoryPosition(MYSQL* conn, const std::string& instance);

// The statement (without a ';') that records `position.seq` as the journal's
// position, and `position.historySeq` as the gateways' when set.
std::string positionStatement(MYSQL* conn, const JournalPosition& position);
