#pragma once
// Quellmere's own tables beside devicelog: one row per device, the gateways,
// and the history of traffic per hour and per day. Created at start-up when
// missing; instances that start at once may race to create them, and a table
// or index that another one has just created is success.

#include <mysql.h>

#include <cstddef>
#include <string_view>

// One row per device address, written in the transaction that creates the
// device's devicelog row: two writers that create the same device meet on
// its key (a lock, a duplicate key, or a cluster's certification), and the
// loser stores its batch again and finds the row.
extern const std::string_view createDeviceTableQuery;

// Every table of the history (gateways, device days, traffic per hour and per
// day by gateway and by operator and per hour of all together, by data rate
// and by frequency, the frames counted per device).
extern const std::string_view createHistoryTablesQueries[];
extern const std::size_t kHistoryTableCount;
// Characters of an aggregate's name (a gateway's EUI, an operator's name).
extern const std::size_t kNameColumnChars;

// The history tables, for retention: each with its time column and unit.
struct HistoryTable {
    std::string_view name;
    std::string_view timeColumn;  // "hour" or "day"
    bool hourly;                  // else daily
};
extern const HistoryTable kRetainedTables[];
extern const std::size_t kRetainedTableCount;

// Creates the device table and the history tables where missing (also with
// the history switched off, so that whoever reads them finds them), and
// widens the name columns of tables made when they were narrower. False
// after an Error line naming the table that could not be made.
bool ensureOwnTables(MYSQL* conn);

// A 16-bit key of a writer (a journal's instance name): the aggregates keep
// one row per writer, so that instances on a cluster never contend for the
// same rows of the current hour.
unsigned int writerKey(std::string_view instance);
