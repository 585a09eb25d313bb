#pragma once
// Stores many uplinks in one transaction with the table that writing them one
// by one, in the same order, would leave.

#include <mysql.h>

#include <span>

#include "uplink.h"

enum class BatchOutcome {
    Stored,          // committed
    ConnectionLost,  // the connection failed; nothing of the batch may be assumed stored
    Refused,         // the server refused a statement; the transaction was rolled back
};

// Counts of what one stored batch did to the table.
struct BatchEffect {
    std::size_t inserted = 0;   // new device rows
    std::size_t updated = 0;    // UPDATE statements sent (one per known device)
};

// One query for the stored counters of every device of the batch, then the
// updates and one multi-row insert sent together, inside one transaction.
// `conn` must have been opened with CLIENT_MULTI_STATEMENTS. The per-uplink
// Verbose lines ("Insert Device Log in Database.", ...) are logged in arrival
// order once the batch has committed.
BatchOutcome storeUplinkBatch(MYSQL* conn, std::span<const Uplink> batch, BatchEffect* effect = nullptr);
