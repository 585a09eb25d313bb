#pragma once
// Stores many uplinks in one transaction with the table that writing them one
// by one, in the same order, would leave.

#include <mysql.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "link/uplink.h"
#include "store/journal_position.h"

enum class BatchOutcome {
    Stored,          // committed
    AlreadyStored,   // the journal position shows the batch stored before; nothing written
    ConnectionLost,  // the connection failed; nothing of the batch may be assumed stored
    Refused,         // the server refused a statement; the transaction was rolled back
    Conflict,        // another transaction won (deadlock, lock-wait timeout); rolled back, store it again
};

// Two round trips and one transaction: the lookup of the stored counters of
// every device of the batch, then one statement that rewrites the rows of the
// known devices and inserts the new ones. `conn` must have been opened with CLIENT_MULTI_STATEMENTS. The per-uplink
// Verbose lines ("Insert Device Log in Database.", ...) are logged in arrival
// order once the batch has committed.
// With `position`, the batch also records that position for its journal,
// and is not written when the table's position shows it stored already
// (AlreadyStored; `position->committed` tells up to where).
// On Conflict, `conflict` (when given) receives the server's reason.
BatchOutcome storeUplinkBatch(MYSQL* conn, std::span<const Uplink> batch, JournalPosition* position = nullptr,
                              std::string* conflict = nullptr);

// The same rows and position, written with the statements of the one-by-one
// path, one uplink after the other, in one transaction: a statement the
// server refuses loses only its own uplink (with the one-by-one path's
// messages and "Failed to insert Packet!"), counted in `refused`. Stored:
// committed. ConnectionLost, Conflict: nothing is committed (a conflict rolls
// the whole transaction back, so no position may pass the uplinks before it).
BatchOutcome storeUplinksOneByOne(MYSQL* conn, std::span<const Uplink> batch, const JournalPosition* position,
                                  std::size_t& refused, std::string* conflict = nullptr);
