#pragma once
// One statement of a writer's transaction, with the table of Quellmere's own
// that it writes, and what becomes of a statement the server refuses.
//
// The rule: a table of Quellmere's own never holds back devicelog. A
// statement of such a table that the server refuses for any reason but a
// conflict with another transaction (deadlock, lock-wait timeout) or the
// connection is set aside: left out of its transaction, which goes on and
// commits without it (the server undoes only the refused statement), and
// counted. Only devicelog's own statements can fail a batch.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

struct Statement {
    std::string sql;  // without a ';'
    // The table of Quellmere's own it writes; empty for devicelog's.
    std::string_view ownTable;
};
using Statements = std::vector<Statement>;

// A statement the server refused and the transaction went on without.
struct SetAside {
    std::string table;
    unsigned int code = 0;  // the server's error number
    std::string message;    // the server's text
};

// Quellmere's own tables that a writer's transaction writes besides
// devicelog, each a label value of the set-aside metric.
inline constexpr std::string_view kOwnTables[] = {
    "quellmere_journal",        "quellmere_device",         "quellmere_effects",      "quellmere_gateway",
    "quellmere_device_day",     "quellmere_traffic_hour",   "quellmere_traffic_day",  "quellmere_datarate_hour",
    "quellmere_datarate_day",   "quellmere_frequency_hour", "quellmere_frequency_day", "quellmere_frames",
    "quellmere_traffic_all_hour",
};
inline constexpr std::size_t kOwnTableCount = std::size(kOwnTables);
